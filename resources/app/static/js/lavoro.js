// A job's page: while the job runs its state is polled and the bar, the step
// and the counts follow it; when it ends the page is loaded again, and the
// server shows the outcome (or sends the browser where the work leads).
(function () {
  'use strict';

  var card = document.getElementById('job');
  if (!card) return;
  var url = card.dataset.jobUrl;

  if (card.dataset.jobState === 'done') {
    // Just finished with a file: it is fetched once, without a click.
    var link = document.getElementById('job-download');
    if (link && link.hasAttribute('data-fetch-now')) {
      history.replaceState(null, '', url);
      link.click();
    }
    return;
  }
  if (card.dataset.jobState !== 'running') return;

  var label = document.getElementById('job-label');
  var bar = document.getElementById('job-bar');
  var meter = document.getElementById('job-progress');
  var text = document.getElementById('job-text');
  var delay = 500;

  function show(s) {
    label.textContent = s.waiting ? 'In attesa di avvio…' : s.label;
    text.textContent = s.text || '';
    if (s.percent === null || s.percent === undefined) {
      bar.classList.add('w-100');
      bar.style.width = '';
      meter.removeAttribute('aria-valuenow');
    } else {
      bar.classList.remove('w-100');
      bar.style.width = s.percent + '%';
      meter.setAttribute('aria-valuenow', String(s.percent));
    }
  }

  function poll() {
    fetch(url + '/stato', { headers: { 'Accept': 'application/json' }, credentials: 'same-origin' })
      .then(function (response) {
        if (!response.ok) throw new Error('HTTP ' + response.status);
        return response.json();
      })
      .then(function (s) {
        if (s.state !== 'running') {
          window.location.replace(url + (s.download ? '?scarica=1' : ''));
          return;
        }
        show(s);
        delay = Math.min(delay + 250, 2000);
        setTimeout(poll, delay);
      })
      .catch(function () {
        // A lost connection (the server restarting): try again a little later.
        setTimeout(poll, 3000);
      });
  }
  setTimeout(poll, delay);
})();
