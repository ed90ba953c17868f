// Corvane viewer page. The application process only relays signaling (and clipboard and save
// traffic) over the bridge socket; the WebRTC connection to the host, its data channels and the
// user interface of the session all live here.
'use strict';

// ---- Authentication proofs (pure, also used by the tests) ---------------------------------

const CorvaneAuth = (() => {
  const enc = new TextEncoder();

  function b64encode(bytes) {
    let s = '';
    const b = new Uint8Array(bytes);
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function b64decode(text) {
    const s = atob(text || '');
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // The DTLS fingerprint as both sides write it into the transcript: algorithm in lower case,
  // hexadecimal in upper case, colons kept.
  function fingerprintFromSDP(sdp) {
    const m = /^a=fingerprint:(\S+) ([0-9A-Fa-f:]+)\s*$/m.exec(String(sdp || '').replace(/\r\n/g, '\n'));
    if (!m) throw new Error('no DTLS fingerprint in SDP');
    return m[1].toLowerCase() + ' ' + m[2].toUpperCase();
  }

  function transcript(session, hostNonce, viewerNonce, viewerFP, hostFP) {
    return enc.encode(['corvane-auth-v1', session, hostNonce, viewerNonce, viewerFP, hostFP].join('\n'));
  }

  async function passwordKey(password, saltBytes, iter) {
    const base = await crypto.subtle.importKey('raw', enc.encode(password), 'PBKDF2', false, ['deriveBits']);
    const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: saltBytes, iterations: iter }, base, 256);
    return new Uint8Array(bits);
  }

  async function mac(keyBytes, data) {
    const key = await crypto.subtle.importKey('raw', keyBytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return new Uint8Array(await crypto.subtle.sign('HMAC', key, data));
  }

  // proof returns the Base64 HMAC over the transcript of this connection.
  async function proof(keyBytes, b) {
    return b64encode(await mac(keyBytes, transcript(b.session, b.hostNonce, b.viewerNonce, b.viewerFP, b.hostFP)));
  }

  function nonce() {
    return b64encode(crypto.getRandomValues(new Uint8Array(32)));
  }

  return { b64encode, b64decode, fingerprintFromSDP, transcript, passwordKey, mac, proof, nonce };
})();
window.CorvaneAuth = CorvaneAuth;

(function () {
  const $ = (id) => document.getElementById(id);

  const RETRIES = 3;
  const MIN_SALT = 16;
  const MIN_ITER = 100000;
  const MAX_ITER = 5000000;
  const isMac = /Mac/i.test(navigator.platform || '');

  // ---- Page state ------------------------------------------------------------------------

  const S = {
    ws: null,
    pc: null,
    iceServers: [],
    session: '',
    relay: false,
    home: '',
    clipAllowed: false,
    peer: '',
    ended: false,
    status: 'Connecting…',
    statusLevel: 'wait',
    controlAllowed: false,
    remoteOS: '',
    retries: 0,
    perf: null,
    caps: null,
    monitors: [],
    currentMonitor: null,
    viewMode: 'shrink',
    kbdMode: 'map',
    actionId: 1,
    dc: {},
    hello: null,
    resuming: false,
    clipReady: false,
    hostTakesFiles: false,
    stats: null,
    lastSample: null,
    statsTimer: 0,
  };

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- Bridge ----------------------------------------------------------------------------

  function bridgeURL() {
    const u = new URL('ws', window.location.href);
    u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';
    u.search = '';
    u.hash = '';
    return u.toString();
  }

  function toBridge(msg) {
    if (S.ws && S.ws.readyState === WebSocket.OPEN) S.ws.send(JSON.stringify(msg));
  }

  function openBridge() {
    const ws = new WebSocket(bridgeURL());
    S.ws = ws;
    ws.onmessage = (ev) => {
      let m;
      try {
        m = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (!m || typeof m !== 'object') return;
      switch (m.kind) {
        case 'init':
          onInit(m);
          break;
        case 'answer':
          if (S.pc) S.pc.setRemoteDescription({ type: 'answer', sdp: m.sdp }).catch((e) => console.warn('answer', e));
          break;
        case 'candidate':
          if (S.pc && m.candidate) S.pc.addIceCandidate(m.candidate).catch((e) => console.warn('candidate', e));
          break;
        case 'ended':
          endView(m.reason || 'Session ended');
          break;
        case 'clip':
          onBridgeClip(typeof m.data === 'string' ? m.data : '');
          break;
        default:
          break;
      }
    };
    ws.onclose = () => {
      if (S.ended) return;
      finish('Lost connection to the Corvane app', 'Disconnected');
    };
  }

  function onInit(m) {
    S.session = m.session || '';
    S.relay = !!m.relay;
    S.home = m.home || '';
    S.clipAllowed = !!m.clipboard;
    S.peer = m.peer || '';
    // An entry without URLs (written as null) would make the peer connection refuse the list.
    S.iceServers = (Array.isArray(m.iceServers) ? m.iceServers : []).filter(
      (s) => s && (typeof s.urls === 'string' || (Array.isArray(s.urls) && s.urls.length > 0))
    );
    $('back').hidden = !S.home;
    $('peer').textContent = S.peer;
    $('auth-peer').textContent = S.peer;
    document.title = 'Corvane — ' + S.peer;
    startPeer();
  }

  // ---- Status and overlay ----------------------------------------------------------------

  function setStatus(text, level) {
    S.status = text;
    S.statusLevel = level;
    renderSignal();
  }

  function showOverlay(text, spinner) {
    $('overlay').hidden = false;
    $('overlay-text').textContent = text;
    $('overlay-spinner').hidden = !spinner;
    $('overlay-back').hidden = true;
  }

  function videoPlaying() {
    const v = $('video');
    return !!v.srcObject && !v.paused && v.readyState >= 2;
  }

  function hideOverlay() {
    $('overlay').hidden = true;
  }

  function finalOverlay(text) {
    showOverlay(text, false);
    $('overlay-back').hidden = !S.home;
  }

  function finish(text, status) {
    S.ended = true;
    setStatus(status, 'bad');
    $('auth').hidden = true;
    finalOverlay(text);
    closePeer();
    const v = $('video');
    v.srcObject = null;
    closeFilePanel();
  }

  function endView(reason) {
    if (S.ended) return;
    finish(reason, 'Ended');
  }

  function goHome() {
    // Leaving closes the bridge socket; that is not a lost connection to report.
    S.ended = true;
    window.location.href = S.home;
  }

  // ---- Peer connection -------------------------------------------------------------------

  function closePeer() {
    clearInterval(S.statsTimer);
    S.statsTimer = 0;
    const pc = S.pc;
    S.pc = null;
    if (pc) {
      pc.onconnectionstatechange = null;
      pc.ontrack = null;
      pc.onicecandidate = null;
      try {
        pc.close();
      } catch (e) {
        // already closed
      }
    }
    for (const k of Object.keys(S.dc)) onChannelGone(k);
    S.dc = {};
  }

  function startPeer() {
    if (S.ended) return;
    closePeer();
    const pc = new RTCPeerConnection({
      iceServers: S.iceServers,
      iceTransportPolicy: S.relay ? 'relay' : 'all',
    });
    S.pc = pc;
    S.hello = null;
    S.resuming = false;
    S.lastSample = null;
    S.stats = null;
    pc.addTransceiver('video', { direction: 'recvonly' });
    for (const label of ['auth', 'input', 'clipboard', 'files', 'session']) {
      const dc = pc.createDataChannel(label, { ordered: true });
      S.dc[label] = dc;
      wireChannel(label, dc);
    }
    pc.ontrack = (ev) => {
      const r = ev.receiver;
      try {
        if ('jitterBufferTarget' in r) r.jitterBufferTarget = 0;
        if ('playoutDelayHint' in r) r.playoutDelayHint = 0;
      } catch (e) {
        // not supported by this browser
      }
      const v = $('video');
      v.srcObject = ev.streams && ev.streams[0] ? ev.streams[0] : new MediaStream([ev.track]);
      v.play().catch(() => {});
    };
    pc.onicecandidate = (ev) => {
      if (ev.candidate) toBridge({ kind: 'candidate', candidate: ev.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      if (S.pc !== pc) return;
      switch (pc.connectionState) {
        case 'connected':
          setStatus('Connected', 'ok');
          if (!S.statsTimer) S.statsTimer = setInterval(sampleStats, 1000);
          break;
        case 'new':
        case 'connecting':
          setStatus('Connecting…', 'wait');
          break;
        case 'disconnected':
          setStatus('Reconnecting…', 'warn');
          showOverlay('Network interrupted, reconnecting…', true);
          break;
        case 'failed':
          setStatus('Failed', 'bad');
          retry();
          break;
        default:
          break;
      }
    };
    setStatus('Connecting…', 'wait');
    pc.createOffer()
      .then((offer) => pc.setLocalDescription(offer))
      .then(() => {
        if (S.pc === pc) toBridge({ kind: 'offer', sdp: pc.localDescription.sdp });
      })
      .catch((e) => {
        console.warn('offer', e);
        if (S.pc === pc) retry();
      });
  }

  function retry() {
    if (S.ended) return;
    if (S.retries >= RETRIES) {
      closePeer();
      finalOverlay('Could not establish a connection');
      return;
    }
    S.retries++;
    showOverlay('Connection failed, retrying (' + S.retries + '/3)…', true);
    setTimeout(() => {
      if (!S.ended) startPeer();
    }, 1000);
  }

  // ---- Data channels ---------------------------------------------------------------------

  function wireChannel(label, dc) {
    if (label === 'files') {
      dc.binaryType = 'arraybuffer';
      dc.bufferedAmountLowThreshold = Files.LOW_WATER;
    }
    dc.onmessage = (ev) => {
      if (S.dc[label] !== dc) return;
      if (label === 'files') {
        Files.onMessage(ev.data);
        return;
      }
      if (typeof ev.data !== 'string') return;
      if (label === 'clipboard') {
        onHostClip(ev.data);
        return;
      }
      let m;
      try {
        m = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (!m || typeof m !== 'object') return;
      if (label === 'auth') onAuth(m);
      else if (label === 'input') onInput(m);
      else if (label === 'session') onSession(m);
    };
    dc.onclose = () => {
      if (S.dc[label] === dc) onChannelGone(label);
    };
  }

  function sendOn(label, obj) {
    const dc = S.dc[label];
    if (!dc || dc.readyState !== 'open') return false;
    dc.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
    return true;
  }

  function onChannelGone(label) {
    if (label === 'input') {
      S.controlAllowed = false;
      renderControl();
    } else if (label === 'session') {
      S.caps = null;
      S.monitors = [];
      S.currentMonitor = null;
      renderCaps();
      renderMonitors();
    } else if (label === 'clipboard') {
      S.clipReady = false;
      renderClip();
    } else if (label === 'files') {
      Files.onClose();
    }
  }

  // ---- Authentication --------------------------------------------------------------------

  function grantKey() {
    return 'corvane-grant-' + S.session;
  }

  function binding(viewerNonce) {
    return {
      session: S.session,
      hostNonce: S.hello.nonce || '',
      viewerNonce,
      viewerFP: CorvaneAuth.fingerprintFromSDP(S.pc.localDescription && S.pc.localDescription.sdp),
      hostFP: CorvaneAuth.fingerprintFromSDP(S.pc.remoteDescription && S.pc.remoteDescription.sdp),
    };
  }

  function methods() {
    return (S.hello && Array.isArray(S.hello.methods) && S.hello.methods) || [];
  }

  async function onAuth(m) {
    switch (m.t) {
      case 'hello': {
        S.hello = m;
        let token = null;
        try {
          token = window.sessionStorage.getItem(grantKey());
        } catch (e) {
          token = null;
        }
        if (token) {
          S.resuming = true;
          try {
            const n = CorvaneAuth.nonce();
            const p = await CorvaneAuth.proof(CorvaneAuth.b64decode(token), binding(n));
            sendOn('auth', { t: 'resume', nonce: n, proof: p });
          } catch (e) {
            S.resuming = false;
            forgetGrant();
            showAuth();
            authError(e.message);
          }
        } else {
          showAuth();
        }
        break;
      }
      case 'waiting':
        setAuthBusy(true);
        $('auth-hint').textContent = 'Waiting for the remote user to accept…';
        break;
      case 'ok':
        if (m.token) {
          try {
            window.sessionStorage.setItem(grantKey(), m.token);
          } catch (e) {
            // Without storage a reload simply asks again.
          }
        }
        S.resuming = false;
        $('auth').hidden = true;
        if (videoPlaying()) hideOverlay();
        else showOverlay('Starting video…', true);
        break;
      case 'fail':
        onAuthFail(m);
        break;
      default:
        break;
    }
  }

  function forgetGrant() {
    try {
      window.sessionStorage.removeItem(grantKey());
    } catch (e) {
      // nothing stored
    }
  }

  function onAuthFail(m) {
    if (S.resuming) {
      S.resuming = false;
      forgetGrant();
      showAuth();
      return;
    }
    const code = m.code || '';
    if (code === 'too_many_attempts' || code === 'denied' || (code === 'unavailable' && methods().length === 0)) {
      $('auth').hidden = true;
      endView(m.reason || 'Access denied');
      return;
    }
    setAuthBusy(false);
    resetHint();
    let reason = m.reason || 'Access denied';
    if (code === 'locked') reason += ' (try again in ' + (m.retry || 0) + 's)';
    authError(reason);
  }

  function resetHint() {
    $('auth-hint').textContent = methods().includes('password')
      ? 'Enter the password shown on the remote device.'
      : 'Ask the remote user to let you in.';
  }

  function showAuth() {
    const ms = methods();
    const pw = ms.includes('password');
    const ap = ms.includes('approve');
    $('auth-pw-row').hidden = !pw;
    $('auth-request').hidden = !ap;
    $('auth-or').hidden = !(pw && ap);
    resetHint();
    authError('');
    setAuthBusy(false);
    $('auth').hidden = false;
    showOverlay('Waiting for authentication…', false);
    if (pw) $('auth-pw').focus();
  }

  function setAuthBusy(busy) {
    for (const id of ['auth-pw', 'auth-submit', 'auth-request']) $(id).disabled = busy;
  }

  function authError(text) {
    $('auth-error').textContent = text || '';
  }

  async function submitPassword() {
    if (!S.hello) return;
    const field = $('auth-pw');
    const password = field.value;
    field.value = '';
    authError('');
    try {
      const salt = CorvaneAuth.b64decode(S.hello.salt || '');
      const iter = S.hello.iter || 0;
      if (salt.length < MIN_SALT || iter < MIN_ITER || iter > MAX_ITER) {
        authError('The remote device sent unsafe password parameters.');
        return;
      }
      $('auth-hint').textContent = 'Checking…';
      setAuthBusy(true);
      const key = await CorvaneAuth.passwordKey(password, salt, iter);
      const n = CorvaneAuth.nonce();
      const p = await CorvaneAuth.proof(key, binding(n));
      sendOn('auth', { t: 'password', nonce: n, proof: p });
    } catch (e) {
      setAuthBusy(false);
      resetHint();
      authError(e.message);
    }
  }

  function requestAccess() {
    authError('');
    $('auth-hint').textContent = 'Asking the remote user…';
    sendOn('auth', { t: 'approve' });
  }

  // ---- Input -----------------------------------------------------------------------------

  let pendingMove = null;
  let moveFrame = 0;
  const translated = new Set();
  // Keys whose press the page kept for itself (monitor switching); their release stays local too.
  const swallowed = new Set();

  function controlling() {
    return $('perm-control').checked && S.controlAllowed && !!S.dc.input && S.dc.input.readyState === 'open';
  }

  function sendInput(ev) {
    if (!controlling()) return;
    sendOn('input', ev);
  }

  function onInput(m) {
    if (m.t === 'ready') {
      S.controlAllowed = true;
      S.remoteOS = typeof m.os === 'string' ? m.os : '';
      renderControl();
      if ($('perm-block').checked) sendSettings(true);
    } else if (m.t === 'local') {
      $('local-note').hidden = !m.busy;
    }
  }

  function renderControl() {
    const cb = $('perm-control');
    cb.disabled = !S.controlAllowed;
    $('perm-control-entry').title = S.controlAllowed ? '' : 'The remote side allows viewing only';
    document.body.classList.toggle('controlling', controlling());
    if (!S.controlAllowed) $('local-note').hidden = true;
  }

  function releaseAll() {
    pendingMove = null;
    translated.clear();
    swallowed.clear();
    sendInput({ t: 'ra' });
  }

  // pictureRect is the part of the video element the remote picture covers, without the bars
  // that fitting it into the stage leaves.
  function pictureRect() {
    const v = $('video');
    const r = v.getBoundingClientRect();
    const vw = v.videoWidth;
    const vh = v.videoHeight;
    if (S.viewMode === 'original' || !vw || !vh) return { left: r.left, top: r.top, width: r.width, height: r.height };
    let scale = Math.min(r.width / vw, r.height / vh);
    if (S.viewMode === 'shrink') scale = Math.min(scale, 1);
    const w = vw * scale;
    const h = vh * scale;
    return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h };
  }

  function norm(ev) {
    const p = pictureRect();
    const clamp = (v) => Math.round(Math.min(1, Math.max(0, v)) * 100000) / 100000;
    return {
      x: clamp(p.width > 0 ? (ev.clientX - p.left) / p.width : 0),
      y: clamp(p.height > 0 ? (ev.clientY - p.top) / p.height : 0),
    };
  }

  function flushMove() {
    moveFrame = 0;
    if (!pendingMove) return;
    const m = pendingMove;
    pendingMove = null;
    sendInput({ t: 'mm', x: m.x, y: m.y });
  }

  function wireInput() {
    const v = $('video');
    const stage = $('stage');
    v.addEventListener('pointermove', (ev) => {
      if (!controlling()) return;
      pendingMove = norm(ev);
      if (!moveFrame) moveFrame = requestAnimationFrame(flushMove);
    });
    v.addEventListener('pointerdown', (ev) => {
      if (!controlling()) return;
      ev.preventDefault();
      try {
        v.setPointerCapture(ev.pointerId);
      } catch (e) {
        // capture is a nicety for drags
      }
      stage.focus({ preventScroll: true });
      pendingMove = null;
      const p = norm(ev);
      sendInput({ t: 'md', b: ev.button, x: p.x, y: p.y });
    });
    v.addEventListener('pointerup', (ev) => {
      if (!controlling()) return;
      flushMove();
      const p = norm(ev);
      sendInput({ t: 'mu', b: ev.button, x: p.x, y: p.y });
    });
    v.addEventListener('contextmenu', (ev) => {
      if (controlling()) ev.preventDefault();
    });
    v.addEventListener('dragstart', (ev) => {
      if (controlling()) ev.preventDefault();
    });
    stage.addEventListener(
      'wheel',
      (ev) => {
        if (!controlling()) return;
        ev.preventDefault();
        const f = ev.deltaMode === 1 ? 16 : ev.deltaMode === 2 ? 400 : 1;
        sendInput({ t: 'wh', dx: Math.round(ev.deltaX * f), dy: Math.round(ev.deltaY * f) });
      },
      { passive: false }
    );
    document.addEventListener('keydown', (ev) => onKey(ev, true));
    document.addEventListener('keyup', (ev) => onKey(ev, false));
    window.addEventListener('blur', releaseAll);
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) releaseAll();
    });
  }

  function keyCode(code) {
    if (isMac && S.remoteOS && S.remoteOS !== 'darwin') {
      if (code === 'MetaLeft' || code === 'OSLeft') return 'ControlLeft';
      if (code === 'MetaRight' || code === 'OSRight') return 'ControlRight';
    }
    return code;
  }

  function onKey(ev, down) {
    const t = ev.target;
    if (t && t.closest && t.closest('#toolbar, #auth, #file-panel')) return;
    if (!controlling()) return;
    if (
      down &&
      S.monitors.length >= 2 &&
      ev.ctrlKey &&
      ev.altKey &&
      !ev.shiftKey &&
      !ev.metaKey &&
      (ev.code === 'ArrowRight' || ev.code === 'ArrowLeft')
    ) {
      ev.preventDefault();
      swallowed.add(ev.code);
      if (!ev.repeat) stepMonitor(ev.code === 'ArrowRight' ? 1 : -1);
      return;
    }
    if (!down && swallowed.delete(ev.code)) return;
    if (S.kbdMode === 'translate') {
      const chars = [...(ev.key || '')];
      const altGr = ev.getModifierState && ev.getModifierState('AltGraph');
      if (chars.length === 1 && !ev.metaKey && (!ev.ctrlKey || altGr)) {
        ev.preventDefault();
        if (down) {
          translated.add(ev.code);
          sendInput({ t: 'tx', s: ev.key });
        } else {
          translated.delete(ev.code);
        }
        return;
      }
      if (!down && translated.has(ev.code)) {
        translated.delete(ev.code);
        return;
      }
    }
    if (!ev.code) return;
    if (ev.key !== 'Escape') ev.preventDefault();
    sendInput({ t: down ? 'kd' : 'ku', c: keyCode(ev.code) });
  }

  // ---- Session channel -------------------------------------------------------------------

  const ACTION_NAMES = { cad: 'Ctrl+Alt+Del', lock: 'Lock', restart: 'Restart' };

  function quality() {
    const q = document.querySelector('input[name="quality"]:checked');
    return q ? q.value : 'balanced';
  }

  function sendSettings(withBlock) {
    const m = { t: 'set', quality: quality(), adaptive: $('adaptive').checked, lockOnEnd: $('perm-lock').checked };
    if (withBlock) m.block = $('perm-block').checked;
    sendOn('session', m);
  }

  function onSession(m) {
    switch (m.t) {
      case 'ready':
        S.caps = m.caps && typeof m.caps === 'object' ? m.caps : {};
        renderCaps();
        sendSettings($('perm-block').checked);
        break;
      case 'displays':
        onDisplays(m);
        break;
      case 'perf':
        S.perf = m;
        break;
      case 'result':
        onResult(m);
        break;
      default:
        break;
    }
  }

  function renderCaps() {
    const caps = S.caps || {};
    document.querySelectorAll('[data-act]').forEach((b) => {
      const a = b.dataset.act;
      b.disabled = !caps[a];
      b.title = caps[a]
        ? ''
        : a === 'cad'
        ? 'Needs remote control, and Corvane running as a service on a Windows computer'
        : 'Not available on the remote computer';
    });
    $('perm-block').disabled = !caps.block;
    $('perm-lock').disabled = !caps.lock;
  }

  function onResult(m) {
    if (m.a === 'block') {
      if (!m.ok) {
        $('perm-block').checked = false;
        toast('Could not block input: ' + (m.msg || ''), { error: true });
      } else {
        toast($('perm-block').checked ? "The remote user's mouse and keyboard are blocked" : "The remote user's mouse and keyboard work again");
      }
      return;
    }
    const name = ACTION_NAMES[m.a] || 'Action';
    if (m.ok) toast(name + ' sent to the remote computer');
    else toast(name + ' failed: ' + (m.msg || ''), { error: true });
  }

  function act(a) {
    if (a === 'restart') {
      const ok = window.confirm(
        'Restart the remote computer now? Unsaved work there may be lost. ' +
          'You can reconnect once it is back if Corvane starts automatically there.'
      );
      if (!ok) return;
    }
    sendOn('session', { t: 'act', id: S.actionId++, a });
  }

  function onDisplays(m) {
    const list = Array.isArray(m.list) ? m.list : [];
    const before = S.currentMonitor;
    S.monitors = list;
    S.currentMonitor = m.current;
    renderMonitors();
    if (m.msg) {
      toast('Could not switch monitor: ' + m.msg, { error: true });
    } else if (before !== null && before !== undefined && before !== m.current) {
      const i = list.findIndex((d) => d.id === m.current);
      if (i >= 0) toast('Showing monitor ' + (i + 1) + (list[i].name ? ': ' + list[i].name : ''));
    }
  }

  function renderMonitors() {
    const box = $('monitor-list');
    box.replaceChildren(
      ...S.monitors.map((d, i) => {
        const b = el('button', 'entry cmd monitor-entry');
        b.type = 'button';
        const cur = d.id === S.currentMonitor;
        b.append(el('span', 'check', cur ? '✓' : ''), el('span', 'badge', String(i + 1)));
        const label = el('span', 'grow');
        label.append(el('span', 'title', d.name || 'Display ' + (i + 1)));
        label.append(el('span', 'help', d.w + ' × ' + d.h + (d.primary ? ' · Main' : '')));
        b.append(label);
        b.addEventListener('click', () => {
          closeMenus();
          if (d.id !== S.currentMonitor) sendOn('session', { t: 'display', id: d.id });
        });
        return b;
      })
    );
    $('monitor-item').hidden = S.monitors.length < 2;
  }

  function stepMonitor(dir) {
    const n = S.monitors.length;
    if (n < 2) return;
    let i = S.monitors.findIndex((d) => d.id === S.currentMonitor);
    if (i < 0) i = 0;
    const next = S.monitors[(i + dir + n) % n];
    sendOn('session', { t: 'display', id: next.id });
  }

  // ---- Statistics and the connection indicator ------------------------------------------

  async function sampleStats() {
    const pc = S.pc;
    if (!pc || pc.connectionState !== 'connected') return;
    let report;
    try {
      report = await pc.getStats();
    } catch (e) {
      return;
    }
    let inbound = null;
    let pair = null;
    let transport = null;
    const byId = new Map();
    report.forEach((r) => {
      byId.set(r.id, r);
      if (r.type === 'inbound-rtp' && (r.kind === 'video' || r.mediaType === 'video')) inbound = r;
      if (r.type === 'transport') transport = r;
    });
    if (transport && transport.selectedCandidatePairId) pair = byId.get(transport.selectedCandidatePairId) || null;
    if (!pair) {
      report.forEach((r) => {
        if (!pair && r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') pair = r;
      });
    }
    let route = '';
    let rttMs = 0;
    if (pair) {
      const lt = (byId.get(pair.localCandidateId) || {}).candidateType;
      const rt = (byId.get(pair.remoteCandidateId) || {}).candidateType;
      if (lt === 'relay' || rt === 'relay') route = 'relay';
      else if (lt === 'host' && rt === 'host') route = 'direct';
      else if (lt || rt) route = 'p2p';
      rttMs = (pair.currentRoundTripTime || 0) * 1000;
    }
    const now = performance.now();
    const cur = {
      t: now,
      decoded: inbound ? inbound.framesDecoded || 0 : 0,
      bytes: inbound ? inbound.bytesReceived || 0 : 0,
      jbDelay: inbound ? inbound.jitterBufferDelay || 0 : 0,
      jbCount: inbound ? inbound.jitterBufferEmittedCount || 0 : 0,
      decodeTime: inbound ? inbound.totalDecodeTime || 0 : 0,
    };
    const prev = S.lastSample;
    S.lastSample = cur;
    const st = S.stats || { bufferMs: 0, decodeMs: 0 };
    let fps = 0;
    let kbps = 0;
    if (prev) {
      const secs = (cur.t - prev.t) / 1000;
      const frames = cur.decoded - prev.decoded;
      if (secs > 0) {
        fps = frames / secs;
        kbps = ((cur.bytes - prev.bytes) * 8) / secs / 1000;
      }
      if (cur.jbCount > prev.jbCount) st.bufferMs = ((cur.jbDelay - prev.jbDelay) / (cur.jbCount - prev.jbCount)) * 1000;
      if (frames > 0) st.decodeMs = ((cur.decodeTime - prev.decodeTime) / frames) * 1000;
    }
    const perf = S.perf;
    const hostMs = perf ? (perf.capture_ms || 0) + (perf.convert_ms || 0) + (perf.encode_ms || 0) : 0;
    Object.assign(st, {
      width: inbound ? inbound.frameWidth || 0 : 0,
      height: inbound ? inbound.frameHeight || 0 : 0,
      fps,
      kbps,
      rttMs,
      route,
      decoded: cur.decoded,
      measured: !!pair,
      delayMs: hostMs + rttMs / 2 + st.bufferMs + st.decodeMs,
    });
    S.stats = st;
    renderSignal();
    toBridge({
      kind: 'stats',
      stats: { width: st.width, height: st.height, fps: st.fps, kbps: st.kbps, rttMs: st.rttMs, route: st.route, decoded: st.decoded },
    });
  }

  const ROUTES = { direct: 'Direct (LAN)', p2p: 'Peer-to-peer', relay: 'Relayed through the server' };

  function signalLevel() {
    if (S.statusLevel === 'bad') return 'bad';
    if (S.statusLevel === 'warn') return 'poor';
    if (S.statusLevel === 'ok') {
      if (!S.stats || !S.stats.measured) return 'good';
      const d = S.stats.delayMs;
      return d < 100 ? 'good' : d < 250 ? 'fair' : 'poor';
    }
    return 'wait';
  }

  function renderSignal() {
    const level = signalLevel();
    const b = $('signal');
    b.className = 'tb-btn signal ' + level;
    const connected = S.statusLevel === 'ok';
    let tip = S.status;
    if (connected) tip = { good: 'Working well', fair: 'Some delay', poor: 'Slow' }[level] || S.status;
    if (connected && S.stats && S.stats.measured) tip += ' · ≈' + Math.round(S.stats.delayMs) + ' ms delay';
    b.title = tip;
    if (!$('conn-pop').hidden) renderPopover();
  }

  function renderPopover() {
    const dl = $('conn-rows');
    const rows = [];
    const st = S.stats;
    let status = S.status;
    if (st && st.route && ROUTES[st.route]) status += ' · ' + ROUTES[st.route];
    rows.push(['Status', status, []]);
    if (st && st.width) {
      rows.push(['Picture', st.width + '×' + st.height + ' · ' + Math.round(st.fps) + ' fps · ' + (st.kbps / 1000).toFixed(1) + ' Mbit/s', []]);
      const p = S.perf;
      const details = [];
      if (p) {
        details.push(
          'remote capture ' + (p.capture_ms || 0).toFixed(1) + ' ms (' + (p.capture || '?') + (p.note ? ': ' + p.note : '') + ')'
        );
        details.push('encode ' + ((p.convert_ms || 0) + (p.encode_ms || 0)).toFixed(1) + ' ms (' + (p.encoder || '?') + ')');
      } else {
        details.push('remote timings not reported (older Corvane there)');
      }
      details.push('network ' + (st.rttMs / 2).toFixed(1) + ' ms (round trip ' + Math.round(st.rttMs) + ' ms)');
      details.push('buffer ' + st.bufferMs.toFixed(1) + ' ms · decode ' + st.decodeMs.toFixed(1) + ' ms');
      if (p && p.target_kbps) details.push('bitrate limit ' + (p.target_kbps / 1000).toFixed(1) + ' Mbit/s');
      rows.push(['Delay', '≈' + Math.round(st.delayMs) + ' ms', details]);
    }
    rows.push(['Clipboard', S.clipReady && $('perm-clip').checked ? 'shared' : 'not shared', []]);
    dl.replaceChildren();
    for (const [k, v, details] of rows) {
      dl.append(el('dt', '', k));
      const dd = el('dd', '', v);
      for (const d of details) dd.append(el('div', 'detail', d));
      dl.append(dd);
    }
  }

  // ---- Clipboard relay -------------------------------------------------------------------

  function onHostClip(text) {
    if (text.startsWith('{"t":"ready"')) {
      if (!S.clipAllowed) return;
      let m = {};
      try {
        m = JSON.parse(text);
      } catch (e) {
        m = {};
      }
      S.clipReady = true;
      S.hostTakesFiles = !!m.files;
      renderClip();
      if ($('perm-clip').checked) toBridge({ kind: 'clip-open' });
      return;
    }
    if (text.startsWith('{"t":"clipfiles"')) {
      Files.onClipFiles(text, 'host');
      return;
    }
    if (S.clipReady && $('perm-clip').checked) toBridge({ kind: 'clip', data: text });
  }

  function onBridgeClip(data) {
    if (data.startsWith('{"t":"clipfiles"')) {
      Files.onClipFiles(data, 'local');
      return;
    }
    if ($('perm-clip').checked) sendOn('clipboard', data);
  }

  function renderClip() {
    const cb = $('perm-clip');
    cb.disabled = !S.clipReady;
    $('clip-state').hidden = !(S.clipReady && cb.checked);
  }

  // ---- Save API --------------------------------------------------------------------------

  async function saveCall(op, { query, json, body, method = 'POST' } = {}) {
    let url = 'save/' + op;
    if (query) url += '?' + new URLSearchParams(query).toString();
    const headers = { 'X-Corvane': '1' };
    let payload = body;
    if (json !== undefined) {
      headers['Content-Type'] = 'application/json';
      payload = JSON.stringify(json);
    }
    const res = await fetch(url, { method, headers, body: method === 'GET' ? undefined : payload, credentials: 'same-origin' });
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

  async function saveJSON(op, opts) {
    const res = await saveCall(op, opts);
    return res.json();
  }

  function showFile(path) {
    saveCall('show', { query: { path } }).catch((e) => toast(e.message, { error: true }));
  }

  // ---- Screenshot ------------------------------------------------------------------------

  function pad(n) {
    return String(n).padStart(2, '0');
  }

  function screenshotName() {
    const d = new Date();
    const date = d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
    const time = pad(d.getHours()) + '.' + pad(d.getMinutes()) + '.' + pad(d.getSeconds());
    return 'Corvane ' + S.peer.replace(/\s+/g, '') + ' ' + date + ' ' + time + '.png';
  }

  async function screenshot() {
    const v = $('video');
    if (!v.videoWidth || !v.videoHeight) {
      toast('No picture yet', { error: true });
      return;
    }
    let blob;
    try {
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      c.getContext('2d').drawImage(v, 0, 0, c.width, c.height);
      blob = await new Promise((resolve, reject) => c.toBlob((b) => (b ? resolve(b) : reject(new Error('encode'))), 'image/png'));
    } catch (e) {
      toast('Could not take a screenshot', { error: true });
      return;
    }
    try {
      const begun = await saveJSON('begin', { json: { name: screenshotName(), size: blob.size, clip: '', pull: '' } });
      await saveCall('data', { query: { id: begun.id, off: 0 }, body: blob });
      const ended = await saveJSON('end', { query: { id: begun.id } });
      toast('Screenshot saved', { action: { label: 'Show', fn: () => showFile(ended.path) } });
    } catch (e) {
      toast('Screenshot not saved: ' + e.message, { error: true });
    }
  }

  // ---- Toasts ----------------------------------------------------------------------------

  // toast shows one message at a time; the handle lets long operations update it.
  function toast(text, { error = false, action = null, progress = null, sticky = false } = {}) {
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

  // ---- Menus, view modes, fullscreen -----------------------------------------------------

  function closeMenus() {
    document.querySelectorAll('.menu').forEach((m) => (m.hidden = true));
  }

  function toggleMenu(id) {
    const m = $(id);
    const open = m.hidden;
    closeMenus();
    m.hidden = !open;
    if (open && id === 'conn-pop') renderPopover();
  }

  function setViewMode(mode) {
    S.viewMode = mode;
    const stage = $('stage');
    stage.classList.remove('original', 'shrink', 'stretch');
    stage.classList.add(mode);
  }

  function isFullscreen() {
    return !!document.fullscreenElement || document.body.classList.contains('fs');
  }

  function toggleFullscreen() {
    if (isFullscreen()) {
      if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
      setFullscreen(false);
    } else {
      const d = document.documentElement;
      if (d.requestFullscreen) d.requestFullscreen().catch(() => {});
      setFullscreen(true);
    }
  }

  let hideBarTimer = 0;

  function setFullscreen(on) {
    document.body.classList.toggle('fs', on);
    document.body.classList.remove('bar-shown');
    $('fullscreen').textContent = on ? 'Exit fullscreen' : 'Fullscreen mode';
    Files.place();
  }

  function wireChrome() {
    document.querySelectorAll('.menu-btn').forEach((b) => {
      b.addEventListener('click', (ev) => {
        ev.stopPropagation();
        toggleMenu(b.dataset.menu);
      });
    });
    $('signal').addEventListener('click', (ev) => {
      ev.stopPropagation();
      toggleMenu('conn-pop');
    });
    document.querySelectorAll('.menu').forEach((m) =>
      m.addEventListener('click', (ev) => {
        ev.stopPropagation();
        if (ev.target.closest('.cmd')) closeMenus();
      })
    );
    document.addEventListener('click', closeMenus);
    document.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') closeMenus();
    });

    document.querySelectorAll('[data-act]').forEach((b) => b.addEventListener('click', () => act(b.dataset.act)));
    $('screenshot').addEventListener('click', screenshot);
    $('next-monitor').addEventListener('click', () => stepMonitor(1));
    document.querySelectorAll('input[name="kbd"]').forEach((r) =>
      r.addEventListener('change', () => {
        S.kbdMode = r.value;
        releaseAll();
      })
    );
    document.querySelectorAll('input[name="view"]').forEach((r) => r.addEventListener('change', () => setViewMode(r.value)));
    document.querySelectorAll('input[name="quality"]').forEach((r) => r.addEventListener('change', () => sendSettings(false)));
    $('adaptive').addEventListener('change', () => sendSettings(false));
    $('perm-lock').addEventListener('change', () => sendSettings(false));
    $('perm-block').addEventListener('change', () => sendSettings(true));
    $('perm-control').addEventListener('change', () => {
      if (!$('perm-control').checked) {
        // Release before the switch takes effect, or held keys would stay down remotely.
        if (S.controlAllowed && S.dc.input && S.dc.input.readyState === 'open') sendOn('input', { t: 'ra' });
      }
      renderControl();
    });
    $('perm-clip').addEventListener('change', () => {
      renderClip();
      if ($('perm-clip').checked && S.clipReady) toBridge({ kind: 'clip-open' });
    });
    $('fullscreen').addEventListener('click', toggleFullscreen);
    document.addEventListener('fullscreenchange', () => {
      if (!document.fullscreenElement && document.body.classList.contains('fs')) setFullscreen(false);
    });
    $('edge').addEventListener('mouseenter', () => {
      clearTimeout(hideBarTimer);
      document.body.classList.add('bar-shown');
    });
    $('toolbar').addEventListener('mouseenter', () => clearTimeout(hideBarTimer));
    $('toolbar').addEventListener('mouseleave', () => {
      if (!document.body.classList.contains('fs')) return;
      clearTimeout(hideBarTimer);
      hideBarTimer = setTimeout(() => document.body.classList.remove('bar-shown'), 700);
    });

    $('disconnect').addEventListener('click', () => {
      toBridge({ kind: 'bye' });
      if (S.home) goHome();
      else endView('You disconnected');
    });
    $('back').addEventListener('click', () => {
      toBridge({ kind: 'bye' });
      goHome();
    });
    $('overlay-back').addEventListener('click', goHome);
    $('video').addEventListener('playing', () => {
      if (S.ended) return;
      hideOverlay();
      S.retries = 0;
    });

    $('auth-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      submitPassword();
    });
    $('auth-request').addEventListener('click', requestAccess);
  }

  // ---- File panel and copied files -------------------------------------------------------

  const Files = (() => {
    const FRAME = 32768;
    const READ_BLOCK = 1048576;
    const HIGH_WATER = 4194304;
    const LOW_WATER = 1048576;
    const FLUSH_SIZE = 1048576;
    const FLUSH_DELAY = 100;
    const CLIP_DIR = '@clip/';

    let counter = 1;
    const handlers = new Map();
    const downloads = new Map();
    let ready = false;
    let folder = '';
    let sep = '/';
    let places = null;
    let parent = '';
    let clipGen = 0;
    let parked = null;

    function channel() {
      return S.dc.files;
    }

    function open() {
      return !$('file-panel').hidden;
    }

    function request(msg, onReply) {
      const dc = channel();
      if (!dc || dc.readyState !== 'open') throw new Error('File transfer is not connected');
      const id = counter++;
      handlers.set(id, onReply);
      dc.send(JSON.stringify(Object.assign({}, msg, { id })));
      return id;
    }

    // call sends a request and resolves with its first reply; "err" rejects.
    function call(msg) {
      return new Promise((resolve, reject) => {
        try {
          const id = request(msg, (m) => {
            handlers.delete(id);
            if (m.t === 'err') reject(new Error(m.msg || 'failed'));
            else resolve(m);
          });
        } catch (e) {
          reject(e);
        }
      });
    }

    function sendText(msg) {
      const dc = channel();
      if (dc && dc.readyState === 'open') dc.send(JSON.stringify(msg));
    }

    function onMessage(data) {
      if (typeof data !== 'string') {
        onFrame(new Uint8Array(data));
        return;
      }
      let m;
      try {
        m = JSON.parse(data);
      } catch (e) {
        return;
      }
      if (!m || typeof m !== 'object') return;
      if (m.t === 'ready' && m.id === undefined) {
        ready = true;
        renderButton();
        if (open()) loadHome();
        if (parked) {
          const p = parked;
          parked = null;
          runCopy(p.msg, p.from);
        }
        return;
      }
      const h = handlers.get(m.id);
      if (h) h(m);
    }

    function onClose() {
      ready = false;
      parked = null;
      const waiting = [...handlers.values()];
      handlers.clear();
      for (const h of waiting) h({ t: 'err', msg: 'Connection closed' });
      renderButton();
      closePanel();
    }

    function renderButton() {
      const b = $('files-btn');
      b.disabled = !ready;
      b.title = ready ? 'Files' : 'File transfer is not available (needs remote control, and the remote side must allow it)';
    }

    // ---- Panel ----

    function place() {
      const p = $('file-panel');
      const top = document.body.classList.contains('fs') ? 0 : $('toolbar').getBoundingClientRect().bottom;
      p.style.top = top + 8 + 'px';
    }

    function openPanel() {
      if (!ready) return;
      $('file-panel').hidden = false;
      place();
      if (!places) loadHome();
    }

    function closePanel() {
      $('file-panel').hidden = true;
    }

    function join(dir, name) {
      if (!dir) return name;
      return dir.endsWith(sep) ? dir + name : dir + sep + name;
    }

    function size(n) {
      const units = ['B', 'KB', 'MB', 'GB', 'TB'];
      let v = n;
      let i = 0;
      while (v >= 1024 && i < units.length - 1) {
        v /= 1024;
        i++;
      }
      const text = i === 0 || v >= 100 ? String(Math.round(v)) : v.toFixed(1);
      return text + ' ' + units[i];
    }

    function renderPlaces() {
      const box = $('fp-places');
      box.replaceChildren(
        ...(places || []).map((pl) => {
          const b = el('button', 'place' + (pl.path === folder ? ' on' : ''), pl.name);
          b.type = 'button';
          b.title = pl.path;
          b.addEventListener('click', () => list(pl.path));
          return b;
        })
      );
    }

    async function loadHome() {
      try {
        const r = await call({ t: 'home' });
        sep = r.sep || '/';
        places = Array.isArray(r.places) ? r.places : [];
        renderPlaces();
        if (!folder) await list(r.home || '');
      } catch (e) {
        $('fp-list').replaceChildren(el('li', 'fp-empty error', e.message));
      }
    }

    async function list(path) {
      const ul = $('fp-list');
      ul.replaceChildren(el('li', 'fp-empty', 'Loading…'));
      $('fp-more').hidden = true;
      let r;
      try {
        r = await call({ t: 'ls', path });
      } catch (e) {
        ul.replaceChildren(el('li', 'fp-empty error', e.message));
        return;
      }
      folder = r.path || path;
      parent = r.parent || '';
      $('fp-path').textContent = '\u200e' + folder;
      $('fp-path').title = folder;
      $('fp-up').disabled = !parent;
      renderPlaces();
      const entries = Array.isArray(r.entries) ? r.entries : [];
      if (entries.length === 0) {
        ul.replaceChildren(el('li', 'fp-empty', 'This folder is empty.'));
      } else {
        ul.replaceChildren(
          ...entries.map((e) => {
            const li = el('li', 'fp-entry' + (e.d ? ' dir' : ''));
            li.append(el('span', 'fp-icon', e.d ? '📁' : '📄'), el('span', 'fp-name', e.n));
            const full = join(folder, e.n);
            if (e.d) {
              li.addEventListener('click', () => list(full));
            } else {
              li.append(el('span', 'fp-size', size(e.s || 0)));
              const b = el('button', 'fp-dl', 'Download');
              b.type = 'button';
              b.addEventListener('click', (ev) => {
                ev.stopPropagation();
                download(full, e.n, e.s || 0).catch(() => {});
              });
              li.append(b);
              li.addEventListener('dblclick', () => download(full, e.n, e.s || 0).catch(() => {}));
            }
            return li;
          })
        );
      }
      $('fp-more').hidden = !r.more;
    }

    function refresh() {
      if (folder) list(folder);
      else loadHome();
    }

    // ---- Transfer rows ----

    function row(name, up, onCancel) {
      const li = el('li', 'tr-row');
      const head = el('div', 'tr-head');
      head.append(el('span', 'tr-name', (up ? '↑ ' : '↓ ') + name));
      const btn = el('button', 'tr-btn', 'Cancel');
      btn.type = 'button';
      let btnAction = onCancel;
      btn.addEventListener('click', () => btnAction && btnAction());
      head.append(btn);
      const track = el('div', 'tr-track');
      const bar = el('div', 'tr-bar');
      track.append(bar);
      const foot = el('div', 'tr-foot');
      const left = el('span', 'tr-bytes', 'Waiting…');
      const right = el('span', 'tr-status', '');
      foot.append(left, right);
      li.append(head, track, foot);
      $('fp-transfers').prepend(li);
      let finished = false;
      return {
        progress(done, total) {
          if (finished) return;
          left.textContent = size(done) + ' of ' + size(total);
          bar.style.width = (total > 0 ? Math.min(100, (done / total) * 100) : 100) + '%';
        },
        status(text) {
          if (!finished) right.textContent = text;
        },
        finish(ok, text, show) {
          if (finished) return;
          finished = true;
          li.classList.add(ok ? 'ok' : 'bad');
          right.textContent = text;
          if (ok) bar.style.width = '100%';
          if (show) {
            btn.textContent = 'Show';
            btn.title = 'Show in folder';
            btnAction = show;
          } else {
            btn.textContent = '✕';
            btn.title = 'Remove from list';
            btnAction = () => li.remove();
          }
        },
      };
    }

    const silentRow = { progress() {}, status() {}, finish() {} };

    // ---- Download ----

    function download(path, name, expected, { silent = false, batch = '', onProgress = null } = {}) {
      return new Promise((resolve, reject) => {
        const d = {
          id: 0,
          row: null,
          saveId: '',
          queue: [],
          queued: 0,
          written: 0,
          size: expected,
          ended: false,
          writing: false,
          failed: false,
          timer: 0,
          onProgress,
        };
        const fail = (msg) => {
          if (d.failed) return;
          d.failed = true;
          clearTimeout(d.timer);
          downloads.delete(d.id);
          handlers.delete(d.id);
          sendText({ t: 'cancel', id: d.id });
          if (d.saveId) saveCall('abort', { query: { id: d.saveId } }).catch(() => {});
          d.row.finish(false, msg);
          reject(new Error(msg));
        };
        d.row = silent ? silentRow : row(name, false, () => fail('Canceled'));
        const write = async () => {
          if (d.writing || d.failed || !d.saveId) return;
          d.writing = true;
          clearTimeout(d.timer);
          d.timer = 0;
          try {
            while (d.queued > 0 && !d.failed) {
              const parts = d.queue;
              const n = d.queued;
              d.queue = [];
              d.queued = 0;
              await saveCall('data', { query: { id: d.saveId, off: d.written }, body: new Blob(parts) });
              d.written += n;
              d.row.progress(d.written, d.size);
              if (d.onProgress) d.onProgress(n);
            }
            if (d.ended && d.queued === 0 && !d.failed) {
              const r = await saveJSON('end', { query: { id: d.saveId } });
              downloads.delete(d.id);
              handlers.delete(d.id);
              d.failed = true; // nothing more may happen to it
              d.row.finish(true, 'Saved to ' + r.path, () => showFile(r.path));
              resolve(r.path);
            }
          } catch (e) {
            d.writing = false;
            fail(e.message);
            return;
          }
          d.writing = false;
          if (d.queued >= FLUSH_SIZE || (d.ended && !d.failed)) write();
        };
        d.push = (bytes) => {
          d.queue.push(bytes);
          d.queued += bytes.length;
          if (d.queued >= FLUSH_SIZE) write();
          else if (!d.timer) d.timer = setTimeout(write, FLUSH_DELAY);
        };
        try {
          d.id = request({ t: 'get', path }, async (m) => {
            if (d.failed) return;
            if (m.t === 'err') {
              fail(m.msg || 'failed');
            } else if (m.t === 'meta') {
              d.size = typeof m.size === 'number' ? m.size : d.size;
              d.row.progress(0, d.size);
              try {
                const r = await saveJSON('begin', { json: { name: m.name || name, size: d.size, clip: batch, pull: '' } });
                if (d.failed) {
                  saveCall('abort', { query: { id: r.id } }).catch(() => {});
                  return;
                }
                d.saveId = r.id;
                write();
              } catch (e) {
                fail(e.message);
              }
            } else if (m.t === 'end') {
              d.ended = true;
              write();
            }
          });
          downloads.set(d.id, d);
        } catch (e) {
          d.row.finish(false, e.message);
          reject(e);
        }
      });
    }

    function onFrame(bytes) {
      if (bytes.length < 4) return;
      const id = ((bytes[0] << 24) >>> 0) + (bytes[1] << 16) + (bytes[2] << 8) + bytes[3];
      const d = downloads.get(id);
      if (!d || d.failed) return;
      d.push(bytes.slice(4));
    }

    // ---- Upload ----

    function waitLow(dc) {
      return new Promise((resolve) => {
        const done = () => {
          dc.removeEventListener('bufferedamountlow', done);
          dc.removeEventListener('close', done);
          resolve();
        };
        dc.addEventListener('bufferedamountlow', done);
        dc.addEventListener('close', done);
      });
    }

    // source: { name, size, read(off, n) -> Promise<Uint8Array> }
    async function upload(source, dir, { silent = false, onProgress = null, superseded = null } = {}) {
      let canceled = false;
      const r = silent ? silentRow : row(source.name, true, () => cancel());
      let id = 0;
      const cancel = () => {
        if (canceled) return;
        canceled = true;
        if (id) {
          handlers.delete(id);
          sendText({ t: 'cancel', id });
        }
        r.finish(false, 'Canceled');
      };
      let pending = null;
      const next = () => {
        const p = new Promise((resolve, reject) => {
          pending = { resolve, reject };
        });
        // A reply nobody waits for any more (the send loop already failed) is not an error.
        p.catch(() => {});
        return p;
      };
      let waiter = next();
      id = request({ t: 'put', dir, name: source.name, size: source.size }, (m) => {
        const p = pending;
        waiter = next();
        if (m.t === 'err') p.reject(new Error(m.msg || 'failed'));
        else p.resolve(m);
      });
      try {
        await waiter;
        const dc = channel();
        let off = 0;
        r.progress(0, source.size);
        while (off < source.size) {
          const block = await source.read(off, Math.min(READ_BLOCK, source.size - off));
          if (block.length === 0) throw new Error('The file got shorter while sending');
          for (let i = 0; i < block.length; i += FRAME) {
            if (canceled) throw new Error('Canceled');
            if (superseded && superseded()) {
              sendText({ t: 'cancel', id });
              handlers.delete(id);
              throw new Error('Replaced by a newer copy');
            }
            if (!dc || dc.readyState !== 'open') throw new Error('Connection closed');
            while (dc.bufferedAmount > HIGH_WATER) await waitLow(dc);
            const piece = block.subarray(i, Math.min(block.length, i + FRAME));
            const frame = new Uint8Array(4 + piece.length);
            frame[0] = (id >>> 24) & 255;
            frame[1] = (id >>> 16) & 255;
            frame[2] = (id >>> 8) & 255;
            frame[3] = id & 255;
            frame.set(piece, 4);
            dc.send(frame);
          }
          off += block.length;
          r.progress(off, source.size);
          if (onProgress) onProgress(block.length);
        }
        sendText({ t: 'done', id });
        r.status('Finishing…');
        const fin = await waiter;
        handlers.delete(id);
        r.finish(true, 'Saved to ' + fin.path);
        if (!silent && open() && folder && fin.path && parentOf(fin.path) === folder) list(folder);
        return fin.path;
      } catch (e) {
        handlers.delete(id);
        if (!canceled) r.finish(false, e.message);
        throw e;
      }
    }

    function parentOf(path) {
      const i = path.lastIndexOf(sep);
      if (i < 0) return '';
      const p = path.slice(0, i);
      return p === '' ? sep : p;
    }

    function fileSource(file) {
      return {
        name: file.name,
        size: file.size,
        read: async (off, n) => new Uint8Array(await file.slice(off, off + n).arrayBuffer()),
      };
    }

    function localSource(f) {
      return {
        name: f.name,
        size: f.size,
        read: async (off, n) => {
          const res = await saveCall('read', { method: 'GET', query: { path: f.path, off, n } });
          return new Uint8Array(await res.arrayBuffer());
        },
      };
    }

    function sendFiles(files, dir) {
      if (!ready) return;
      for (const f of files) upload(fileSource(f), dir).catch(() => {});
    }

    // ---- Copied files ----

    function label(n) {
      return n === 1 ? '1 file' : n + ' files';
    }

    function skippedNote(m) {
      return m.skipped ? ' (' + m.skipped + ' folder(s) or too large, not copied)' : '';
    }

    function forget(from) {
      if (from === 'local') toBridge({ kind: 'clip-forget' });
      else sendOn('clipboard', '{"t":"clipforget"}');
    }

    function onClipFiles(text, from) {
      let m;
      try {
        m = JSON.parse(text);
      } catch (e) {
        return;
      }
      const files = Array.isArray(m.files) ? m.files : [];
      const clipOn = $('perm-clip').checked;
      if (files.length === 0) {
        if (m.skipped && clipOn) {
          toast("Folders can't be copied through the clipboard yet; copy the files inside, or use Files", { error: true });
        }
        return;
      }
      if (ready && clipOn) {
        runCopy(m, from);
        return;
      }
      const dc = channel();
      if (clipOn && dc && (dc.readyState === 'connecting' || dc.readyState === 'open')) {
        parked = { msg: m, from };
        return;
      }
      forget(from);
      if (!clipOn) return;
      if (!S.hostTakesFiles) {
        toast(
          "The remote computer can't take copied files: it needs Corvane 0.5.0 or newer, with clipboard sharing and file transfer allowed",
          { error: true }
        );
      } else {
        toast("Copied files can't be pasted on the other computer: file transfer isn't allowed in this session", { error: true });
      }
    }

    async function runCopy(m, from) {
      const gen = ++clipGen;
      const batch = 'b' + Date.now().toString(36) + gen;
      const files = m.files;
      const lbl = label(files.length);
      const total = files.reduce((a, f) => a + (f.size || 0), 0);
      let doneBytes = 0;
      const pct = () => (total === 0 ? 100 : Math.floor((doneBytes / total) * 100));
      const superseded = () => gen !== clipGen;
      const head = from === 'local' ? 'Copying ' + lbl + ' to the remote clipboard… ' : 'Copying ' + lbl + ' from the remote clipboard… ';
      const t = toast(head + '0%', { progress: 0, sticky: true });
      const onProgress = (n) => {
        doneBytes += n;
        if (!superseded()) t.set(head + pct() + '%', pct());
      };
      const ready1 = lbl.charAt(0).toUpperCase() + lbl.slice(1) + ' ready: ';
      try {
        const paths = [];
        if (from === 'local') {
          for (const f of files) {
            if (superseded()) return;
            paths.push(await upload(localSource(f), CLIP_DIR + batch, { silent: true, onProgress, superseded }));
          }
          if (superseded()) return;
          await call({ t: 'clipset', paths });
          t.set(ready1 + 'paste on the remote computer with ' + (S.remoteOS === 'darwin' ? 'Cmd+V' : 'Ctrl+V') + skippedNote(m), 100);
        } else {
          for (const f of files) {
            if (superseded()) return;
            paths.push(await download(f.path, f.name, f.size || 0, { silent: true, batch, onProgress }));
          }
          if (superseded()) return;
          await saveCall('clipset', { json: { paths } });
          t.set(ready1 + 'paste here with ' + (isMac ? 'Cmd+V' : 'Ctrl+V') + skippedNote(m), 100);
        }
        t.done(4000);
      } catch (e) {
        if (superseded()) return;
        forget(from);
        const what = from === 'local' ? 'Copying to the remote clipboard failed: ' : 'Copying from the remote clipboard failed: ';
        toast(what + e.message + skippedNote(m), { error: true });
      }
    }

    // ---- Drag and drop ----

    function wire() {
      $('files-btn').addEventListener('click', () => (open() ? closePanel() : openPanel()));
      $('fp-close').addEventListener('click', closePanel);
      $('fp-refresh').addEventListener('click', refresh);
      $('fp-up').addEventListener('click', () => parent && list(parent));
      $('fp-send').addEventListener('click', () => $('fp-input').click());
      $('fp-input').addEventListener('change', () => {
        const files = [...$('fp-input').files];
        $('fp-input').value = '';
        sendFiles(files, folder);
      });
      window.addEventListener('resize', place);
      let depth = 0;
      const hasFiles = (ev) => ev.dataTransfer && [...ev.dataTransfer.types].includes('Files');
      const clear = () => {
        depth = 0;
        $('drop-hint').hidden = true;
        $('file-panel').classList.remove('drop');
      };
      window.addEventListener('dragenter', (ev) => {
        if (!hasFiles(ev)) return;
        ev.preventDefault();
        depth++;
        if (open()) $('file-panel').classList.add('drop');
        else $('drop-hint').hidden = false;
      });
      window.addEventListener('dragover', (ev) => {
        if (!hasFiles(ev)) return;
        ev.preventDefault();
        ev.dataTransfer.dropEffect = ready ? 'copy' : 'none';
      });
      window.addEventListener('dragleave', (ev) => {
        if (!hasFiles(ev)) return;
        depth = Math.max(0, depth - 1);
        if (depth === 0) clear();
      });
      window.addEventListener('drop', (ev) => {
        ev.preventDefault();
        const inPanel = open() && ev.target.closest && ev.target.closest('#file-panel');
        clear();
        if (!ready || !ev.dataTransfer) return;
        const files = [...ev.dataTransfer.files];
        if (files.length) sendFiles(files, inPanel ? folder : '');
      });
    }

    return { LOW_WATER, onMessage, onClose, onClipFiles, place, wire, close: closePanel, download, upload, size };
  })();

  function closeFilePanel() {
    Files.close();
  }

  // ---- Start -----------------------------------------------------------------------------

  wireChrome();
  wireInput();
  Files.wire();
  renderSignal();
  openBridge();
})();
