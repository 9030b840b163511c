// The chat page: the channel list, the open conversation and the live
// connection, wired together. After a dropped connection it reconnects by
// itself and reloads what it may have missed.
import { api, postForm, uploadFile } from './api.js';
import { channelLabel, renderChannelList } from './channels.js';
import { Composer } from './composer.js';
import { confirmAction, InfoDialog, NewDialog } from './dialogs.js';
import { MessageView } from './messages.js';
import { ChatSocket } from './socket.js';
import { debounce, el, messageNodes } from './util.js';

const $ = (id) => document.getElementById(id);

class ChatPage {
  constructor(root) {
    this.root = root;
    this.me = { id: Number(root.dataset.userId), name: root.dataset.userName, admin: root.dataset.admin === '1' };
    this.channels = new Map();
    this.dmPeers = new Map();
    this.members = new Map();
    this.online = new Set();
    this.prefs = new Map();
    this.current = null;
    this.hasMore = false;
    this.loadingOlder = false;
    this.typing = new Map();
    this.pending = [];
    this.baseTitle = document.title;

    this.view = new MessageView($('messages'), {
      meId: this.me.id,
      // Only those the server recorded as mentioned are marked.
      mentionedNames: (m) => (this.memberList(this.current) || []).filter((u) => (m.mentions || []).includes(u.id)).map((u) => u.name),
      before: () => this.historyTop(),
      onReply: (m) => this.composer.setReply(m),
      onEdit: (m, text) => this.socket.send({ type: 'edit_message', message_id: m.id, message: text }),
      onDelete: (m) => this.deleteMessage(m),
      onReact: (m, emoji) => this.react(m, emoji),
    });
    this.composer = new Composer({
      meId: this.me.id,
      getMembers: () => this.loadMembers(this.current),
      onSend: (text, reply, files) => this.send(text, reply, files),
      onTyping: (on) => this.current && this.socket.send({ type: 'typing', channel_id: this.current, is_typing: on }),
      onError: (text) => this.toast(text, 'danger'),
      onEditLast: () => this.editLast(),
    });
    this.info = new InfoDialog(this);
    this.newDialog = new NewDialog(this);
    this.socket = new ChatSocket(this.me.id);
    this.wireSocket();
    this.wirePage();
  }

  // ---- start ----

  async start() {
    this.socket.connect();
    await this.refreshChannels();
    const params = new URLSearchParams(window.location.search);
    let target = Number(params.get('channel')) || null;
    const pratica = Number(params.get('pratica_id')) || null;
    if (pratica) {
      const found = [...this.channels.values()].find((c) => c.pratica_id === pratica);
      if (found) target = found.id;
      else this.toast('Non sei membro della chat di questa pratica.', 'warning');
    }
    const wide = window.matchMedia('(min-width: 768px)').matches;
    if (!target && wide) {
      const last = Number(localStorage.getItem('novatrio.chat.last'));
      target = this.channels.has(last) ? last : ([...this.channels.values()].find((c) => c.is_default) || {}).id;
    }
    if (target && this.channels.has(target)) await this.openChannel(target);
  }

