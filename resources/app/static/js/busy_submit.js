// Forms whose post waits on slow work (a mail server, an import reading its
// file): once sent, the button is off and says what is going on, so nobody
// sends twice; it comes back when the page is shown again (the browser's
// back button).
(function () {
  'use strict';

  var forms = document.querySelectorAll('form[data-busy-form]:not([data-busy-ready])');
  Array.prototype.forEach.call(forms, function (form) {
    var button = form.querySelector('button[type="submit"]');
    if (!button) return;
    form.setAttribute('data-busy-ready', '');
    var idle = button.textContent;
    var sent = false;
    form.addEventListener('submit', function (event) {
      if (event.defaultPrevented) return; // the confirmation was declined
      sent = true;
      button.disabled = true;
      form.setAttribute('aria-busy', 'true');
      var spinner = document.createElement('span');
      spinner.className = 'spinner-border spinner-border-sm me-2';
      spinner.setAttribute('aria-hidden', 'true');
      button.replaceChildren(spinner, document.createTextNode(button.dataset.busyText || idle));
    });
    window.addEventListener('pageshow', function () {
      if (!sent) return; // a button the page shows disabled stays so
      sent = false;
      button.disabled = false;
      form.removeAttribute('aria-busy');
      button.textContent = idle;
    });
  });
})();
