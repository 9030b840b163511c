// The calendar page: the office calendar of every practice's events (month,
// week and agenda views over /calendar/eventi.json), and the "Collega…"
// buttons that fill the link form.
(function () {
  'use strict';

  var box = document.getElementById('office-calendar');
  if (box && window.FullCalendar) {
    var narrow = window.matchMedia('(max-width: 576px)').matches;
    var calendar = new window.FullCalendar.Calendar(box, {
      locale: 'it',
      timeZone: 'local',
      initialView: narrow ? 'listMonth' : 'dayGridMonth',
      headerToolbar: narrow
        ? { left: 'prev,next', center: 'title', right: 'today' }
        : { left: 'prev,next today', center: 'title', right: 'dayGridMonth,timeGridWeek,listMonth' },
      footerToolbar: narrow ? { center: 'dayGridMonth,timeGridWeek,listMonth' } : false,
      buttonText: { listMonth: 'Agenda' },
      height: 'auto',
      firstDay: 1,
      nowIndicator: true,
      dayMaxEvents: 4,
      slotMinTime: '07:00:00',
      slotMaxTime: '21:00:00',
      eventTimeFormat: { hour: '2-digit', minute: '2-digit', hour12: false },
      events: { url: box.dataset.feed, method: 'GET' },
      eventDidMount: function (info) {
        var where = info.event.extendedProps.luogo;
        info.el.title = info.event.title + (where ? ' — ' + where : '');
      },
      loading: function (busy) { box.setAttribute('aria-busy', busy ? 'true' : 'false'); },
      eventSourceFailure: function () {
        var note = document.createElement('div');
        note.className = 'alert alert-warning mt-2 mb-0';
        note.textContent = 'Impossibile caricare gli eventi: ricarica la pagina.';
        box.after(note);
      }
    });
    calendar.render();
  }

  // "Collega…" on a Google event: choose it in the link form, then the practice.
  var eventSelect = document.getElementById('f-google_event_id');
  document.querySelectorAll('[data-link-event]').forEach(function (button) {
    button.addEventListener('click', function () {
      if (!eventSelect) return;
      eventSelect.value = button.dataset.linkEvent;
      var form = document.getElementById('link-form');
      if (form) form.scrollIntoView({ behavior: 'smooth', block: 'center' });
      var practice = form && form.querySelector('input[type=search]');
      (practice || document.getElementById('f-pratica_id')).focus();
    });
  });
})();
