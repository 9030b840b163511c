// Import forms: the button shows that the server is reading the file, and
// comes back when the page is shown again (the browser's back button).
(function () {
  'use strict';

  var forms = document.querySelectorAll('form[data-import-form]:not([data-import-ready])');
  Array.prototype.forEach.call(forms, function (form) {
    var button = form.querySelector('button[type="submit"]');
    if (!button) return;
    form.setAttribute('data-import-ready', '');
    var idle = button.textContent;
    form.addEventListener('submit', function () {
      button.disabled = true;
      form.setAttribute('aria-busy', 'true');
      var spinner = document.createElement('span');
      spinner.className = 'spinner-border spinner-border-sm me-2';
      spinner.setAttribute('aria-hidden', 'true');
      button.replaceChildren(spinner, document.createTextNode(button.dataset.busyText || idle));
    });
    window.addEventListener('pageshow', function () {
      button.disabled = false;
      form.removeAttribute('aria-busy');
      button.textContent = idle;
    });
  });
})();
