// The page's dialogs: a channel's information, members, files and
// settings; a new group or direct conversation; confirmations.
import { api } from './api.js';
import { channelLabel } from './channels.js';
import { el, fileSize, fullTime } from './util.js';

const Modal = () => window.bootstrap.Modal;

// Bootstrap ignores hide() while a dialog is still fading in; a quick answer
// then closes it as soon as it has opened.
function hideModal(modal, node) {
  if (!node.classList.contains('show')) return;  // closed already, or closing
  const again = () => modal.hide();
  node.addEventListener('shown.bs.modal', again, { once: true });
  node.addEventListener('hidden.bs.modal', () => node.removeEventListener('shown.bs.modal', again), { once: true });
  modal.hide();
}

export function confirmAction(text, okLabel = 'Conferma') {
  return new Promise((resolve) => {
    const node = document.getElementById('confirm-modal');
    const modal = Modal().getOrCreateInstance(node);
    document.getElementById('confirm-text').textContent = text;
    const ok = document.getElementById('confirm-ok');
    ok.textContent = okLabel;
    // Bootstrap ignores hide() while the dialog is still fading in: a quick
    // click on OK then waits for the dialog to finish opening.
    let answered = false;
    let shown = false;
    const onOk = () => { answered = true; if (shown) modal.hide(); };
    const onShown = () => { shown = true; if (answered) modal.hide(); };
    node.addEventListener('shown.bs.modal', onShown, { once: true });
    ok.addEventListener('click', onOk, { once: true });
    node.addEventListener('hidden.bs.modal', () => {
      ok.removeEventListener('click', onOk);
      node.removeEventListener('shown.bs.modal', onShown);
      resolve(answered);
    }, { once: true });
    modal.show();
  });
}

// ---- a new group channel or direct conversation ----

export class NewDialog {
  constructor(page) {
    this.page = page;
    this.node = document.getElementById('new-modal');
    this.modal = Modal().getOrCreateInstance(this.node);
    this.picker = document.getElementById('user-picker');
    this.users = [];
    this.mode = 'dm';
    document.getElementById('user-filter').addEventListener('input', () => this.renderUsers());
    document.getElementById('new-form').addEventListener('submit', (e) => { e.preventDefault(); this.submit(); });
  }

  async open(mode) {
    this.mode = mode;
    this.selected = new Set();
    const group = mode === 'group';
    this.node.querySelector('.group-only').classList.toggle('d-none', !group);
    document.getElementById('new-title').textContent = group ? 'Nuovo canale di gruppo' : 'Nuovo messaggio diretto';
    document.getElementById('picker-label').textContent = group ? 'Membri iniziali' : 'Scegli il collega';
    document.getElementById('new-submit').textContent = group ? 'Crea canale' : 'Apri conversazione';
    document.getElementById('new-submit').classList.toggle('d-none', !group);
    document.getElementById('new-name').value = '';
    document.getElementById('new-description').value = '';
    document.getElementById('user-filter').value = '';
    document.getElementById('new-error').textContent = '';
    this.modal.show();
    try {
      this.users = (await api('GET', '/chat/api/users')).users.filter((u) => u.id !== this.page.me.id);
    } catch (err) {
      document.getElementById('new-error').textContent = err.message;
    }
    this.renderUsers();
    setTimeout(() => document.getElementById(group ? 'new-name' : 'user-filter').focus(), 200);
  }

  renderUsers() {
    const f = document.getElementById('user-filter').value.trim().toLowerCase();
    this.picker.replaceChildren();
    const shown = this.users.filter((u) => !f || `${u.name || ''} ${u.email || ''}`.toLowerCase().includes(f));
    for (const u of shown) {
      const on = this.page.online.has(u.id);
      const label = [el('span', { class: `chat-dot${on ? ' is-online' : ''}`, 'aria-label': on ? 'in linea' : 'non in linea' }),
        el('span', { class: 'flex-grow-1 text-truncate', text: u.name || u.email }),
        el('span', { class: 'small text-body-secondary text-truncate', text: u.email || '' })];
      if (this.mode === 'dm') {
        this.picker.append(el('button', { type: 'button', class: 'list-group-item list-group-item-action d-flex gap-2 align-items-center',
                                          dataset: { userId: u.id }, onclick: () => this.openDm(u) }, label));
      } else {
        const box = el('input', { type: 'checkbox', class: 'form-check-input me-1', checked: this.selected.has(u.id),
                                  onchange: (e) => (e.target.checked ? this.selected.add(u.id) : this.selected.delete(u.id)) });
        this.picker.append(el('label', { class: 'list-group-item d-flex gap-2 align-items-center' }, box, label));
      }
    }
    if (!shown.length) this.picker.append(el('div', { class: 'small text-body-secondary p-2', text: 'Nessun collega trovato.' }));
  }

  async openDm(user) {
    try {
      const r = await api('POST', '/chat/api/create-dm', { json: { other_user_id: user.id } });
      hideModal(this.modal, this.node);
      await this.page.channelAdded(r.channel);
    } catch (err) {
      document.getElementById('new-error').textContent = err.message;
    }
  }

