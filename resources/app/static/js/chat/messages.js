// The conversation: messages by day, consecutive ones of one author
// grouped, replies, attachments with image previews, reactions, and the
// actions on a message (react, reply, edit and delete one's own).
import { clock, dayLabel, el, fileSize, fullTime, hue, icon, initials, messageNodes } from './util.js';

export const EMOJIS = ['👍', '❤️', '😂', '😮', '😢', '🙏', '✅', '👀'];
const GROUP_GAP_MS = 5 * 60 * 1000;

function sameGroup(a, b) {
  if (!a || a.utente_id !== b.utente_id || dayLabel(a.timestamp) !== dayLabel(b.timestamp)) return false;
  return new Date(b.timestamp) - new Date(a.timestamp) < GROUP_GAP_MS;
}

export class MessageView {
  constructor(container, opts) {
    this.box = container;
    this.opts = opts;
    this.messages = [];
    this.nodes = new Map();
    this.editing = null;
    this.box.addEventListener('click', (e) => {
      // A tap shows a message's actions on touch screens.
      const msg = e.target.closest('.chat-msg');
      if (!msg || e.target.closest('button, a, textarea')) return;
      for (const m of this.box.querySelectorAll('.chat-msg.show-actions')) if (m !== msg) m.classList.remove('show-actions');
      msg.classList.toggle('show-actions');
    });
  }

  nearBottom() {
    return this.box.scrollHeight - this.box.scrollTop - this.box.clientHeight < 80;
  }

  scrollToBottom() {
    this.box.scrollTop = this.box.scrollHeight;
  }

  set(list, emptyText) {
    this.messages = list.slice();
    this.nodes.clear();
    this.editing = null;
    this.emptyText = emptyText;
    this.render();
    this.scrollToBottom();
  }

  // Older messages above: the view stays where the reader was.
  prepend(list) {
    const fromBottom = this.box.scrollHeight - this.box.scrollTop;
    const known = new Set(this.messages.map((m) => m.id));
    this.messages = list.filter((m) => !known.has(m.id)).concat(this.messages);
    this.render();
    this.box.scrollTop = this.box.scrollHeight - fromBottom;
  }

  // Live notices of senders writing at once may arrive out of order: the
  // list stays in id order, as the history pages are.
  append(msg) {
    if (this.messages.some((m) => m.id === msg.id)) return;
    const stick = this.nearBottom() || msg.utente_id === this.opts.meId;
    let at = this.messages.length;
    while (at > 0 && this.messages[at - 1].id > msg.id) at--;
    this.messages.splice(at, 0, msg);
    this.render();
    if (stick) this.scrollToBottom();
    return stick;
  }

  find(id) {
    return this.messages.find((m) => m.id === id);
  }

  update(id, change) {
    const m = this.find(id);
    if (!m) return;
    Object.assign(m, change);
    this.renderInPlace();
  }

  // Renders again, the reader staying where they were.
  renderInPlace() {
    const top = this.box.scrollTop;
    const stick = this.nearBottom();
    this.render();
    if (stick) this.scrollToBottom();
    else this.box.scrollTop = top;
  }

  remove(id) {
    this.messages = this.messages.filter((m) => m.id !== id);
    this.render();
  }

  // The replies quoting a message show its new excerpt (edited, or deleted).
  requote(id, excerpt) {
    if (!excerpt) return;
    let changed = false;
    for (const m of this.messages) {
      if (m.reply_to && m.reply_to.message_id === id) {
        m.reply_to = excerpt;
        changed = true;
      }
    }
    if (changed) this.renderInPlace();
  }

  oldestId() {
    return this.messages.length ? this.messages[0].id : null;
  }

  newest() {
    return this.messages[this.messages.length - 1] || null;
  }

  highlight(id) {
    const node = this.box.querySelector(`.chat-msg[data-id="${id}"]`);
    if (!node) return false;
    node.scrollIntoView({ block: 'center' });
    node.classList.add('is-highlighted');
    setTimeout(() => node.classList.remove('is-highlighted'), 1600);
    return true;
  }

  render() {
    const frag = document.createDocumentFragment();
    const top = this.opts.before && this.opts.before();
    if (top) frag.append(top);
    if (!this.messages.length && this.emptyText)
      frag.append(el('div', { class: 'chat-system text-body-secondary', text: this.emptyText }));
    let prev = null;
    const fresh = new Map();
    for (const m of this.messages) {
      const day = dayLabel(m.timestamp);
      if (!prev || dayLabel(prev.timestamp) !== day) frag.append(el('div', { class: 'chat-day' }, el('span', { text: day })));
      const head = !sameGroup(prev, m);
      const key = JSON.stringify([m.message, m.mentions, m.edited_at, m.attachments, m.reactions, m.reply_to, head, this.editing === m.id]);
      let entry = this.nodes.get(m.id);
      if (!entry || entry.key !== key) entry = { key, node: this.messageNode(m, head) };
      fresh.set(m.id, entry);
      frag.append(entry.node);
      prev = m;
    }
    this.nodes = fresh;
    this.box.replaceChildren(frag);
  }

