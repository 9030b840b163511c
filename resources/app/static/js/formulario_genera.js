// The generation form: choosing a practice proposes its client and its
// counterparty in their fields, unless the user chose someone there.
(function () {
  'use strict';

  var select = document.getElementById('f-pratica_id');
  if (!select) return;
  var sides = ['cliente', 'controparte'].map(function (side) {
    var root = document.querySelector('[data-persona-picker][data-side="' + side + '"]');
    return { side: side, root: root, note: root && root.querySelector('[data-picker-proposed]') };
  }).filter(function (s) { return s.root && s.root.personaPicker; });

  // A field holds a proposal until the user changes it.
  function mark(s, proposed) {
    s.root.dataset.proposed = proposed ? '1' : '';
    if (s.note) s.note.classList.toggle('d-none', !proposed);
  }
  sides.forEach(function (s) {
    s.root.addEventListener('persona-change', function () { if (!s.proposing) mark(s, false); });
  });

  function propose() {
    var o = select.selectedOptions[0];
    sides.forEach(function (s) {
      var picker = s.root.personaPicker;
      if (picker.value() && s.root.dataset.proposed !== '1') return;
      var id = o ? o.dataset[s.side + 'Id'] : '';
      s.proposing = true;
      if (id) picker.set(id, o.dataset[s.side + 'Label']);
      else picker.clear();
      s.proposing = false;
      mark(s, !!id);
    });
  }

  var last = select.value;
  function maybePropose() {
    if (select.value === last) return;
    last = select.value;
    propose();
  }
  select.addEventListener('change', maybePropose);
  // The search box above the select picks a lone match without a change event.
  var filter = document.querySelector('input[aria-controls="f-pratica_id"]');
  if (filter) filter.addEventListener('input', maybePropose);
  if (select.value) propose();
})();
