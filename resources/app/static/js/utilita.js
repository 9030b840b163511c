// The calculators' pages: post the form to its JSON endpoint and show the reply.
(function () {
  'use strict';

  // Every number grouped by hand, four digits included (numeri_it.js):
  // 1.836,37 €, not the 1836,37 € of Intl in it-IT.
  var N = window.NumeriIt;
  var euro = { format: N.euro };
  var num2 = { format: function (v) { return N.numero(v, 2, 2); } };
  var rate = { format: function (v) { return N.numero(v, 2, 4); } };
  var int = { format: N.intero };

  // Amounts may be typed the Italian way ("10.000,00"); the endpoints read
  // plain numbers, so they are posted as such. What is no number goes as
  // typed, for the server to refuse.
  var AMOUNT_FIELDS = ['capitale', 'tasso_personalizzato', 'valore_causa'];

  var FIELD_LABELS = {
    capitale: 'Capitale', data_inizio: 'Data iniziale', data_fine: 'Data finale',
    tipo_interesse: 'Tipo di interesse', tasso_personalizzato: 'Tasso personalizzato',
    data_notifica: 'Data di notifica', giorni_termine: 'Giorni del termine', include_feriale: 'Periodo feriale',
    valore_causa: 'Valore della causa', tipo_causa: 'Tipo di causa', fase: 'Fase', scaglione: 'Livello',
    cognome: 'Cognome', nome: 'Nome', sesso: 'Sesso', data_nascita: 'Data di nascita',
    comune_nascita: 'Comune di nascita'
  };

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function showError(box, text) {
    box.replaceChildren(el('div', 'alert alert-danger mb-0', text));
    box.setAttribute('data-state', 'error');
  }

  // A 422 lists the fields that are missing or not numbers.
  function describe422(detail) {
    if (!Array.isArray(detail)) return 'Dati non validi.';
    var names = detail.map(function (p) {
      var name = p && p.loc ? p.loc[p.loc.length - 1] : '';
      var label = FIELD_LABELS[name] || name;
      var missing = p && p.type === 'missing';
      return label + (missing ? ' (obbligatorio)' : ' (valore non valido)');
    });
    return 'Controlla i campi: ' + names.join(', ') + '.';
  }

  // Posts the form urlencoded; calls render(reply) on success.
  function bind(formId, url, render) {
    var form = document.getElementById(formId);
    var box = document.getElementById(formId + '-result');
    if (!form || !box) return;
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var button = form.querySelector('button[type=submit]');
      if (button) button.disabled = true;
      box.replaceChildren(el('p', 'text-body-secondary mb-0', 'Calcolo in corso…'));
      var body = new URLSearchParams(new FormData(form));
      AMOUNT_FIELDS.forEach(function (name) {
        if (!body.has(name)) return;
        var plain = N.leggi(body.get(name));
        if (plain !== null) body.set(name, plain);
      });
      fetch(url, {
        method: 'POST', body: body, credentials: 'same-origin',
        headers: { 'Accept': 'application/json' }
      }).then(function (response) {
        if (response.redirected || response.url.indexOf('/login') !== -1) {
          throw new Error('Sessione scaduta: accedi di nuovo.');
        }
        return response.json().then(function (reply) {
          return { status: response.status, reply: reply };
        }, function () {
          throw new Error('Risposta non valida dal server (HTTP ' + response.status + ').');
        });
      }).then(function (res) {
        if (res.status === 200) {
          box.replaceChildren();
          box.setAttribute('data-state', 'ok');
          render(res.reply, box);
        } else if (res.status === 422) {
          showError(box, describe422(res.reply.detail));
        } else if (res.reply && res.reply.error) {
          showError(box, res.reply.error);
        } else if (res.reply && typeof res.reply.detail === 'string') {
          showError(box, res.reply.detail);
        } else {
          showError(box, 'Errore del server (HTTP ' + res.status + ').');
        }
      }).catch(function (err) {
        showError(box, err && err.message ? err.message : 'Impossibile contattare il server.');
      }).then(function () {
        if (button) button.disabled = false;
      });
    });
  }

  // A small two-column summary table.
  function summary(rows) {
    var table = el('table', 'table table-sm mb-3 result-summary');
    var tbody = el('tbody');
    rows.forEach(function (r) {
      var tr = el('tr', r[2] ? 'table-primary fw-semibold' : '');
      tr.appendChild(el('th', 'fw-normal text-body-secondary', r[0]));
      tr.appendChild(el('td', 'text-end', r[1]));
      tbody.appendChild(tr);
    });
    table.appendChild(tbody);
    return table;
  }

  function grid(headers, rows, rowClass) {
    var wrap = el('div', 'table-responsive');
    var table = el('table', 'table table-sm table-striped align-middle mb-0');
    var thead = el('thead');
    var htr = el('tr');
    headers.forEach(function (h) { htr.appendChild(el('th', h[1] || '', h[0])); });
    thead.appendChild(htr);
    table.appendChild(thead);
    var tbody = el('tbody');
    rows.forEach(function (cells, i) {
      var tr = el('tr', rowClass ? rowClass(i) : '');
      cells.forEach(function (c, j) { tr.appendChild(el('td', headers[j][1] || '', c)); });
      tbody.appendChild(tr);
    });
    table.appendChild(tbody);
    wrap.appendChild(table);
    return wrap;
  }

  // Interest.
  var tipo = document.getElementById('f-tipo_interesse');
  var custom = document.getElementById('tasso-personalizzato-box');
  if (tipo && custom) {
    var sync = function () { custom.classList.toggle('d-none', tipo.value !== 'personalizzato'); };
    tipo.addEventListener('change', sync);
    sync();
  }
  bind('form-interessi', '/utilita/interessi/calcola', function (r, box) {
    box.appendChild(summary([
      ['Capitale', euro.format(r.capitale)],
      ['Giorni complessivi', int.format(r.giorni_totali)],
      ['Interessi', euro.format(r.interessi)],
      ['Capitale più interessi', euro.format(r.totale), true]
    ]));
    box.appendChild(el('h3', 'h6', 'Dettaglio per anno'));
    box.appendChild(grid(
      [['Anno'], ['Dal'], ['Al'], ['Giorni', 'text-end'], ['Tasso %', 'text-end'], ['Interesse', 'text-end']],
      r.dettaglio.map(function (p) {
        return [String(p.anno), p.dal, p.al, int.format(p.giorni), rate.format(p.tasso), euro.format(p.interesse)];
      })));
  });

  // Deadlines.
  bind('form-termini', '/utilita/termini/calcola', function (r, box) {
    box.appendChild(summary([
      ['Data di notifica', r.data_notifica],
      ['Giorni del termine', int.format(r.giorni_richiesti)],
      ['Giorni saltati', int.format(r.giorni_festivi_saltati)],
      ['Giorni di calendario', int.format(r.giorni_totali)],
      ['Periodo feriale', r.include_feriale ? 'conteggiato' : 'sospeso (agosto saltato)'],
      ['Scadenza', r.data_scadenza, true]
    ]));
    offerDeadlineEvent(r, box);
    if (!r.dettaglio.length) return;
    var title = 'Giorni esaminati' + (r.dettaglio.length >= 100 ? ' (primi 100)' : '');
    box.appendChild(el('h3', 'h6', title));
    var counted = 0;
    box.appendChild(grid(
      [['Data'], ['Giorno'], ['Esito'], ['Conteggio', 'text-end']],
      r.dettaglio.map(function (d) {
        if (d.conta) counted += 1;
        return [d.data, d.giorno_settimana, d.festivo ? 'Saltato' : 'Conteggiato', d.conta ? String(counted) : '—'];
      }),
      function (i) { return r.dettaglio[i].festivo ? 'table-warning day-skipped' : ''; }));
  });

  // A computed due date can become an event of a practice: the server
  // counts again from the inputs of the calculation shown. The offer sits
  // under the result's summary, before the long list of days.
  var deadlineSection = document.getElementById('termine-evento');
  function offerDeadlineEvent(r, box) {
    var section = deadlineSection;
    var calc = document.getElementById('form-termini');
    if (!section || !calc) return;
    box.insertBefore(section, box.children[1] || null);
    section.classList.remove('mt-4');
    section.classList.add('mb-3');
    var preview = document.getElementById('termine-evento-anteprima');
    var n = r.giorni_richiesti;
    preview.textContent = 'Evento «Scadenza termine ' + n + (n === 1 ? ' giorno' : ' giorni') + '» il ' +
      r.data_scadenza + ' alle 9:00.';
    var form = document.getElementById('form-termine-evento');
    if (form) {
      form.elements.data_notifica.value = calc.elements.data_notifica.value;
      form.elements.giorni_termine.value = String(n);
      form.elements.include_feriale.value = r.include_feriale ? 'true' : 'false';
    }
    section.classList.toggle('d-none', !(n >= 1));
  }

  // Court fee.
  bind('form-contributo', '/utilita/contributo/calcola', function (r, box) {
    var s = r.scaglione || {};
    box.appendChild(summary([
      ['Valore della causa', euro.format(r.valore_causa)],
      ['Tipo di causa', r.tipo_causa],
      ['Scaglione', s.max === null || s.max === undefined ? 'oltre l\'ultimo limite (senza limite)' : 'fino a ' + euro.format(s.max)],
      ['Contributo unificato', euro.format(r.contributo), true]
    ]));
  });

  // Legal fees.
  bind('form-spese', '/utilita/spese-legali/calcola', function (r, box) {
    box.appendChild(summary([
      ['Valore della causa', euro.format(r.valore_causa)],
      ['Compenso', euro.format(r.compenso)],
      ['Spese forfettarie (15%)', euro.format(r.spese_forfettarie)],
      ['Cassa avvocati (4%)', euro.format(r.cpa)],
      ['Imponibile', euro.format(r.imponibile)],
      ['IVA (22%)', euro.format(r.iva)],
      ['Totale', euro.format(r.totale), true]
    ]));
  });

  // Tax code.
  bind('form-cf', '/utilita/codice-fiscale/genera', function (r, box) {
    var code = el('p', 'display-6 font-monospace mb-2 codice-fiscale', r.codice_fiscale);
    box.appendChild(code);
    var d = r.dati || {};
    box.appendChild(el('p', 'small text-body-secondary mb-0',
      d.cognome + ' ' + d.nome + ', nato/a il ' + (d.data_nascita || '').split('-').reverse().join('/') +
      ' a ' + d.comune_nascita + '. Codice semplificato: il carattere di controllo è sempre X.'));
  });

  window.NovatrioUtilita = { euro: euro, num2: num2, el: el, summary: summary, grid: grid };
})();