  async submit() {
    if (this.mode !== 'group') return;
    const name = document.getElementById('new-name').value.trim();
    if (name.length < 2) {
      document.getElementById('new-error').textContent = 'Nome troppo corto (minimo 2 caratteri)';
      return;
    }
    try {
      const description = document.getElementById('new-description').value.trim();
      const r = await api('POST', '/chat/api/channels', {
        query: { name, type: 'group', description: description || undefined },
        json: [...this.selected],
      });
      hideModal(this.modal, this.node);
      await this.page.channelAdded(r.channel);
    } catch (err) {
      document.getElementById('new-error').textContent = err.message;
    }
  }
}

// ---- a channel's details ----

export class InfoDialog {
  constructor(page) {
    this.page = page;
    this.node = document.getElementById('info-modal');
    this.modal = Modal().getOrCreateInstance(this.node);
    this.info = null;
    document.getElementById('notif-switch').addEventListener('change', (e) => this.setNotifications(e.target.checked));
    document.getElementById('settings-form').addEventListener('submit', (e) => { e.preventDefault(); this.saveSettings(); });
    document.getElementById('tab-members-btn').addEventListener('shown.bs.tab', () => this.loadMembers());
    document.getElementById('tab-files-btn').addEventListener('shown.bs.tab', () => this.loadFiles());
    const act = (id, fn) => document.getElementById(id).addEventListener('click', fn);
    act('clear-history', () => this.channelAction('clear-history', 'POST',
      'Cancellare tutti i messaggi del canale? Resteranno solo come «[Messaggio eliminato]».', 'Cancella cronologia'));
    act('leave-channel', () => this.channelAction('leave', 'POST', 'Lasciare il canale? Non riceverai più i suoi messaggi.', 'Lascia'));
    act('archive-channel', () => this.channelAction('archive', 'POST', 'Archiviare il canale? Resterà utilizzabile, con il nome marcato.', 'Archivia'));
    act('delete-channel', () => this.channelAction('', 'DELETE',
      'Eliminare definitivamente il canale con tutti i messaggi? L\'operazione non si può annullare.', 'Elimina'));
  }

  get channelId() { return this.page.current; }

  async open() {
    const id = this.channelId;
    if (!id) return;
    try {
      this.info = await api('GET', `/chat/api/channels/${id}/info`);
    } catch (err) {
      this.page.toast(err.message, 'danger');
      return;
    }
    const i = this.info;
    const ch = i.channel;
    const admin = i.user_role === 'admin';
    document.getElementById('info-title').textContent = channelLabel(ch, this.page.dmPeers.get(ch.id));
    const rows = [
      ['Tipo', { public: 'Canale generale', group: 'Gruppo', pratica: 'Pratica', dm: 'Messaggio diretto' }[ch.type] || ch.type],
      ['Descrizione', ch.description || '—'],
      ['Creato da', i.created_by_name],
      ['Creato il', fullTime(ch.created_at)],
      ['Messaggi', String(i.message_count)],
      ['Membri', String(i.member_count)],
      ['Il tuo ruolo', i.user_role === 'admin' ? 'Amministratore del canale' : 'Membro'],
    ];
    const dl = document.getElementById('info-details');
    dl.replaceChildren();
    for (const [k, v] of rows) dl.append(el('dt', { class: 'col-sm-4', text: k }), el('dd', { class: 'col-sm-8', text: v }));
    if (i.pratica) {
      dl.append(el('dt', { class: 'col-sm-4', text: 'Pratica' }),
        el('dd', { class: 'col-sm-8' }, el('a', { href: `/pratiche/${i.pratica.id}/edit`, text: `Pratica n. ${i.pratica.numero}` })));
    }
    document.getElementById('notif-switch').checked = !!i.notifications_enabled;
    document.getElementById('export-json').href = `/chat/api/channels/${id}/export?format=json`;
    document.getElementById('export-txt').href = `/chat/api/channels/${id}/export?format=txt`;
    for (const b of this.node.querySelectorAll('.admin-only')) b.classList.toggle('d-none', !admin);
    document.getElementById('tab-settings-item').classList.toggle('d-none', !admin);
    document.getElementById('set-name').value = ch.name || '';
    document.getElementById('set-description').value = ch.description || '';
    const type = document.getElementById('set-type');
    type.value = ch.type === 'pratica' ? 'pratica' : 'group';
    type.disabled = ch.type === 'dm' || ch.type === 'public';
    window.bootstrap.Tab.getOrCreateInstance(this.node.querySelector('[data-bs-target="#tab-info"]')).show();
    this.modal.show();
  }

  async setNotifications(on) {
    try {
      await api('POST', `/chat/api/channels/${this.channelId}/preferences/notifications`, { query: { enabled: on } });
      this.page.prefs.set(this.channelId, on);
    } catch (err) {
      this.page.toast(err.message, 'danger');
    }
  }

