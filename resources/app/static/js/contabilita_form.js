// The fee forms. "Calcola dal totale" finds the net fee from the total, so
// an empty net fee must not stop it: the browser's check of a required
// field would, and the server reads the field before the action. An empty
// one is sent as 0, which the backward calculation does not use.
(function () {
  'use strict';

  document.querySelectorAll('form.modulo-onorari').forEach(function (form) {
    var netto = form.elements.compenso_netto;
    if (!netto) return;
    form.querySelectorAll('button[data-senza-compenso]').forEach(function (button) {
      button.addEventListener('click', function () {
        if (!netto.value.trim()) netto.value = '0';
      });
    });
  });
})();
