// End of a prison sentence, computed in the browser (no endpoint).
// Rules: nominal end = start + years + months (clamped to the month's last
// day) + days - 1; minus the pre-trial days; minus 45 days for every
// six-month period fully served (custody counted from the start of the
// pre-trial detention) by the reduced release date.
(function () {
  'use strict';

  var DAY = 86400000;
  // Counts of days grouped as every number of the pages (3.650 giorni).
  var n = window.NumeriIt ? window.NumeriIt.intero : String;

  function parseIso(text) {
    var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
    if (!m) return null;
    var d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
    return d.getUTCMonth() === +m[2] - 1 ? d : null;
  }
  function addDays(d, n) { return new Date(d.getTime() + n * DAY); }
  function addMonths(d, n) {
    var y = d.getUTCFullYear(), m = d.getUTCMonth() + n;
    var ty = y + Math.floor(m / 12), tm = ((m % 12) + 12) % 12;
    var last = new Date(Date.UTC(ty, tm + 1, 0)).getUTCDate();
    return new Date(Date.UTC(ty, tm, Math.min(d.getUTCDate(), last)));
  }
  function daysBetween(a, b) { return Math.round((b.getTime() - a.getTime()) / DAY); }
  function it(d) {
    var dd = String(d.getUTCDate()).padStart(2, '0');
    var mm = String(d.getUTCMonth() + 1).padStart(2, '0');
    return dd + '/' + mm + '/' + d.getUTCFullYear();
  }
  function whole(text) {
    var s = String(text || '').trim();
    if (s === '') return 0;
    return /^\d+$/.test(s) ? parseInt(s, 10) : NaN;
  }

  // The computation, kept apart from the page so it can be checked by hand.
  function calcola(inizio, anni, mesi, giorni, presofferto, liberazione) {
    var steps = [];
    var teorica = addDays(addDays(addMonths(inizio, anni * 12 + mesi), giorni), -1);
    steps.push(['Fine pena teorica', it(inizio) + ' + ' + anni + ' anni, ' + mesi + ' mesi, ' + giorni + ' giorni − 1 giorno', it(teorica)]);
    var durata = daysBetween(inizio, teorica) + 1;
    var dopoPresofferto = addDays(teorica, -presofferto);
    if (presofferto > 0) steps.push(['Presofferto', '− ' + n(presofferto) + ' giorni', it(dopoPresofferto)]);
    var inizioCustodia = addDays(inizio, -presofferto);
    var semestri = 0;
    if (liberazione) {
      // Grant one more semester while it is still fully served by the release date it leads to.
      for (;;) {
        var k = semestri + 1;
        var uscita = addDays(dopoPresofferto, -45 * k);
        var fineSemestre = addDays(addMonths(inizioCustodia, 6 * k), -1);
        if (fineSemestre > uscita) break;
        semestri = k;
      }
      steps.push(['Liberazione anticipata', n(semestri) + ' semestri × 45 = − ' + n(45 * semestri) + ' giorni',
                  it(addDays(dopoPresofferto, -45 * semestri))]);
    }
    var fine = addDays(dopoPresofferto, -45 * semestri);
    return {
      teorica: teorica, fine: fine, durata: durata, semestri: semestri, steps: steps,
      espiati: daysBetween(inizioCustodia, fine) + 1, inizioCustodia: inizioCustodia
    };
  }

  var form = document.getElementById('form-fine-pena');
  var box = document.getElementById('form-fine-pena-result');
  if (!form || !box) return;

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function error(text) { box.replaceChildren(el('div', 'alert alert-danger mb-0', text)); }

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var inizio = parseIso(form.elements.data_inizio.value);
    if (!inizio) return error('Indica la data di decorrenza della pena.');
    var anni = whole(form.elements.anni.value), mesi = whole(form.elements.mesi.value);
    var giorni = whole(form.elements.giorni.value), pres = whole(form.elements.presofferto.value);
    if ([anni, mesi, giorni, pres].some(isNaN)) return error('Anni, mesi, giorni e presofferto devono essere numeri interi non negativi.');
    if (anni + mesi + giorni === 0) return error('Indica la durata della pena.');
    var r = calcola(inizio, anni, mesi, giorni, pres, form.elements.liberazione.checked);
    if (r.fine < r.inizioCustodia || pres >= r.durata) return error('Il presofferto copre già tutta la pena.');

    box.replaceChildren();
    var table = el('table', 'table table-sm mb-3');
    var tbody = el('tbody');
    [['Durata della pena', n(r.durata) + ' giorni'],
     ['Fine pena teorica', it(r.teorica)],
     ['Giorni di detenzione complessivi', n(r.espiati) + ' giorni'],
     ['Fine pena', it(r.fine)]].forEach(function (row, i, all) {
      var tr = el('tr', i === all.length - 1 ? 'table-primary fw-semibold' : '');
      tr.appendChild(el('th', 'fw-normal text-body-secondary', row[0]));
      tr.appendChild(el('td', 'text-end', row[1]));
      tbody.appendChild(tr);
    });
    table.appendChild(tbody);
    box.appendChild(table);
    box.appendChild(el('h3', 'h6', 'Passaggi'));
    var steps = el('table', 'table table-sm table-striped mb-0');
    var head = el('thead'), htr = el('tr');
    ['Passaggio', 'Calcolo', 'Data'].forEach(function (h) { htr.appendChild(el('th', '', h)); });
    head.appendChild(htr);
    steps.appendChild(head);
    var sb = el('tbody');
    r.steps.forEach(function (s) {
      var tr = el('tr');
      s.forEach(function (c) { tr.appendChild(el('td', '', c)); });
      sb.appendChild(tr);
    });
    steps.appendChild(sb);
    box.appendChild(steps);
  });
})();
