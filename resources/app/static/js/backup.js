// Backup page: "Crea backup ora" and the restore buttons call the JSON
// routes, which start a job; the browser goes to the job's page, which shows
// its progress and comes back here with the outcome. A refusal is shown in
// place.
(function () {
  'use strict';

  var status = document.getElementById('backup-status');
  var createButton = document.getElementById('create-backup');
  var confirmButton = document.getElementById('restore-confirm');
  var modalEl = document.getElementById('restore-modal');
  var chosen = null;
  var running = false;

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function show(kind, text) {
    status.replaceChildren();
    var box = el('div', 'alert alert-' + kind + ' d-flex align-items-center gap-2 mb-0');
    if (kind === 'info') {
      var spin = el('span', 'spinner-border spinner-border-sm flex-shrink-0');
      spin.setAttribute('aria-hidden', 'true');
      box.appendChild(spin);
    }
    box.appendChild(el('span', 'text-break', text));
    status.appendChild(box);
  }

  // Every action of the page is off while one runs.
  function setBusy(on, button) {
    running = on;
    document.querySelectorAll('#create-backup, .restore-button, #restore-confirm').forEach(function (b) {
      b.disabled = on;
    });
    if (button) {
      if (on) {
        button.dataset.idleText = button.textContent;
        button.replaceChildren();
        var spin = el('span', 'spinner-border spinner-border-sm me-2');
        spin.setAttribute('aria-hidden', 'true');
        button.appendChild(spin);
        button.appendChild(document.createTextNode(button.dataset.busyText || 'In corso…'));
      } else if (button.dataset.idleText) {
        button.textContent = button.dataset.idleText;
      }
    }
    document.body.classList.toggle('backup-busy', on);
  }

  function post(url) {
    return fetch(url, {
      method: 'POST',
      headers: { 'Accept': 'application/json' },
      credentials: 'same-origin'
    }).then(function (response) {
      if (!response.ok) throw new Error('HTTP ' + response.status);
      return response.json();
    });
  }

  function run(url, button, busyText) {
    setBusy(true, button);
    show('info', busyText);
    post(url).then(function (reply) {
      if (reply && reply.ok && reply.job) {
        window.location.assign(reply.job);
        return;
      }
      setBusy(false, button);
      show('danger', (reply && reply.error) || 'Operazione non riuscita.');
    }).catch(function (err) {
      setBusy(false, button);
      show('danger', 'Operazione non riuscita (' + err.message + ').');
    });
  }

  if (createButton) {
    createButton.addEventListener('click', function () {
      if (running) return;
      run('/tools/backup-now', createButton, 'Backup in corso: la copia di una cartella grande può richiedere qualche minuto…');
    });
  }

  if (modalEl) {
    modalEl.addEventListener('show.bs.modal', function (event) {
      var trigger = event.relatedTarget;
      if (running || !trigger) {
        event.preventDefault();
        return;
      }
      chosen = trigger.dataset.filename;
      document.getElementById('restore-name').textContent = chosen;
      document.getElementById('restore-date').textContent = trigger.dataset.date || '';
    });
  }

  if (confirmButton) {
    confirmButton.addEventListener('click', function () {
      if (running || !chosen) return;
      var name = chosen;
      var modal = window.bootstrap && window.bootstrap.Modal.getInstance(modalEl);
      if (modal && modalEl.classList.contains('show')) {
        // Bootstrap ignores hide() while the dialog is still fading in.
        var again = function () { modal.hide(); };
        modalEl.addEventListener('shown.bs.modal', again, { once: true });
        modalEl.addEventListener('hidden.bs.modal', function () {
          modalEl.removeEventListener('shown.bs.modal', again);
        }, { once: true });
        modal.hide();
      }
      var rowButton = document.querySelector('.restore-button[data-filename="' + CSS.escape(name) + '"]');
      run('/tools/restore-now?filename=' + encodeURIComponent(name), rowButton,
          'Ripristino di ' + name + ' in corso: non chiudere la pagina…');
    });
  }
})();
