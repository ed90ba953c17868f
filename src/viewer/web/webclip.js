// Text on the clipboard in the web viewer, with the browser's own rules: what the person
// pastes into the page (the paste event: the browser hands it over for that one gesture), what
// the async Clipboard API may read when the page gets the focus (where the person allowed it),
// and the host's copied text written with the async API (which wants the page focused; until
// then it waits). Messages are those of the host's clipboard channel.

const PART = 8192; // characters per part: at most 32 KiB as UTF-8
const MAX_TEXT = 4 * 1024 * 1024;
// After the text went out, the paste key follows this much later (another channel).
const KEY_AFTER_MS = 120;
// A paste shortcut without a paste event (nothing to paste) still reaches the host.
const PASTE_WAIT_MS = 400;

export function webClipboard(deliver) {
  let on = false;
  let wired = false;
  let last = null; // the text last sent or received
  let nextID = 1;
  let inID = -1;
  let inParts = [];
  let unwritten = null; // the host's text waiting for the page to be focused
  let held = null; // keys from a paste shortcut on, waiting for its paste event

  function publish(text) {
    if (!on || typeof text !== 'string' || text === last || text.length > MAX_TEXT) return;
    last = text;
    const id = nextID++;
    const n = Math.max(1, Math.ceil(text.length / PART));
    for (let i = 0; i < n; i++) deliver(JSON.stringify({ t: 'clip', id, i, n, d: text.slice(i * PART, (i + 1) * PART) }));
  }

  function write() {
    if (unwritten === null || !navigator.clipboard || !navigator.clipboard.writeText) return;
    const text = unwritten;
    navigator.clipboard.writeText(text).then(
      () => {
        if (unwritten === text) unwritten = null;
      },
      () => {}
    );
  }

  async function pull() {
    if (!on || !navigator.clipboard || !navigator.clipboard.readText) return;
    try {
      // Only where reading is already allowed: a focus must not bring up a prompt.
      const p = await navigator.permissions.query({ name: 'clipboard-read' });
      if (p.state !== 'granted') return;
      publish(await navigator.clipboard.readText());
    } catch (e) {
      // not allowed, or not supported here
    }
  }

  // Hands the held keys on, in their order (and those that come meanwhile after them).
  function releaseKeys() {
    const k = held;
    if (!k || k.releasing) return;
    k.releasing = true;
    clearTimeout(k.timer);
    setTimeout(() => {
      held = null;
      for (const [ev, down] of k.keys) k.next(ev, down);
    }, k.delay);
  }

  function wire() {
    if (wired) return;
    wired = true;
    document.addEventListener('paste', (ev) => {
      const t = ev.target;
      if (t && t.closest && t.closest('input, textarea, [contenteditable]')) return;
      ev.preventDefault();
      const text = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
      if (text) publish(text);
      if (held) held.delay = KEY_AFTER_MS;
      releaseKeys();
    });
    window.addEventListener('focus', () => {
      write();
      pull();
    });
    document.addEventListener('pointerdown', write);
  }

  return {
    open() {
      on = true;
      wire();
      if (document.hasFocus()) pull();
    },
    forget() {
      last = null;
    },
    // A message of the host's clipboard channel, as the page relays it.
    fromHost(data) {
      let m;
      try {
        m = JSON.parse(data);
      } catch (e) {
        return;
      }
      if (!m || m.t !== 'clip' || typeof m.d !== 'string') return;
      const n = Number.isInteger(m.n) && m.n > 0 && m.n <= 129 ? m.n : 1;
      const i = Number.isInteger(m.i) && m.i >= 0 && m.i < n ? m.i : 0;
      if (m.id !== inID) {
        inID = m.id;
        inParts = new Array(n).fill(null);
      }
      inParts[i] = m.d;
      if (inParts.some((p) => p === null)) return;
      const text = inParts.join('');
      inID = -1;
      inParts = [];
      last = text;
      unwritten = text;
      write();
    },
    // Ctrl+V or Cmd+V, and every key after it (the Ctrl let go, say), wait until the paste
    // event has sent the local text; `next` hands one on as it would have gone.
    pasteKey(ev, down, next) {
      if (held) {
        if (down) ev.preventDefault();
        held.keys.push([ev, down]);
        return true;
      }
      if (!on || !down || ev.code !== 'KeyV' || !(ev.ctrlKey || ev.metaKey) || ev.altKey || ev.repeat) return false;
      const t = ev.target;
      if (t && t.closest && t.closest('input, textarea, [contenteditable], #toolbar, #auth, #file-panel, #web-start')) return false;
      // Not prevented: the browser's paste follows.
      held = { keys: [[ev, true]], next, delay: 0, timer: setTimeout(releaseKeys, PASTE_WAIT_MS) };
      return true;
    },
  };
}
