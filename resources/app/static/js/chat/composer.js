// The composer: Enter sends (Shift+Enter for a new line), a reply to one
// message, @-mention completion from the channel's members, the typing
// signal, and files chosen to go with the next message.
import { fileProblem } from './api.js';
import { el, fileSize } from './util.js';

const TYPING_IDLE_MS = 4000;
const TYPING_REPEAT_MS = 3000;

export class Composer {
  constructor(opts) {
    this.o = opts;
    this.input = document.getElementById('message-input');
    this.form = document.getElementById('composer');
    this.fileInput = document.getElementById('file-input');
    this.uploads = document.getElementById('uploads');
    this.mentionList = document.getElementById('mention-list');
    this.replyTo = null;
    this.files = [];
    this.typingSent = 0;
    this.typingTimer = null;
    this.mention = null;  // {start, items, index}

    this.form.addEventListener('submit', (e) => { e.preventDefault(); this.send(); });
    this.input.addEventListener('keydown', (e) => this.keydown(e));
    this.input.addEventListener('input', () => { this.autosize(); this.typing(); this.updateMentions(); });
    this.input.addEventListener('blur', () => setTimeout(() => this.closeMentions(), 150));
    this.fileInput.addEventListener('change', () => { this.addFiles([...this.fileInput.files]); this.fileInput.value = ''; });
    document.getElementById('reply-cancel').addEventListener('click', () => this.setReply(null));
    this.form.addEventListener('dragover', (e) => { e.preventDefault(); this.form.classList.add('is-drop'); });
    this.form.addEventListener('dragleave', () => this.form.classList.remove('is-drop'));
    this.form.addEventListener('drop', (e) => {
      e.preventDefault();
      this.form.classList.remove('is-drop');
      this.addFiles([...e.dataTransfer.files]);
    });
    this.input.addEventListener('paste', (e) => {
      const files = [...(e.clipboardData?.files || [])];
      if (files.length) { e.preventDefault(); this.addFiles(files); }
    });
  }

  reset() {
    this.stopTyping();
    this.input.value = '';
    this.autosize();
    this.setReply(null);
    this.files = [];
    this.renderFiles();
    this.closeMentions();
  }

  focus() {
    if (window.matchMedia('(pointer: fine)').matches) this.input.focus();
  }

  setEnabled(on) {
    document.getElementById('send-btn').disabled = !on;
    this.input.placeholder = on ? 'Scrivi un messaggio… (@ per menzionare)' : 'Connessione in corso…';
  }

  autosize() {
    this.input.style.height = 'auto';
    this.input.style.height = `${Math.min(this.input.scrollHeight, 160)}px`;
  }

  setReply(msg) {
    this.replyTo = msg;
    const box = document.getElementById('reply-box');
    box.classList.toggle('d-none', !msg);
    if (msg) {
      document.getElementById('reply-name').textContent = msg.from_user_name || 'Sconosciuto';
      document.getElementById('reply-text').textContent = msg.message.slice(0, 100);
      this.input.focus();
    }
  }

  addFiles(list) {
    for (const f of list) {
      const problem = fileProblem(f);
      if (problem) this.o.onError(`${f.name}: ${problem}`);
      else this.files.push(f);
    }
    this.renderFiles();
  }

  renderFiles() {
    for (const n of this.uploads.querySelectorAll('.chat-pending')) n.remove();
    this.files.forEach((f, i) => {
      this.uploads.append(el('div', { class: 'chat-pending chat-upload' },
        el('span', { class: 'text-truncate', text: `📎 ${f.name}` }),
        el('span', { class: 'small text-body-secondary', text: fileSize(f.size) }),
        el('button', { type: 'button', class: 'btn-close btn-sm', 'aria-label': `Togli ${f.name}`,
                       onclick: () => { this.files.splice(i, 1); this.renderFiles(); } })));
    });
  }

