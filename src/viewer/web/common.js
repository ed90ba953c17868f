// What every part of the viewer page shares: the page state, element helpers, messages to the
// transport, sending on data channels, the save API and the toasts.

export const $ = (id) => document.getElementById(id);
export const isMac = /Mac/i.test(navigator.platform || '');

// ---- Page state ------------------------------------------------------------------------

export const S = {
  transport: null, // the bridge or the web viewer's own (transport.js)
  started: false, // the transport's "init" arrived
  pc: null,
  answered: false, // the host's answer reached the current connection
  earlyCandidates: [], // the host's candidates that came before its answer
  iceServers: [],
  session: '',
  relay: false,
  home: '',
  clipAllowed: false,
  peer: '',
  ended: false,
  signalingLost: false, // the session goes on over its connection alone
  status: 'Connecting…',
  statusLevel: 'wait',
  controlAllowed: false,
  // What the person chose in the Permissions menu; the boxes show it only where the host
  // granted the permission (a view-only session shows them clear, not ticked and greyed).
  wantControl: true,
  wantClip: true,
  remoteOS: '',
  retries: 0,
  perf: null,
  caps: null,
  monitors: [],
  currentMonitor: null,
  viewMode: 'shrink',
  kbdMode: 'map',
  actionId: 1,
  curtainWhy: '', // why the host does not offer the curtain ("settings", "display")
  dc: {},
  hello: null,
  peerKey: '', // the device key signaling or the LAN greeting named for the host
  hostKey: { state: 'new' }, // how that key compares with the remembered one (from the bridge)
  hostKeyFP: '',
  keyAccepted: false, // the person accepted a key that differs from the remembered one
  resuming: false,
  clipReady: false,
  hostTakesFiles: false,
  hostTakesImages: false,
  stats: null,
  lastSample: null,
  statsTimer: 0,
  // The path to the host: the host beats on "session" while it stands, so silence means the
  // path is gone whatever the screen does.
  beating: false, // a beat arrived on some connection of this session
  lastRx: 0, // when anything last arrived from the host (performance.now())
  framesSeen: 0,
  lostAt: 0, // when the path was found lost (0 = it stands)
  lastAttempt: 0, // when the last new connection was started while lost
  reconnectLimitMs: 60000,
  pathTimer: 0,
};

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The page's messages to its transport (the bridge, or the web viewer's signaling).
export function toBridge(msg) {
  if (S.transport) S.transport.send(msg);
}

export function sendOn(label, obj) {
  const dc = S.dc[label];
  if (!dc || dc.readyState !== 'open') return false;
  dc.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  return true;
}

// ---- Save API --------------------------------------------------------------------------

export async function saveCall(op, opts = {}) {
  const res = await S.transport.save(op, opts);
  if (!res.ok) {
    let text = '';
    try {
      text = (await res.text()).trim();
    } catch (e) {
      text = '';
    }
    throw new Error(text || res.statusText || 'Request failed (' + res.status + ')');
  }
  return res;
}

export async function saveJSON(op, opts) {
  const res = await saveCall(op, opts);
  return res.json();
}

export function showFile(path) {
  saveCall('show', { query: { path } }).catch((e) => toast(e.message, { error: true }));
}

// ---- Toasts ----------------------------------------------------------------------------

// toast shows one message at a time; the handle lets long operations update it.
export function toast(text, { error = false, action = null, progress = null, sticky = false } = {}) {
  const box = $('toasts');
  const t = el('div', 'toast' + (error ? ' error' : ''));
  const line = el('span', 'toast-text', text);
  t.append(line);
  if (action) {
    const b = el('button', 'toast-action', action.label);
    b.type = 'button';
    b.addEventListener('click', () => {
      action.fn();
      t.remove();
    });
    t.append(b);
  }
  let bar = null;
  if (progress !== null) {
    const track = el('div', 'toast-progress');
    bar = el('div', 'toast-bar');
    bar.style.width = Math.max(0, Math.min(100, progress)) + '%';
    track.append(bar);
    t.append(track);
  }
  box.replaceChildren(t);
  let timer = 0;
  const arm = (ms) => {
    clearTimeout(timer);
    timer = setTimeout(() => t.remove(), ms);
  };
  if (!sticky) arm(error ? 7000 : 4000);
  return {
    set(text2, pct) {
      line.textContent = text2;
      if (bar && pct !== undefined) bar.style.width = Math.max(0, Math.min(100, pct)) + '%';
      if (!t.isConnected) box.replaceChildren(t);
    },
    done(ms) {
      arm(ms);
    },
  };
}

// ---- Overlay over the picture ----------------------------------------------------------

export function showOverlay(text, spinner) {
  $('overlay').hidden = false;
  $('overlay-text').textContent = text;
  $('overlay-spinner').hidden = !spinner;
  $('overlay-back').hidden = true;
}

export function videoPlaying() {
  const v = $('video');
  return !!v.srcObject && !v.paused && v.readyState >= 2;
}

export function hideOverlay() {
  $('overlay').hidden = true;
}
