// The edit-conflict demonstration: signs in to the REST interface with the
// credentials typed in, loads one person into two editors, and when a save
// meets the 409 shows the server's record beside the editor's values, with
// the choice to reload it or to overwrite it (sending the server's version).
// The token stays in this page's memory only.
(function () {
  'use strict';

  var FIELDS = ['cognome', 'nome', 'email', 'telefono_cellulare', 'note'];
  var LABELS = { cognome: 'Cognome', nome: 'Nome', email: 'Email', telefono_cellulare: 'Cellulare', note: 'Note' };
  var token = null;
  var personId = null;

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function say(box, kind, text) {
    box.replaceChildren(el('div', 'alert alert-' + kind + ' mb-0 py-2', text));
  }

  function detailText(reply) {
    var d = reply && reply.detail;
    if (typeof d === 'string') return d;
    if (Array.isArray(d)) return 'Dati non validi: ' + d.map(function (p) { return (p.loc || []).join('.'); }).join(', ');
    return 'Risposta inattesa del server.';
  }

  // One call of the REST interface; resolves to {status, body}.
  function api(method, url, body) {
    var headers = { 'Accept': 'application/json' };
    if (token) headers['Authorization'] = 'Bearer ' + token;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    return fetch(url, { method: method, headers: headers, body: body === undefined ? undefined : JSON.stringify(body),
                        credentials: 'omit' })
      .then(function (res) {
        if (res.status === 204) return { status: 204, body: null };
        return res.json().catch(function () { return null; }).then(function (json) {
          return { status: res.status, body: json };
        });
      });
  }

  function label(p) {
    var name = [p.cognome, p.nome].filter(Boolean).join(' ');
    if (p.denominazione) name = name ? name + ' (' + p.denominazione + ')' : p.denominazione;
    return (name || '(senza nome)') + ' — n. ' + p.id;
  }

  // ---- sign-in and the list of people

  var loginForm = document.getElementById('demo-login');
  var loginStatus = document.getElementById('demo-login-status');
  var select = document.getElementById('demo-persona');
  var openButton = document.getElementById('demo-open');
  var listStatus = document.getElementById('demo-list-status');

  function loadPeople() {
    return api('GET', '/api/v1/persone?limit=1000').then(function (r) {
      if (r.status !== 200) return say(listStatus, 'danger', detailText(r.body));
      select.replaceChildren();
      r.body.forEach(function (p) {
        var o = el('option', null, label(p));
        o.value = String(p.id);
        select.appendChild(o);
      });
      if (!r.body.length) {
        var none = el('option', null, 'Nessuna persona nel registro');
        none.value = '';
        select.appendChild(none);
        say(listStatus, 'info', 'Il registro è vuoto: aggiungi una persona dalla pagina Persone.');
      } else {
        listStatus.replaceChildren();
      }
      select.disabled = !r.body.length;
      openButton.disabled = !r.body.length;
    });
  }

  loginForm.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var data = new FormData(loginForm);
    token = null;
    api('POST', '/api/auth/login', { email: String(data.get('email') || ''), password: String(data.get('password') || '') })
      .then(function (r) {
        if (r.status !== 200) return say(loginStatus, 'danger', detailText(r.body));
        token = r.body.token;
        loginForm.querySelector('[name=password]').value = '';
        say(loginStatus, 'success', 'Connesso come ' + r.body.user.email + '. Token valido fino al ' +
            r.body.expires_at.replace('T', ' ').slice(0, 16) + '.');
        return loadPeople();
      })
      .catch(function () { say(loginStatus, 'danger', 'Server non raggiungibile.'); });
  });

  // ---- the two editors

  function Editor(root) {
    this.root = root;
    this.form = root.querySelector('[data-role=form]');
    this.status = root.querySelector('[data-role=status]');
    this.badge = root.querySelector('[data-role=version]');
    this.conflict = root.querySelector('[data-role=conflict]');
    this.version = null;
    this.server = null;
    var self = this;
    this.form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      self.save(self.version);
    });
    root.querySelector('[data-role=reload]').addEventListener('click', function () {
      self.load(self.server);
      say(self.status, 'info', 'Ricaricato il record del server.');
    });
    root.querySelector('[data-role=overwrite]').addEventListener('click', function () {
      self.save(self.server.version);
    });
  }

  Editor.prototype.load = function (record) {
    var form = this.form;
    FIELDS.forEach(function (f) { form.elements[f].value = record[f] === null || record[f] === undefined ? '' : record[f]; });
    this.version = record.version;
    this.badge.textContent = 'versione ' + record.version;
    this.conflict.hidden = true;
  };

  Editor.prototype.values = function () {
    var form = this.form;
    var out = {};
    FIELDS.forEach(function (f) {
      var v = form.elements[f].value.trim();
      out[f] = v === '' ? null : v;
    });
    return out;
  };

  // Sends the editor's values with the version it is based on.
  Editor.prototype.save = function (version) {
    var self = this;
    var body = this.values();
    body.version = version;
    api('PUT', '/api/v1/persone/' + personId, body).then(function (r) {
      if (r.status === 200) {
        self.load(r.body);
        return say(self.status, 'success', 'Salvato: ora il record è alla versione ' + r.body.version + '.');
      }
      if (r.status === 409 && r.body && r.body.detail && r.body.detail.server_data) return self.showConflict(r.body.detail);
      if (r.status === 401) return say(self.status, 'danger', 'Accesso scaduto: accedi di nuovo. (' + detailText(r.body) + ')');
      say(self.status, 'danger', detailText(r.body));
    }).catch(function () { say(self.status, 'danger', 'Server non raggiungibile.'); });
  };

  Editor.prototype.showConflict = function (detail) {
    this.server = detail.server_data;
    var mine = this.values();
    var rows = this.root.querySelector('[data-role=conflict-rows]');
    rows.replaceChildren();
    FIELDS.forEach(function (f) {
      var theirs = detail.server_data[f];
      var differs = (mine[f] || '') !== (theirs || '');
      var tr = el('tr', differs ? 'table-warning' : null);
      tr.setAttribute('data-field', f);
      tr.appendChild(el('th', 'fw-normal', LABELS[f]));
      tr.appendChild(el('td', null, mine[f] === null ? '—' : mine[f]));
      tr.appendChild(el('td', null, theirs === null || theirs === undefined ? '—' : theirs));
      rows.appendChild(tr);
    });
    this.root.querySelector('[data-role=conflict-message]').textContent = detail.message + ': la tua copia è alla versione ' +
      detail.client_version + ', il server alla ' + detail.server_version + '.';
    this.status.replaceChildren();
    this.conflict.hidden = false;
  };

  var editors = [new Editor(document.getElementById('editor-a')), new Editor(document.getElementById('editor-b'))];

  openButton.addEventListener('click', function () {
    personId = select.value;
    api('GET', '/api/v1/persone/' + personId).then(function (r) {
      if (r.status !== 200) return say(listStatus, 'danger', detailText(r.body));
      editors.forEach(function (e) {
        e.load(r.body);
        e.status.replaceChildren();
      });
      document.getElementById('demo-editors').hidden = false;
    });
  });
})();