  messageNode(m, head) {
    const mine = m.utente_id === this.opts.meId;
    const bubble = el('div', { class: 'chat-bubble' });
    if (head) {
      bubble.append(el('div', { class: 'chat-meta' },
        el('span', { class: 'chat-author', text: mine ? 'Tu' : m.from_user_name || 'Sconosciuto' }),
        el('time', { datetime: m.timestamp, title: fullTime(m.timestamp), text: clock(m.timestamp) })));
    }
    if (m.reply_to) {
      bubble.append(el('button', { type: 'button', class: 'chat-quote', onclick: () => this.highlight(m.reply_to.message_id) },
        el('strong', { text: m.reply_to.from_user_name || 'Sconosciuto' }), ' ', m.reply_to.message));
    }
    if (this.editing === m.id) bubble.append(this.editor(m));
    else {
      const text = el('div', { class: 'chat-text' }, messageNodes(m.message, this.opts.mentionedNames(m)));
      if (m.edited_at) text.append(el('span', { class: 'chat-edited', title: fullTime(m.edited_at), text: ' (modificato)' }));
      bubble.append(text);
    }
    if (m.attachments && m.attachments.length) bubble.append(this.attachments(m.attachments));
    if (m.reactions && m.reactions.length) bubble.append(this.reactions(m));
    if (!head) bubble.title = fullTime(m.timestamp);
    const avatar = head && !mine
      ? el('span', { class: 'chat-avatar', style: `--h:${hue(m.utente_id)}`, 'aria-hidden': 'true', text: initials(m.from_user_name) })
      : el('span', { class: 'chat-avatar-space' });
    return el('div', { class: `chat-msg${mine ? ' mine' : ''}${head ? ' head' : ''}`, dataset: { id: m.id } },
      mine ? null : avatar, bubble, this.actions(m, mine));
  }

  attachments(list) {
    const box = el('div', { class: 'chat-files' });
    for (const a of list) {
      if (a.is_image) {
        box.append(el('a', { class: 'chat-image', href: a.download_url, target: '_blank', rel: 'noopener', title: a.filename },
          el('img', { src: a.download_url, alt: a.filename, loading: 'lazy' })));
      } else {
        box.append(el('a', { class: 'chat-file', href: a.download_url, download: a.filename },
          icon('file'),
          el('span', { class: 'chat-file-name text-truncate', text: a.filename }),
          el('span', { class: 'chat-file-size', text: fileSize(a.file_size) })));
      }
    }
    return box;
  }

  reactions(m) {
    const box = el('div', { class: 'chat-reactions' });
    for (const g of m.reactions) {
      const mine = (g.user_ids || []).includes(this.opts.meId);
      box.append(el('button', {
        type: 'button',
        class: `chat-reaction${mine ? ' mine' : ''}`,
        title: (g.users || []).join(', '),
        'aria-pressed': mine ? 'true' : 'false',
        onclick: () => this.opts.onReact(m, g.emoji),
      }, `${g.emoji} ${g.count}`));
    }
    return box;
  }

  actions(m, mine) {
    const bar = el('div', { class: 'chat-actions', role: 'toolbar', 'aria-label': 'Azioni sul messaggio' });
    const picker = el('div', { class: 'chat-emoji-picker' });
    for (const e of EMOJIS) {
      picker.append(el('button', { type: 'button', class: 'chat-emoji', 'aria-label': `Reagisci con ${e}`,
                                   onclick: () => { picker.classList.remove('open'); this.opts.onReact(m, e); } }, e));
    }
    bar.append(
      el('button', { type: 'button', class: 'chat-act', title: 'Reagisci', 'aria-label': 'Reagisci',
                     onclick: () => picker.classList.toggle('open') }, icon('smile')),
      el('button', { type: 'button', class: 'chat-act', title: 'Rispondi', 'aria-label': 'Rispondi',
                     onclick: () => this.opts.onReply(m) }, icon('reply')));
    if (mine) {
      bar.append(
        el('button', { type: 'button', class: 'chat-act', title: 'Modifica', 'aria-label': 'Modifica',
                       onclick: () => { this.editing = m.id; this.render(); } }, icon('edit')),
        el('button', { type: 'button', class: 'chat-act', title: 'Elimina', 'aria-label': 'Elimina',
                       onclick: () => this.opts.onDelete(m) }, icon('trash')));
    }
    bar.append(picker);
    return bar;
  }

  editor(m) {
    const area = el('textarea', { class: 'form-control form-control-sm', rows: 2, maxlength: 10000, 'aria-label': 'Modifica il messaggio' });
    area.value = m.message;
    const done = () => { this.editing = null; this.render(); };
    const save = () => {
      const text = area.value.trim();
      if (text && text !== m.message) this.opts.onEdit(m, text);
      done();
    };
    area.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); save(); }
      if (e.key === 'Escape') done();
    });
    setTimeout(() => { area.focus(); area.setSelectionRange(area.value.length, area.value.length); });
    return el('div', { class: 'chat-editor' }, area,
      el('div', { class: 'd-flex gap-2 mt-1' },
        el('button', { type: 'button', class: 'btn btn-sm btn-primary', onclick: save }, 'Salva'),
        el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', onclick: done }, 'Annulla')));
  }
}
