// Numbers the Italian way, as the server writes them: 1.836,37 € with a dot
// for every group of three digits, four-digit numbers included (Intl leaves
// those ungrouped in it-IT), and a comma before the decimals. Also the
// reader of what people type: "1.000,00", "1000,5" and "1000.5".
(function () {
  'use strict';

  // `value` with at least `min` and at most `max` decimals; a value that
  // shows as zero has no minus. Not a number: an empty text.
  function numero(value, min, max) {
    var n = Number(value);
    if (value === null || value === undefined || value === '' || !isFinite(n)) return '';
    if (min === undefined) min = 2;
    if (max === undefined || max < min) max = min;
    var fixed = Math.abs(n).toFixed(max);
    var point = fixed.indexOf('.');
    var whole = point < 0 ? fixed : fixed.slice(0, point);
    var decimals = point < 0 ? '' : fixed.slice(point + 1);
    while (decimals.length > min && decimals.charAt(decimals.length - 1) === '0') {
      decimals = decimals.slice(0, -1);
    }
    var grouped = '';
    for (var i = 0; i < whole.length; i++) {
      if (i > 0 && (whole.length - i) % 3 === 0) grouped += '.';
      grouped += whole.charAt(i);
    }
    var zero = /^[0.]*$/.test(whole + decimals);
    return (n < 0 && !zero ? '-' : '') + grouped + (decimals ? ',' + decimals : '');
  }

  // "1.836,37 €"; the blank before the sign does not break.
  function euro(value) {
    var text = numero(value, 2, 2);
    return text ? text + '\u00a0€' : '';
  }

  // A whole number: "1.000".
  function intero(value) {
    return numero(value, 0, 0);
  }

  // The text typed into an amount field as plain digits with a point
  // ("1.000,00" -> "1000.00"), or null when it is no number. With a comma the
  // dots before it group thousands; without one, several dots group
  // thousands and a single dot is the decimal point.
  function leggi(text) {
    var t = String(text === null || text === undefined ? '' : text).trim().replace(/\s+/g, '');
    if (!t) return null;
    var sign = '';
    if (t.charAt(0) === '-' || t.charAt(0) === '+') {
      sign = t.charAt(0) === '-' ? '-' : '';
      t = t.slice(1);
    }
    var grouped = /^[1-9][0-9]{0,2}(\.[0-9]{3})+$/;
    var whole, decimals = '';
    var comma = t.indexOf(',');
    if (comma >= 0) {
      whole = t.slice(0, comma);
      decimals = t.slice(comma + 1);
      if (!/^[0-9]*$/.test(decimals)) return null;
      if (whole.indexOf('.') >= 0) {
        if (!grouped.test(whole)) return null;
        whole = whole.replace(/\./g, '');
      }
    } else if ((t.match(/\./g) || []).length > 1) {
      if (!grouped.test(t)) return null;
      whole = t.replace(/\./g, '');
    } else {
      var parts = t.split('.');
      whole = parts[0];
      decimals = parts.length > 1 ? parts[1] : '';
    }
    if (!/^[0-9]*$/.test(whole) || !/^[0-9]*$/.test(decimals) || (whole + decimals) === '') return null;
    return sign + (whole || '0') + (decimals ? '.' + decimals : '');
  }

  window.NumeriIt = { numero: numero, euro: euro, intero: intero, leggi: leggi };
})();
