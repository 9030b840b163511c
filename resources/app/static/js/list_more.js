// Long lists: when the "more" row comes into view (or is clicked), the next
// chunk of rows is fetched and takes its place, until the list is complete.
(function () {
  'use strict';
  function load(row) {
    if (row.dataset.loading) return;
    row.dataset.loading = '1';
    const link = row.querySelector('a');
    if (link) link.textContent = 'Caricamento…';
    const url = row.dataset.next + (row.dataset.next.includes('?') ? '&' : '?') + 'parte=righe';
    fetch(url, { headers: { Accept: 'text/html' }, credentials: 'same-origin' })
      .then((r) => { if (!r.ok) throw new Error(String(r.status)); return r.text(); })
      .then((html) => {
        const body = document.createElement('tbody');
        body.innerHTML = html;
        const rows = Array.from(body.children);
        row.replaceWith(...rows);
        rows.filter((r) => r.classList.contains('list-more')).forEach(watch);
      })
      .catch(() => {
        delete row.dataset.loading;
        if (link) link.textContent = 'Non caricate: riprova';
      });
  }
  const seen = 'IntersectionObserver' in window
    ? new IntersectionObserver((entries) => entries.forEach((e) => { if (e.isIntersecting) load(e.target); }),
                               { rootMargin: '600px' })
    : null;
  function watch(row) {
    const link = row.querySelector('a');
    if (link) link.addEventListener('click', (ev) => { ev.preventDefault(); load(row); });
    if (seen) seen.observe(row);
  }
  document.querySelectorAll('tr.list-more').forEach(watch);
})();
