// Network settings: the fields of the chosen mode, the save with the server's
// message on the page, the connection test and the search for servers.
(function () {
  'use strict';

  var form = document.getElementById('network-form');
  if (!form) return;
  var urlField = document.getElementById('f-server_url');
  var saveError = document.getElementById('save-error');
  var testButton = document.getElementById('test-connection');
  var testResult = document.getElementById('test-result');
  var discoverButton = document.getElementById('discover');
  var discoverResult = document.getElementById('discover-result');

  var FIELD_LABELS = {
    mode: 'Modalità', server_port: 'Porta', server_host: 'Host del server', server_url: 'URL del server'
  };

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function spinner(text) {
    var box = el('span', 'd-inline-flex align-items-center gap-2');
    var s = el('span', 'spinner-border spinner-border-sm');
    s.setAttribute('aria-hidden', 'true');
    box.append(s, el('span', '', text));
    return box;
  }

  // A button shows its work while its request runs.
  function busy(button, on, text) {
    if (on) {
      button.dataset.label = button.textContent;
      button.disabled = true;
      button.replaceChildren(spinner(text));
    } else {
      button.disabled = false;
      button.textContent = button.dataset.label || button.textContent;
    }
  }

  function chosenMode() {
    var checked = form.querySelector('input[name="mode"]:checked');
    return checked ? checked.value : '';
  }

  function showModeFields() {
    var mode = chosenMode();
    form.querySelectorAll('[data-mode-fields]').forEach(function (box) {
      box.hidden = box.dataset.modeFields !== mode;
    });
  }

  // The reply as JSON; a page instead of JSON means the session expired.
  function readJson(response) {
    if (response.redirected && response.url.indexOf('/login') !== -1) {
      throw new Error('Sessione scaduta: accedi di nuovo.');
    }
    return response.json().then(function (body) {
      return { status: response.status, body: body };
    }, function () {
      throw new Error('Risposta non valida dal server (HTTP ' + response.status + ').');
    });
  }

  function detailText(detail, status) {
    if (typeof detail === 'string') return detail;
    if (Array.isArray(detail)) {
      var names = detail.map(function (p) {
        var name = p && p.loc ? p.loc[p.loc.length - 1] : '';
        return FIELD_LABELS[name] || name;
      });
      return 'Controlla i campi: ' + names.join(', ') + '.';
    }
    return 'Errore del server (HTTP ' + status + ').';
  }

  function showSaveError(text) {
    saveError.textContent = text;
    saveError.classList.remove('d-none');
    saveError.scrollIntoView({ block: 'nearest' });
  }

  form.addEventListener('change', function (ev) {
    if (ev.target.name === 'mode') showModeFields();
  });

  // Saved: the page again, with its notice; refused: the server's message here.
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var button = document.getElementById('save-network');
    saveError.classList.add('d-none');
    busy(button, true, 'Salvataggio…');
    fetch(form.action, {
      method: 'POST', body: new URLSearchParams(new FormData(form)), credentials: 'same-origin',
      headers: { 'Accept': 'application/json' }
    }).then(function (response) {
      if (response.ok && response.redirected && response.url.indexOf('/login') === -1) {
        window.location.assign(response.url);
        return;
      }
      return readJson(response).then(function (res) {
        showSaveError(detailText(res.body && res.body.detail, res.status));
        busy(button, false);
      });
    }).catch(function (err) {
      showSaveError(err.message);
      busy(button, false);
    });
  });

  function showTest(kind, title, lines) {
    var box = el('div', 'alert alert-' + kind + ' py-2 mb-0');
    box.appendChild(el('div', 'fw-semibold', title));
    lines.forEach(function (line) { box.appendChild(el('div', 'small', line)); });
    testResult.replaceChildren(box);
  }

  function testConnection() {
    var url = urlField.value.trim();
    busy(testButton, true, 'Prova in corso…');
    testResult.replaceChildren(el('div', 'small text-body-secondary', 'Connessione a ' + (url || '…') + ' in corso (al massimo 5 secondi).'));
    fetch('/settings/network/test', {
      method: 'POST', body: JSON.stringify({ url: url }), credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' }
    }).then(readJson).then(function (res) {
      var reply = res.body || {};
      if (reply.success) {
        var info = reply.server_info || {};
        var lines = [];
        if (info.app) lines.push('Programma: ' + info.app);
        if (info.version) lines.push('Versione: ' + info.version);
        if (info.status) lines.push('Stato: ' + info.status);
        showTest('success', 'Connessione riuscita', lines);
      } else {
        showTest('danger', 'Connessione non riuscita', [reply.error || detailText(reply.detail, res.status)]);
      }
    }).catch(function (err) {
      showTest('danger', 'Connessione non riuscita', [err.message]);
    }).then(function () {
      busy(testButton, false);
    });
  }

  function useServer(server) {
    var client = document.getElementById('mode-client');
    client.checked = true;
    showModeFields();
    urlField.value = server.url;
    testResult.replaceChildren(el('div', 'small text-body-secondary',
      'Server scelto: ' + server.name + '. Premi «Prova connessione» per verificarlo e «Salva» per usarlo.'));
    urlField.scrollIntoView({ block: 'center' });
    urlField.focus();
  }

  function serverItem(server) {
    var item = el('li', 'list-group-item d-flex flex-wrap align-items-center justify-content-between gap-2 server-found');
    var text = el('div', 'server-found-text');
    text.appendChild(el('div', 'fw-semibold', server.name));
    text.appendChild(el('code', 'app-code server-address', server.url));
    var facts = [];
    facts.push('Versione ' + (server.version === null ? '—' : server.version));
    if (server.hostname) facts.push('Computer ' + server.hostname);
    text.appendChild(el('div', 'small text-body-secondary', facts.join(' · ')));
    var use = el('button', 'btn btn-sm btn-outline-primary', 'Usa questo server');
    use.type = 'button';
    use.addEventListener('click', function () { useServer(server); });
    item.append(text, use);
    return item;
  }

  function showServers(reply) {
    if (!reply.success) {
      discoverResult.replaceChildren(el('div', 'alert alert-danger mb-0', reply.error || 'Ricerca non riuscita.'));
      return;
    }
    var servers = Array.isArray(reply.servers) ? reply.servers : [];
    if (servers.length === 0) {
      discoverResult.replaceChildren(el('p', 'text-body-secondary mb-0',
        'Nessun server trovato. Verifica che il server sia acceso, in modalità server e nella stessa rete.'));
      return;
    }
    var list = el('ul', 'list-group');
    list.id = 'servers-found';
    servers.forEach(function (s) { list.appendChild(serverItem(s)); });
    discoverResult.replaceChildren(
      el('p', 'small text-body-secondary', servers.length === 1 ? '1 server trovato.' : servers.length + ' server trovati.'),
      list);
  }

  function discover() {
    busy(discoverButton, true, 'Ricerca in corso…');
    discoverResult.setAttribute('aria-busy', 'true');
    discoverResult.replaceChildren(el('p', 'text-body-secondary mb-0', 'Ricerca dei server nella rete in corso…'));
    fetch('/settings/network/discover', { headers: { 'Accept': 'application/json' }, credentials: 'same-origin' })
      .then(readJson)
      .then(function (res) { showServers(res.body || {}); })
      .catch(function (err) {
        discoverResult.replaceChildren(el('div', 'alert alert-danger mb-0', err.message));
      })
      .then(function () {
        discoverResult.removeAttribute('aria-busy');
        busy(discoverButton, false);
      });
  }

  testButton.addEventListener('click', testConnection);
  discoverButton.addEventListener('click', discover);
  showModeFields();
})();
