// Home page: banner address with this page's port, work folder button, update notice.
(function () {
  'use strict';

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // The server only knows its IP; the port is the one this page came from.
  var address = document.getElementById('server-address');
  if (address && address.dataset.ip) {
    var port = window.location.port;
    var url = 'http://' + address.dataset.ip + (port && port !== '80' ? ':' + port : '');
    address.textContent = url;
    var copy = document.getElementById('copy-address');
    if (copy && navigator.clipboard && window.isSecureContext) {
      copy.classList.remove('d-none');
      copy.addEventListener('click', function () {
        navigator.clipboard.writeText(url).then(function () {
          copy.textContent = 'Copiato';
          setTimeout(function () { copy.textContent = 'Copia'; }, 2000);
        }, function () { /* the address stays visible to copy by hand */ });
      });
    }
  }

  var openButton = document.getElementById('open-work-dir');
  var openResult = document.getElementById('open-work-dir-result');
  if (openButton && openResult) {
    openButton.addEventListener('click', function () {
      openButton.disabled = true;
      openResult.className = 'small mt-2 text-body-secondary';
      openResult.textContent = 'Apertura in corso…';
      fetch('/api/open-work-dir', {
        method: 'POST',
        headers: { 'Accept': 'application/json' },
        credentials: 'same-origin'
      }).then(function (response) {
        if (!response.ok) throw new Error('HTTP ' + response.status);
        return response.json();
      }).then(function (reply) {
        if (reply && reply.ok) {
          openResult.className = 'small mt-2 text-success';
          openResult.textContent = 'Cartella aperta sul computer su cui è avviato il gestionale.';
        } else {
          openResult.className = 'small mt-2 text-danger';
          openResult.textContent = (reply && reply.error) || 'Impossibile aprire la cartella.';
        }
      }).catch(function (err) {
        openResult.className = 'small mt-2 text-danger';
        openResult.textContent = 'Impossibile aprire la cartella (' + err.message + ').';
      }).then(function () {
        openButton.disabled = false;
      });
    });
  }

  var upgrade = document.getElementById('upgrade-status');
  if (upgrade) {
    fetch('/api/upgrade-check', { headers: { 'Accept': 'application/json' }, credentials: 'same-origin' })
      .then(function (response) {
        if (!response.ok) throw new Error('HTTP ' + response.status);
        return response.json();
      })
      .then(function (info) {
        upgrade.replaceChildren();
        if (info.error) {
          upgrade.appendChild(el('span', 'text-warning-emphasis', info.error));
        } else if (info.update_available) {
          var box = el('div', 'alert alert-info py-2 px-3 mb-0');
          box.appendChild(el('div', 'fw-semibold', 'Aggiornamento disponibile: ' + info.latest));
          if (info.download_url && /^https?:\/\//i.test(info.download_url)) {
            var link = el('a', 'alert-link', 'Scarica la nuova versione');
            link.href = info.download_url;
            link.target = '_blank';
            link.rel = 'noopener';
            box.appendChild(link);
          }
          if (info.notes) box.appendChild(el('div', 'upgrade-notes mt-1', String(info.notes)));
          upgrade.appendChild(box);
        } else {
          upgrade.appendChild(el('span', 'text-success', 'Versione aggiornata'));
        }
      })
      .catch(function () {
        upgrade.replaceChildren(el('span', 'text-warning-emphasis', 'Verifica degli aggiornamenti non riuscita.'));
      });
  }
})();
