// The web viewer's transport: this page signs in to the signaling server it came from (the
// same origin's WebSocket) as a device of its own, with the key webid.js keeps, connects to a
// host by its ID, and relays the session's signals itself. What the application does for its
// window outside the page, the browser does here: the clipboard (webclip.js) and saving
// received files (websave.js). The host's payloads travel only inside the "data" of a
// "signal" message for this session, and reach the page only as such; nothing the host sends
// is read as a message of the server.

import { $ } from './common.js';
import { checkHost, deviceKey, formatID, normalizeID, saveID, savedID, trustHost } from './webid.js';
import { webClipboard } from './webclip.js';
import { webSaver } from './websave.js';

const PLATFORM = 'web';
const APP_VERSION = 'web viewer';
// Reconnecting to the server before a session: first after this, doubling up to the cap.
const RETRY_MS = 1000;
const RETRY_CAP_MS = 15000;

const REJECTED = {
  busy: 'The remote computer is busy. Try again in a moment.',
  denied: 'The remote computer declined the connection.',
  offline: 'No computer with this ID is online.',
  rate_limited: 'Too many connection attempts. Wait a moment and try again.',
  bad_request: 'That is not a valid ID.',
};

const SIGNIN = {
  auth_failed: 'The server did not accept this browser.',
  version_mismatch: 'The server speaks another version.',
  banned: 'The server has blocked this browser.',
  replaced: 'This browser signed in again from another tab.',
};

function wsURL() {
  const u = new URL('/ws', window.location.href);
  u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';
  return u.toString();
}