  async saveSettings() {
    const name = document.getElementById('set-name');
    const error = document.getElementById('set-name-error');
    name.classList.remove('is-invalid');
    const query = { name: name.value, description: document.getElementById('set-description').value || ' ' };
    const type = document.getElementById('set-type');
    if (!type.disabled) query.channel_type = type.value;
    try {
      const r = await api('PUT', `/chat/api/channels/${this.channelId}/settings`, { query });
      this.page.channelChanged(r.channel);
      this.page.toast(r.message, 'success');
      hideModal(this.modal, this.node);
    } catch (err) {
      name.classList.add('is-invalid');
      error.textContent = err.message;
    }
  }

  async loadMembers() {
    const list = document.getElementById('members-list');
    list.replaceChildren(el('li', { class: 'list-group-item small text-body-secondary', text: 'Caricamento…' }));
    let r;
    try {
      r = await api('GET', `/chat/api/channels/${this.channelId}/members-detailed`);
    } catch (err) {
      list.replaceChildren(el('li', { class: 'list-group-item text-danger', text: err.message }));
      return;
    }
    list.replaceChildren();
    for (const m of r.members) {
      const on = this.page.online.has(m.utente_id);
      const right = el('div', { class: 'd-flex gap-2 align-items-center ms-auto' });
      if (r.can_manage && !m.is_me) {
        const sel = el('select', { class: 'form-select form-select-sm', 'aria-label': `Ruolo di ${m.nome || m.email}`,
                                   onchange: (e) => this.changeRole(m, e.target.value, e.target) },
          el('option', { value: 'member', text: 'Membro', selected: m.role !== 'admin' }),
          el('option', { value: 'admin', text: 'Amministratore', selected: m.role === 'admin' }));
        right.append(sel, el('button', { type: 'button', class: 'btn btn-sm btn-outline-danger', text: 'Rimuovi',
                                         onclick: () => this.removeMember(m) }));
      } else {
        right.append(el('span', { class: `badge ${m.role === 'admin' ? 'text-bg-primary' : 'text-bg-light border'}`,
                                  text: m.role === 'admin' ? 'Amministratore' : 'Membro' }));
      }
      list.append(el('li', { class: 'list-group-item d-flex flex-wrap gap-2 align-items-center' },
        el('span', { class: `chat-dot${on ? ' is-online' : ''}`, 'aria-label': on ? 'in linea' : 'non in linea' }),
        el('div', { class: 'min-w-0' },
          el('div', { class: 'fw-semibold text-truncate', text: `${m.nome || m.email}${m.is_me ? ' (tu)' : ''}` }),
          el('div', { class: 'small text-body-secondary text-truncate', text: `${m.email || ''} · ${m.message_count} ${m.message_count === 1 ? 'messaggio' : 'messaggi'}` })),
        right));
    }
  }

  async changeRole(m, role, select) {
    try {
      const r = await api('POST', `/chat/api/channels/${this.channelId}/members/${m.id}/role`, { query: { role } });
      this.page.toast(r.message, 'success');
    } catch (err) {
      this.page.toast(err.message, 'danger');
      select.value = m.role;
    }
  }

  async removeMember(m) {
    if (!(await confirmAction(`Rimuovere ${m.nome || m.email} dal canale?`, 'Rimuovi'))) { this.modal.show(); return; }
    try {
      const r = await api('DELETE', `/chat/api/channels/${this.channelId}/members/${m.id}`);
      this.page.toast(r.message, 'success');
    } catch (err) {
      this.page.toast(err.message, 'danger');
    }
    this.modal.show();
    this.loadMembers();
  }

  async loadFiles() {
    const list = document.getElementById('files-list');
    const summary = document.getElementById('files-summary');
    list.replaceChildren();
    try {
      const r = await api('GET', `/chat/api/channels/${this.channelId}/attachments`);
      summary.textContent = r.total_count ? `${r.total_count} file, ${fileSize(r.total_size)} in tutto.` : 'Nessun file nel canale.';
      for (const a of r.attachments) {
        list.append(el('li', { class: 'list-group-item d-flex gap-2 align-items-center' },
          el('a', { href: `/chat/api/attachments/${a.id}/download`, class: 'text-truncate flex-grow-1', download: a.filename, text: a.filename }),
          el('span', { class: 'small text-body-secondary text-nowrap', text: `${fileSize(a.file_size)} · ${a.uploaded_by || ''} · ${fullTime(a.uploaded_at)}` })));
      }
    } catch (err) {
      summary.textContent = err.message;
    }
  }

  async channelAction(path, method, question, okLabel) {
    const id = this.channelId;
    hideModal(this.modal, this.node);
    if (!(await confirmAction(question, okLabel))) return;
    try {
      const r = await api(method, `/chat/api/channels/${id}${path ? `/${path}` : ''}`);
      this.page.toast(r.message || `${r.messages_deleted} messaggi eliminati`, 'success');
      if (path === 'leave') this.page.channelGone(id, null);
      else if (method === 'DELETE') this.page.channelGone(id, null);
      else await this.page.refreshChannels();
    } catch (err) {
      this.page.toast(err.message, 'danger');
    }
  }
}