  // A progress row for one file on its way; gives back its controls.
  progressRow(file) {
    const bar = el('div', { class: 'progress-bar', role: 'progressbar', style: 'width: 0%', 'aria-valuenow': '0',
                            'aria-valuemin': '0', 'aria-valuemax': '100' });
    const row = el('div', { class: 'chat-upload chat-progress' },
      el('span', { class: 'text-truncate', text: file.name }),
      el('div', { class: 'progress flex-grow-1', 'aria-label': `Caricamento di ${file.name}` }, bar));
    this.uploads.append(row);
    return {
      progress: (f) => {
        const pct = Math.round(f * 100);
        bar.style.width = `${pct}%`;
        bar.setAttribute('aria-valuenow', String(pct));
      },
      done: () => row.remove(),
      fail: (text) => {
        row.classList.add('text-danger');
        row.replaceChildren(el('span', { text: `${file.name}: ${text}` }),
          el('button', { type: 'button', class: 'btn-close btn-sm', 'aria-label': 'Chiudi', onclick: () => row.remove() }));
      },
    };
  }

  send() {
    let text = this.input.value.trim();
    const files = this.files.slice();
    if (!text && !files.length) return;
    // A message carries at least a text: a file alone is named in it.
    if (!text) text = `📎 ${files.map((f) => f.name).join(', ')}`;
    if (!this.o.onSend(text, this.replyTo, files)) return;
    this.reset();
  }

  keydown(e) {
    if (this.mention && this.mention.items.length) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const n = this.mention.items.length;
        this.mention.index = (this.mention.index + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
        this.renderMentions();
        return;
      }
      if (e.key === 'Enter' || e.key === 'Tab') {
        e.preventDefault();
        this.pickMention(this.mention.items[this.mention.index]);
        return;
      }
      if (e.key === 'Escape') { this.closeMentions(); return; }
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      this.send();
    } else if (e.key === 'Escape' && this.replyTo) {
      this.setReply(null);
    } else if (e.key === 'ArrowUp' && !this.input.value) {
      this.o.onEditLast();
    }
  }

  typing() {
    const now = Date.now();
    if (now - this.typingSent > TYPING_REPEAT_MS) {
      this.typingSent = now;
      this.o.onTyping(true);
    }
    clearTimeout(this.typingTimer);
    this.typingTimer = setTimeout(() => this.stopTyping(), TYPING_IDLE_MS);
  }

  stopTyping() {
    clearTimeout(this.typingTimer);
    if (this.typingSent) {
      this.typingSent = 0;
      this.o.onTyping(false);
    }
  }

  // "@" at the start or after a blank, then what has been typed of a name
  // (letters of any kind, accented ones too, as the server reads them).
  async updateMentions() {
    const upto = this.input.value.slice(0, this.input.selectionStart);
    const m = /(^|[^\p{L}\p{M}\p{N}_])@([\p{L}\p{M}]*(?: [\p{L}\p{M}]*)?)$/u.exec(upto);
    if (!m) { this.closeMentions(); return; }
    const start = upto.length - m[2].length - 1;
    const typed = m[2].toLowerCase();
    const members = await this.o.getMembers();
    const items = members
      .filter((u) => u.id !== this.o.meId && u.name && u.name.toLowerCase().startsWith(typed))
      .slice(0, 8);
    if (!items.length) { this.closeMentions(); return; }
    this.mention = { start, items, index: 0 };
    this.renderMentions();
  }

  renderMentions() {
    const list = this.mentionList;
    list.replaceChildren();
    this.mention.items.forEach((u, i) => {
      list.append(el('li', {
        role: 'option',
        class: `chat-mention-option${i === this.mention.index ? ' active' : ''}`,
        'aria-selected': i === this.mention.index ? 'true' : 'false',
        onmousedown: (e) => { e.preventDefault(); this.pickMention(u); },
      }, el('strong', { text: u.name }), u.email ? el('span', { class: 'small text-body-secondary ms-2', text: u.email }) : null));
    });
    list.classList.remove('d-none');
  }

  pickMention(user) {
    const v = this.input.value;
    const caret = this.input.selectionStart;
    // The comma ends the name: a word right after it would be read as a surname.
    const before = `${v.slice(0, this.mention.start)}@${user.name}, `;
    this.input.value = before + v.slice(caret);
    this.input.setSelectionRange(before.length, before.length);
    this.closeMentions();
    this.input.focus();
  }

  closeMentions() {
    this.mention = null;
    this.mentionList.classList.add('d-none');
  }
}