export function webTransport() {
  let page = null;
  let ws = null;
  let key = null;
  let myID = '';
  let signedIn = false;
  let stage = 'start'; // start, connecting, session, over
  let reqN = 0;
  let waitingReq = '';
  let session = '';
  let peer = '';
  let peerKey = '';
  let retryMs = RETRY_MS;
  let stopped = false; // a refusal that another try would only repeat

  const saver = webSaver();
  const clip = webClipboard((data) => page && page.receive({ kind: 'clip', data }));

  function out(m) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(m));
  }

  function status(text, error) {
    $('ws-error').textContent = error ? text : '';
    $('ws-self').textContent = error ? $('ws-self').textContent : text;
  }

  function canConnect() {
    $('ws-connect').disabled = !(signedIn && stage === 'start');
    $('ws-target').disabled = stage !== 'start';
  }

  function showStart() {
    $('web-start').hidden = false;
    canConnect();
    if (!$('ws-target').value) $('ws-target').focus();
  }

  function signIn() {
    if (stopped) return;
    signedIn = false;
    canConnect();
    const sock = new WebSocket(wsURL());
    ws = sock;
    let step = 'hello';
    sock.onopen = () => out({ type: 'hello', pubkey: key.publicKey, version: 1, platform: PLATFORM, app_version: APP_VERSION });
    sock.onmessage = async (ev) => {
      if (ws !== sock) return;
      let m;
      try {
        m = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (!m || typeof m !== 'object' || typeof m.type !== 'string') return;
      if (step !== 'done') {
        if (m.type === 'error') {
          stopped = m.code in SIGNIN;
          status(SIGNIN[m.code] || 'The server refused the sign-in: ' + (m.reason || m.code || 'unknown reason') + '.', true);
          sock.close();
          return;
        }
        if (step === 'hello' && m.type === 'challenge' && typeof m.nonce === 'string' && m.nonce) {
          step = 'auth';
          out({ type: 'auth', signature: await key.sign('corvane-auth-v1:' + m.nonce) });
          return;
        }
        if (step === 'auth' && m.type === 'welcome' && typeof m.id === 'string' && m.id) {
          step = 'done';
          signedIn = true;
          retryMs = RETRY_MS;
          myID = m.id;
          saveID(myID).catch(() => {});
          $('ws-self').textContent = formatID(myID);
          $('ws-error').textContent = '';
          canConnect();
          return;
        }
        status('The server answered the sign-in unexpectedly.', true);
        sock.close();
        return;
      }
      onServer(m);
    };
    sock.onclose = () => {
      if (ws !== sock) return;
      ws = null;
      signedIn = false;
      if (stage === 'session') {
        // The connection to the host may stand without the server; a new one could not be made.
        page.receive({ kind: 'signaling', state: 'lost' });
        stage = 'over';
        return;
      }
      if (stage === 'over') return;
      if (stage === 'connecting') {
        stage = 'start';
        waitingReq = '';
      }
      canConnect();
      if (stopped) return;
      if (step !== 'hello' || !$('ws-error').textContent) status('Lost the connection to the server; trying again…', true);
      setTimeout(signIn, retryMs);
      retryMs = Math.min(RETRY_CAP_MS, retryMs * 2);
    };
  }

  function onServer(m) {
    switch (m.type) {
      case 'accepted':
        if (m.req_id !== waitingReq || stage !== 'connecting') {
          if (m.session) out({ type: 'close', session: m.session });
          return;
        }
        waitingReq = '';
        startSession(m);
        return;
      case 'rejected':
        if (m.req_id !== waitingReq) return;
        waitingReq = '';
        stage = 'start';
        status(REJECTED[m.code] || (m.reason ? 'The connection was refused: ' + m.reason + '.' : 'The connection was refused.'), true);
        canConnect();
        return;
      case 'signal':
        if (stage === 'session' && m.session === session && m.data && typeof m.data === 'object') {
          page.receive({ kind: 'signal', data: m.data });
        }
        return;
      case 'closed':
        if (m.session !== session || stage !== 'session') return;
        stage = 'over';
        page.receive({ kind: 'ended', reason: (m.code ? m.code + ': ' : '') + (m.reason || '') });
        return;
      case 'incoming':
        // This browser only views; a server that asks anyway is told so.
        if (m.session) out({ type: 'respond', session: m.session, reason: 'busy' });
        return;
      case 'error':
        if (m.code === 'banned' || m.code === 'kicked' || m.code === 'replaced') {
          if (m.code !== 'kicked') stopped = true;
          if (stage !== 'session') status(SIGNIN[m.code] || 'The server dropped this browser.', true);
          if (ws) ws.close();
        }
        return;
      default:
        return;
    }
  }

  async function startSession(m) {
    stage = 'session';
    session = String(m.session || '');
    peer = String(m.peer || '');
    peerKey = typeof m.peer_pubkey === 'string' ? m.peer_pubkey : '';
    let hostKey;
    try {
      hostKey = await checkHost(peer, peerKey);
    } catch (e) {
      hostKey = { state: 'new' };
    }
    $('web-start').hidden = true;
    page.receive({
      kind: 'init',
      session,
      peer: formatID(peer),
      peerKey,
      hostKey,
      iceServers: Array.isArray(m.ice_servers) ? m.ice_servers : [],
      relay: false,
      home: '/',
      clipboard: true,
    });
  }

  function connect() {
    if (!signedIn || stage !== 'start') return;
    const { id, ok } = normalizeID($('ws-target').value);
    if (!ok) {
      status('Enter the nine digits of the remote computer\'s ID.', true);
      return;
    }
    if (id === myID) {
      status('That is this browser\'s own ID.', true);
      return;
    }
    stage = 'connecting';
    waitingReq = 'r' + ++reqN;
    $('ws-error').textContent = '';
    $('ws-self').textContent = formatID(myID) + ' · connecting to ' + formatID(id) + '…';
    canConnect();
    out({ type: 'connect', req_id: waitingReq, target: id });
  }

  return {
    filesToClipboard: false,
    async start(p) {
      page = p;
      $('overlay-back').textContent = 'Connect again';
      $('back').title = 'Connect to another computer';
      $('ws-form').addEventListener('submit', (ev) => {
        ev.preventDefault();
        connect();
      });
      const wanted = new URLSearchParams(window.location.hash.slice(1)).get('id');
      if (wanted) $('ws-target').value = wanted;
      showStart();
      if (!window.isSecureContext || !crypto.subtle) {
        status('This page needs a secure connection (https).', true);
        return;
      }
      try {
        key = await deviceKey();
        const id = await savedID();
        $('ws-self').textContent = id ? formatID(id) + ' · signing in…' : 'signing in…';
      } catch (e) {
        status('This browser cannot keep a device key here (' + ((e && e.message) || 'no storage') + ').', true);
        return;
      }
      signIn();
    },
    send(msg) {
      switch (msg.kind) {
        case 'offer':
        case 'candidate':
          if (stage === 'session') out({ type: 'signal', session, data: msg });
          break;
        case 'bye':
          if (stage === 'session') out({ type: 'close', session });
          stage = 'over';
          break;
        case 'trust-key':
          if (msg.key === peerKey) trustHost(peer, peerKey, msg.replaces || '').catch(() => {});
          break;
        case 'clip-open':
          clip.open();
          break;
        case 'clip':
          if (typeof msg.data === 'string') clip.fromHost(msg.data);
          break;
        case 'clip-forget':
          clip.forget();
          break;
        default:
          break;
      }
    },
    save: saver,
    pasteKey: (ev, down, next) => clip.pasteKey(ev, down, next),
  };
}
