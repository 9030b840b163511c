// The live connection: JSON frames by type, and a new connection after a
// drop, sooner at first and then every 15 seconds at most.

export class ChatSocket {
  constructor(userId) {
    this.userId = userId;
    this.handlers = new Map();
    this.ws = null;
    this.retry = 0;
    this.timer = null;
    this.everOpened = false;
  }

  on(type, fn) {
    if (!this.handlers.has(type)) this.handlers.set(type, []);
    this.handlers.get(type).push(fn);
  }

  emit(type, data) {
    for (const fn of this.handlers.get(type) || []) {
      try { fn(data); } catch (err) { console.error(err); }
    }
  }

  get open() { return this.ws !== null && this.ws.readyState === WebSocket.OPEN; }

  connect() {
    clearTimeout(this.timer);
    const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new WebSocket(`${scheme}://${window.location.host}/chat/ws/${this.userId}`);
    this.ws = ws;
    this.emit('status', 'connecting');
    ws.onopen = () => {
      const again = this.everOpened;
      this.everOpened = true;
      this.retry = 0;
      this.emit('status', 'open');
      this.emit(again ? 'reopen' : 'first-open');
    };
    ws.onmessage = (e) => {
      let frame;
      try { frame = JSON.parse(e.data); } catch { return; }
      if (frame && typeof frame.type === 'string') this.emit(frame.type, frame);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.emit('status', 'closed');
      const wait = Math.min(15000, 1000 * 2 ** this.retry);
      this.retry = Math.min(this.retry + 1, 4);
      this.timer = setTimeout(() => this.connect(), wait);
    };
  }

  send(frame) {
    if (!this.open) return false;
    this.ws.send(JSON.stringify(frame));
    return true;
  }

  // After the page came back to the foreground: no waiting for the timer.
  nudge() {
    if (!this.ws) this.connect();
  }
}
