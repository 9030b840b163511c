// Person fields that stay quick with thousands of people: the user types a
// few letters and chooses among at most 20 suggestions of the people search;
// the hidden input next to the box holds the chosen id (empty for none).
//
// Markup: an element with data-persona-picker holding an input[type=hidden],
// a text input with data-picker-input, an empty element with data-picker-menu
// and, optionally, a button with data-picker-clear. The element gets
// `personaPicker` = { set(id, label), clear(), value() } and fires a
// "persona-change" event when the choice changes.
(function () {
  'use strict';

  var SOURCE = '/pratiche/api/persone?q=';

  function picker(root) {
    var input = root.querySelector('[data-picker-input]');
    var menu = root.querySelector('[data-picker-menu]');
    var hidden = root.querySelector('input[type=hidden]');
    var clearButton = root.querySelector('[data-picker-clear]');
    var items = [], active = -1, timer = null, seq = 0;
    var chosenLabel = hidden.value ? input.value : null;

    function changed() { root.dispatchEvent(new CustomEvent('persona-change', { bubbles: true })); }
    function setChoice(id, label) {
      hidden.value = id ? String(id) : '';
      input.value = id ? label : '';
      chosenLabel = id ? label : null;
      if (clearButton) clearButton.disabled = !id;
      changed();
    }
    function close() {
      menu.classList.add('d-none');
      input.setAttribute('aria-expanded', 'false');
      active = -1;
    }
    function open() {
      menu.classList.remove('d-none');
      input.setAttribute('aria-expanded', 'true');
    }
    function note(text) {
      items = [];
      menu.replaceChildren();
      var n = document.createElement('div');
      n.className = 'list-group-item small text-body-secondary';
      n.textContent = text;
      menu.appendChild(n);
      open();
    }
    function highlight(i) {
      var nodes = menu.children;
      for (var k = 0; k < nodes.length; k++) nodes[k].classList.toggle('active', k === i);
      active = i;
      if (nodes[i]) nodes[i].scrollIntoView({ block: 'nearest' });
    }
    function choose(i) {
      var it = items[i];
      if (!it) return;
      setChoice(it.id, it.label);
      close();
    }
    function option(it, i) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'list-group-item list-group-item-action py-1 small';
      b.setAttribute('role', 'option');
      b.textContent = it.label;
      var extra = [it.citta, it.cf].filter(Boolean).join(' · ');
      if (extra) {
        var c = document.createElement('span');
        c.className = 'text-body-secondary ms-1';
        c.textContent = '· ' + extra;
        b.appendChild(c);
      }
      b.addEventListener('mousedown', function (ev) { ev.preventDefault(); choose(i); });
      return b;
    }
    function show(list) {
      if (!list.length) { note('Nessuna persona trovata.'); return; }
      items = list;
      menu.replaceChildren.apply(menu, list.map(option));
      open();
      active = -1;
    }
    function search() {
      var mine = ++seq;
      var q = input.value.trim();
      if (!q) { note('Scrivi parte del cognome, del nome, della denominazione o del codice fiscale.'); return; }
      fetch(SOURCE + encodeURIComponent(q), { headers: { Accept: 'application/json' }, credentials: 'same-origin' })
        .then(function (r) {
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.json();
        })
        .then(function (list) { if (mine === seq && document.activeElement === input) show(list); })
        .catch(function () { /* the box stays as it is */ });
    }

    input.addEventListener('input', function () {
      if (hidden.value && input.value !== chosenLabel) setChoice('', '');
      clearTimeout(timer);
      timer = setTimeout(search, 120);
    });
    input.addEventListener('focus', function () { if (!hidden.value) search(); });
    input.addEventListener('blur', function () {
      close();
      // Typed text that names nobody is not a choice.
      if (!hidden.value) input.value = '';
    });
    input.addEventListener('keydown', function (ev) {
      var isOpen = !menu.classList.contains('d-none');
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        if (!isOpen) { search(); return; }
        var n = items.length;
        if (n) highlight(ev.key === 'ArrowDown' ? (active + 1) % n : (active - 1 + n) % n);
      } else if (ev.key === 'Enter' && isOpen) {
        // Enter never posts the whole form from a half-typed name.
        ev.preventDefault();
        if (active >= 0 || items.length === 1) choose(active >= 0 ? active : 0);
      } else if (ev.key === 'Escape' && isOpen) {
        ev.preventDefault();
        close();
      }
    });
    if (clearButton) {
      clearButton.disabled = !hidden.value;
      clearButton.addEventListener('click', function () { setChoice('', ''); input.focus(); });
    }
    root.personaPicker = {
      set: setChoice,
      clear: function () { setChoice('', ''); },
      value: function () { return hidden.value; },
    };
  }

  document.querySelectorAll('[data-persona-picker]').forEach(picker);
})();
