// Long selects (every client, every practice) get a search box above them:
// typing narrows the options shown, the select itself is what is posted.
(function () {
  'use strict';

  function fold(text) {
    return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  }

  document.querySelectorAll('select[data-filtro]').forEach(function (select) {
    var input = document.createElement('input');
    input.type = 'search';
    input.className = 'form-control form-control-sm mb-1';
    input.placeholder = select.dataset.filtro;
    input.setAttribute('aria-label', select.dataset.filtro);
    input.setAttribute('aria-controls', select.id);
    select.parentNode.insertBefore(input, select);

    var options = Array.prototype.slice.call(select.options).map(function (o) {
      return { option: o, text: fold(o.textContent) };
    });
    input.addEventListener('input', function () {
      var words = fold(input.value).split(/\s+/).filter(Boolean);
      options.forEach(function (entry) {
        var o = entry.option;
        var keep = !o.value || o.selected || words.every(function (w) { return entry.text.indexOf(w) >= 0; });
        o.hidden = !keep;
      });
      // One match left: choose it, so that Enter or Tab is enough.
      var shown = options.filter(function (e) { return e.option.value && !e.option.hidden; });
      if (shown.length === 1) select.value = shown[0].option.value;
    });
  });
})();