  wirePage() {
    $('chat-back').addEventListener('click', () => {
      this.root.classList.remove('show-conversation');
      this.current = null;
      this.renderList();
    });
    $('channel-info-btn').addEventListener('click', () => this.info.open());
    $('new-dm').addEventListener('click', () => this.newDialog.open('dm'));
    $('new-group').addEventListener('click', () => this.newDialog.open('group'));
    $('jump-new').addEventListener('click', () => { this.view.scrollToBottom(); $('jump-new').classList.add('d-none'); });
    $('messages').addEventListener('scroll', () => {
      if ($('messages').scrollTop < 80) this.loadOlder();
      if (this.view.nearBottom()) $('jump-new').classList.add('d-none');
    });
    const search = debounce(() => this.search(), 350);
    $('search-input').addEventListener('input', search);
    $('search-form').addEventListener('submit', (e) => { e.preventDefault(); this.search(); });
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') {
        this.socket.nudge();
        if (this.current) this.markRead(this.current);
      }
    });
  }

  // ---- channels ----

  // One fetch at a time, and one more after the last call: answers that
  // cross on the wire would otherwise let an older list (a DM's unread count
  // before its first message) overwrite a newer one.
  refreshChannels() {
    this.refreshWanted = true;
    if (!this.refreshing) {
      this.refreshing = (async () => {
        try {
          while (this.refreshWanted) {
            this.refreshWanted = false;
            await this.loadChannels();
          }
        } finally {
          this.refreshing = null;
        }
      })();
    }
    return this.refreshing;
  }

  async loadChannels() {
    let r;
    try {
      r = await api('GET', '/chat/api/channels');
    } catch (err) {
      this.toast(err.message, 'danger');
      return;
    }
    this.channels = new Map(r.channels.map((c) => [c.id, c]));
    await Promise.all(r.channels.filter((c) => c.type === 'dm' && !this.dmPeers.has(c.id) && !c.is_admin_view)
      .map((c) => this.loadMembers(c.id).then((list) => {
        const peer = list.find((u) => u.id !== this.me.id);
        if (peer) this.dmPeers.set(c.id, peer);
      }).catch(() => {})));
    if (this.current && !this.channels.has(this.current)) this.channelGone(this.current, 'Il canale non è più disponibile.');
    this.renderList();
    this.renderHeader();
  }

  renderList() {
    renderChannelList($('channel-list'), {
      channels: this.channels, currentId: this.current, dmPeers: this.dmPeers, online: this.online,
      onSelect: (id) => this.openChannel(id),
    });
    let total = 0;
    for (const c of this.channels.values()) if (!c.is_admin_view) total += c.unread_count || 0;
    document.title = total ? `(${total}) ${this.baseTitle}` : this.baseTitle;
  }

  memberList(id) {
    const m = this.members.get(id);
    return m && m.list;
  }

  loadMembers(id) {
    if (!id) return Promise.resolve([]);
    let entry = this.members.get(id);
    if (!entry) {
      entry = { promise: api('GET', `/chat/api/channels/${id}/members`).then((r) => { entry.list = r.members; return r.members; }) };
      entry.promise.catch(() => this.members.delete(id));
      this.members.set(id, entry);
    }
    return entry.promise;
  }

  async channelAdded(channel) {
    await this.refreshChannels();
    if (this.channels.has(channel.id)) await this.openChannel(channel.id);
  }

  channelChanged(shape) {
    const old = this.channels.get(shape.id);
    if (!old) return;
    this.channels.set(shape.id, { ...old, ...shape, unread_count: old.unread_count, last_read_at: old.last_read_at });
    this.renderList();
    this.renderHeader();
  }

  channelGone(id, notice) {
    this.channels.delete(id);
    this.members.delete(id);
    if (this.current === id) {
      this.current = null;
      this.showConversation(false);
      this.root.classList.remove('show-conversation');
    }
    if (notice) this.toast(notice, 'warning');
    this.renderList();
  }

  // ---- the open conversation ----

  showConversation(on) {
    for (const id of ['chat-header', 'messages', 'composer']) $(id).classList.toggle('d-none', !on);
    $('no-channel').classList.toggle('d-none', on);
  }

  renderHeader() {
    const ch = this.channels.get(this.current);
    if (!ch) return;
    const peer = this.dmPeers.get(ch.id);
    $('channel-title').textContent = channelLabel(ch, peer);
    let sub;
    if (ch.type === 'dm') sub = peer && this.online.has(peer.id) ? 'In linea' : 'Non in linea';
    else {
      const on = (this.memberList(ch.id) || []).filter((u) => this.online.has(u.id)).length;
      sub = `${ch.member_count} ${ch.member_count === 1 ? 'membro' : 'membri'}${on ? `, ${on} in linea` : ''}${ch.description ? ` · ${ch.description}` : ''}`;
    }
    $('channel-subtitle').textContent = sub;
    const link = $('channel-pratica');
    link.classList.toggle('d-none', !ch.pratica_id || ch.pratica_numero === null);
    if (ch.pratica_id) {
      link.href = `/pratiche/${ch.pratica_id}/edit`;
      link.textContent = `Pratica n. ${ch.pratica_numero}`;
    }
    $('channel-info-btn').classList.toggle('d-none', !!ch.is_admin_view);
  }

  // Above the first message: older ones loading, or the start of the channel.
  historyTop() {
    const ch = this.channels.get(this.current);
    if (ch && ch.is_admin_view) {
      const join = ch.type === 'dm' ? null
        : el('button', { type: 'button', class: 'btn btn-sm btn-primary mt-2', onclick: () => this.join(ch.id) }, 'Unisciti al canale');
      return el('div', { class: 'chat-system' },
        el('div', { text: ch.type === 'dm' ? 'Conversazione privata tra altri colleghi: non puoi leggerla.'
          : 'Non sei membro di questo canale: unisciti per leggere e scrivere.' }), join);
    }
    if (this.hasMore) return el('div', { class: 'chat-system text-body-secondary', text: this.loadingOlder ? 'Caricamento…' : '' });
    return null;
  }

  async openChannel(id) {
    const ch = this.channels.get(id);
    if (!ch) return;
    this.current = id;
    localStorage.setItem('novatrio.chat.last', String(id));
    const url = new URL(window.location.href);
    url.search = `?channel=${id}`;
    window.history.replaceState(null, '', url);
    this.root.classList.add('show-conversation');
    this.showConversation(true);
    this.typing.clear();
    this.renderTyping();
    this.composer.reset();
    $('composer').classList.toggle('d-none', !!ch.is_admin_view);
    $('jump-new').classList.add('d-none');
    this.renderList();
    this.renderHeader();
    if (ch.is_admin_view) {
      this.hasMore = false;
      this.view.set([], '');
      return;
    }
    this.loadMembers(id).then(() => { this.renderHeader(); this.view.render(); }).catch(() => {});
    if (!this.prefs.has(id))
      api('GET', `/chat/api/channels/${id}/info`).then((i) => this.prefs.set(id, i.notifications_enabled)).catch(() => {});
    await this.loadLatest();
    this.markRead(id);
    this.composer.focus();
  }

  async loadLatest() {
    const id = this.current;
    try {
      const r = await api('GET', `/chat/api/channels/${id}/messages`, { query: { limit: 50 } });
      if (this.current !== id) return;
      this.hasMore = r.has_more;
      this.view.set(r.messages, 'Nessun messaggio: scrivi il primo.');
    } catch (err) {
      this.view.set([], err.message);
    }
  }

  async loadOlder() {
    const id = this.current;
    if (!id || !this.hasMore || this.loadingOlder || !this.view.oldestId()) return;
    this.loadingOlder = true;
    try {
      const r = await api('GET', `/chat/api/channels/${id}/messages`, { query: { limit: 50, before_id: this.view.oldestId() } });
      if (this.current !== id) return;
      this.hasMore = r.has_more;
      this.loadingOlder = false;
      this.view.prepend(r.messages);
    } catch (err) {
      this.toast(err.message, 'danger');
    } finally {
      this.loadingOlder = false;
    }
  }

  markRead(id) {
    const ch = this.channels.get(id);
    if (!ch || ch.is_admin_view || document.visibilityState !== 'visible') return;
    if (ch.unread_count) {
      ch.unread_count = 0;
      this.renderList();
    }
    api('POST', `/chat/api/channels/${id}/read`).catch(() => {});
  }

  async join(id) {
    try {
      await api('POST', `/chat/api/channels/${id}/join`);
      await this.refreshChannels();
      await this.openChannel(id);
    } catch (err) {
      this.toast(err.message, 'danger');
    }
  }

  // ---- writing ----

  send(text, reply, files) {
    if (!this.current) return false;
    const sent = this.socket.send({ type: 'message', channel_id: this.current, message: text,
                                    reply_to_message_id: reply ? reply.id : undefined });
    if (!sent) {
      this.toast('Connessione assente: il messaggio non è stato inviato.', 'danger');
      return false;
    }
    if (files.length) this.pending.push({ channel: this.current, text, files });
    return true;
  }

  // The files of a message go once the server has stored it and named its id.
  attachPending(notice) {
    const i = this.pending.findIndex((p) => p.channel === notice.channel_id && p.text === notice.message);
    if (i < 0) return;
    const [job] = this.pending.splice(i, 1);
    for (const file of job.files) {
      const row = this.composer.progressRow(file);
      uploadFile(file, { message_id: notice.message_id, channel_id: notice.channel_id }, row.progress)
        .then(() => row.done(), (err) => row.fail(err.message));
    }
  }

  async deleteMessage(m) {
    if (await confirmAction('Eliminare questo messaggio?', 'Elimina')) this.socket.send({ type: 'delete_message', message_id: m.id });
  }

  editLast() {
    const mine = [...this.view.messages].reverse().find((m) => m.utente_id === this.me.id);
    if (!mine) return;
    this.view.editing = mine.id;
    this.view.render();
  }

  async react(m, emoji) {
    try {
      const r = await postForm(`/chat/api/messages/${m.id}/react`, { emoji });
      this.view.update(m.id, { reactions: r.reactions });
    } catch (err) {
      this.toast(err.message, 'danger');
    }
  }

  // ---- search ----

  async search() {
    const q = $('search-input').value;
    const box = $('search-results');
    const list = $('channel-list');
    if (q.trim().length < 2) {
      box.classList.add('d-none');
      list.classList.remove('d-none');
      return;
    }
    let r;
    try {
      r = await api('GET', '/chat/api/search', { query: { q, limit: 50 } });
    } catch (err) {
      box.replaceChildren(el('div', { class: 'p-3 small text-danger', text: err.message }));
      box.classList.remove('d-none');
      list.classList.add('d-none');
      return;
    }
    if ($('search-input').value !== q) return;
    box.replaceChildren(el('div', { class: 'chat-group-title d-flex' },
      el('span', { class: 'flex-grow-1', text: r.total ? `${r.total} risultati` : 'Nessun risultato' }),
      el('button', { type: 'button', class: 'btn btn-link btn-sm p-0', onclick: () => { $('search-input').value = ''; this.search(); } }, 'Chiudi')));
    for (const g of r.results) {
      const ch = this.channels.get(g.channel_id);
      box.append(el('div', { class: 'chat-group-title', text: ch ? channelLabel(ch, this.dmPeers.get(ch.id)) : g.channel_name }));
      for (const m of g.messages) {
        box.append(el('button', { type: 'button', class: 'chat-result', onclick: () => this.openResult(g.channel_id, m.id) },
          el('div', { class: 'small fw-semibold', text: `${m.from_user_name || 'Sconosciuto'} · ${m.timestamp.slice(0, 10).split('-').reverse().join('/')}` }),
          el('div', { class: 'small text-truncate' }, messageNodes(m.message))));
      }
    }
    box.classList.remove('d-none');
    list.classList.add('d-none');
  }

  async openResult(channelId, messageId) {
    if (!this.channels.has(channelId)) return;
    if (this.current !== channelId) await this.openChannel(channelId);
    else this.root.classList.add('show-conversation');
    // Older pages come in until the message shows, a few at most.
    for (let i = 0; i < 5 && !this.view.find(messageId) && this.hasMore; i++) await this.loadOlder();
    this.view.highlight(messageId);
  }

  // ---- live notices ----

  wireSocket() {
    const s = this.socket;
    s.on('status', (st) => this.setStatus(st));
    s.on('first-open', () => s.send({ type: 'get_online_users' }));
    s.on('reopen', async () => {
      s.send({ type: 'get_online_users' });
      await this.refreshChannels();
      if (this.current && !this.channels.get(this.current)?.is_admin_view) {
        await this.loadLatest();
        this.markRead(this.current);
      }
    });
    s.on('online_users', (f) => { if (!f.channel_id) { this.online = new Set(f.users.map((u) => u.user_id)); this.presenceChanged(); } });
    s.on('user_joined', (f) => { this.online.add(f.user_id); this.presenceChanged(); });
    s.on('user_left', (f) => { this.online.delete(f.user_id); this.presenceChanged(); });
    s.on('message', (f) => this.onMessage(f));
    s.on('mentioned', (f) => {
      if (this.prefs.get(f.channel_id) === false) return;
      const ch = this.channels.get(f.channel_id);
      this.toast(`${f.from_user_name} ti ha menzionato${ch ? ` in ${channelLabel(ch, this.dmPeers.get(ch.id))}` : ''}: ${f.message}`,
                 'primary', () => this.openChannel(f.channel_id));
    });
    s.on('typing', (f) => this.onTyping(f));
    s.on('message_edited', (f) => {
      this.view.update(f.message_id, { message: f.message, edited_at: f.edited_at });
      this.view.requote(f.message_id, f.reply_excerpt);
    });
    s.on('message_deleted', (f) => {
      if (f.channel_id !== this.current) return;
      this.view.remove(f.message_id);
      this.view.requote(f.message_id, f.reply_excerpt);
    });
    s.on('reaction_updated', (f) => this.view.update(f.message_id, { reactions: f.reactions }));
    s.on('attachment_added', (f) => this.view.update(f.message_id, { attachments: f.all_attachments }));
    s.on('history_cleared', (f) => {
      if (f.channel_id === this.current) {
        this.hasMore = false;
        this.view.set([], `Cronologia cancellata da ${f.cleared_by || 'un amministratore'}.`);
      }
      this.refreshChannels();
    });
    s.on('channel_created', () => this.refreshChannels());
    s.on('channel_updated', (f) => this.channelChanged(f.channel));
    s.on('channel_archived', () => this.refreshChannels());
    s.on('channel_deleted', (f) => this.channelGone(f.channel_id, `Il canale è stato eliminato da ${f.deleted_by || 'un amministratore'}.`));
    s.on('user_joined_channel', (f) => { this.members.delete(f.channel_id); this.refreshChannels(); });
    s.on('user_left_channel', (f) => {
      this.members.delete(f.channel_id);
      if (f.utente_id === this.me.id) this.channelGone(f.channel_id, `${f.removed_by || 'Un amministratore'} ti ha rimosso dal canale.`);
      else this.refreshChannels();
    });
    s.on('error', (f) => this.toast(f.message, 'danger'));
  }

  setStatus(st) {
    const box = $('chat-status');
    box.textContent = st === 'open' ? '' : st === 'connecting' ? 'Connessione…' : 'Disconnesso, nuovo tentativo…';
    box.className = `chat-status${st === 'open' ? '' : ' is-off'}`;
    this.composer.setEnabled(st === 'open');
  }

  presenceChanged() {
    this.renderList();
    this.renderHeader();
  }

  onMessage(f) {
    if (f.from_user_id === this.me.id) this.attachPending(f);
    this.clearTyping(f.from_user_id);
    const ch = this.channels.get(f.channel_id);
    if (!ch) { this.refreshChannels(); return; }
    if (f.channel_id === this.current) {
      const msg = { id: f.message_id, message_id: f.message_id, channel_id: f.channel_id, utente_id: f.from_user_id,
                    from_user_id: f.from_user_id, from_user_name: f.from_user_name, message: f.message,
                    timestamp: f.timestamp, edited_at: null, is_deleted: false, reply_to: f.reply_to,
                    attachments: [], reactions: [], mentions: f.mentions || [] };
      const seen = this.view.append(msg);
      if (!seen) $('jump-new').classList.remove('d-none');
      if (f.from_user_id !== this.me.id) this.markRead(f.channel_id);
      if (document.visibilityState === 'visible') return;
    }
    if (f.from_user_id !== this.me.id && !(f.channel_id === this.current && document.visibilityState === 'visible')) {
      ch.unread_count = (ch.unread_count || 0) + 1;
      this.renderList();
    }
  }

  onTyping(f) {
    if (f.channel_id !== this.current || f.user_id === this.me.id) return;
    this.clearTyping(f.user_id, false);
    if (f.is_typing) this.typing.set(f.user_id, { name: f.user_name, timer: setTimeout(() => this.clearTyping(f.user_id), 6000) });
    this.renderTyping();
  }

  clearTyping(userId, render = true) {
    const t = this.typing.get(userId);
    if (t) clearTimeout(t.timer);
    this.typing.delete(userId);
    if (render) this.renderTyping();
  }

  renderTyping() {
    const names = [...this.typing.values()].map((t) => t.name || 'Qualcuno');
    $('typing').textContent = !names.length ? ''
      : names.length === 1 ? `${names[0]} sta scrivendo…` : `${names.slice(0, -1).join(', ')} e ${names.at(-1)} stanno scrivendo…`;
  }

  toast(text, kind = 'secondary', onClick = null) {
    const body = el('div', { class: 'toast-body', text });
    const node = el('div', { class: `toast align-items-center text-bg-${kind} border-0`, role: 'status', 'aria-live': 'polite' },
      el('div', { class: 'd-flex' }, body,
        el('button', { type: 'button', class: 'btn-close btn-close-white me-2 m-auto', 'data-bs-dismiss': 'toast', 'aria-label': 'Chiudi' })));
    if (onClick) { body.style.cursor = 'pointer'; body.addEventListener('click', onClick); }
    $('toasts').append(node);
    node.addEventListener('hidden.bs.toast', () => node.remove());
    window.bootstrap.Toast.getOrCreateInstance(node, { delay: 5000 }).show();
  }
}

const root = document.getElementById('chat-app');
if (root) {
  const page = new ChatPage(root);
  window.novatrioChat = page;
  page.start();
}
