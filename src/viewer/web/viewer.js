// Corvane viewer page. Its transport (transport.js) only relays signaling, and clipboard and
// save traffic; the WebRTC connection to the host, its data channels and the
// user interface of the session all live here.

import { $, S, el, hideOverlay, saveCall, saveJSON, sendOn, showFile, showOverlay, toBridge, toast, videoPlaying } from './common.js';
import { attachAudio, detachAudio, offerStereo, wireAudio } from './audio.js';
import { Files } from './files.js';
import { onAuth, wireGate } from './gate.js';
import { onInput, releaseAll, renderControl, wireInput } from './input.js';
import { renderPopover, renderSignal, sampleStats } from './stats.js';
import { wireTouch } from './touch.js';
import { endedText, lostText } from './texts.js';
import { pickTransport } from './transport.js';

const RETRIES = 3;
// The host beats every 250 ms: this much silence is a lost path.
const PATH_GAP_MS = 700;
// While the path is lost, a new connection is tried over the same signaling session (new
// candidates on both sides; the grant of this session lets it in again): the first this long
// after the loss was noticed, then every ATTEMPT_MS while none connects; one that connected
// gets CONNECTED_MS for its authentication and first picture.
const FIRST_ATTEMPT_MS = 1000;
const ATTEMPT_MS = 2500;
const CONNECTED_MS = 8000;
// Once this side's network changed (another interface, another address: the browser's
// network information says so), the old path has most likely gone with it: for a while a
// shorter silence counts as a lost path, and the new connection is made at once.
const NET_CHANGE_GAP_MS = 350;
const NET_CHANGE_WINDOW_MS = 5000;
let netChangedAt = 0;
let netWatched = false;

// ---- Transport ------------------------------------------------------------------------

// Candidates of the host kept until its answer, at most.
const EARLY_CANDIDATES = 64;

// What the host sent through signaling, as the bridge hands it over in a "signal" envelope:
// only its answer and candidates mean anything here. Nothing in it is ever taken for one of
// the bridge's own messages.
function onSignal(m) {
  const pc = S.pc;
  if (!m || typeof m !== 'object' || !pc) return;
  if (m.kind === 'answer' && typeof m.sdp === 'string') {
    if (S.answered) return;
    S.answered = true;
    // Candidates added from here on wait for the answer in the connection's own queue; those
    // that came before it were kept here.
    const early = S.earlyCandidates;
    S.earlyCandidates = [];
    pc.setRemoteDescription({ type: 'answer', sdp: m.sdp }).catch((e) => console.warn('answer', e));
    for (const c of early) pc.addIceCandidate(c).catch((e) => console.warn('candidate', e));
  } else if (m.kind === 'candidate' && m.candidate && typeof m.candidate === 'object') {
    // A host may send candidates before its answer (or a relay may reorder them); without the
    // answer the connection would refuse them and could then never reach the host.
    if (!S.answered) {
      if (S.earlyCandidates.length < EARLY_CANDIDATES) S.earlyCandidates.push(m.candidate);
      return;
    }
    pc.addIceCandidate(m.candidate).catch((e) => console.warn('candidate', e));
  }
}

// What the transport hands over, in the bridge's words whichever transport it is.
function onTransport(m) {
  switch (m.kind) {
    case 'init':
      // Said once, first, on each connection.
      if (S.started) break;
      S.started = true;
      onInit(m);
      break;
    case 'signal':
      onSignal(m.data);
      break;
    case 'ended':
      endView(endedText(m.reason));
      break;
    case 'signaling':
      if (m.state === 'lost') onSignalingLost();
      break;
    case 'clip':
      onBridgeClip(typeof m.data === 'string' ? m.data : '');
      break;
    default:
      break;
  }
}

function openTransport() {
  S.transport = pickTransport();
  S.transport.start({
    receive: onTransport,
    closed: (text) => {
      if (S.ended) return;
      finish(text, 'Disconnected');
    },
  });
}

// The panel address the bridge names, when it is on this page's own origin; the window never
// leaves the application for anywhere else.
function ownHome(home) {
  if (typeof home !== 'string' || !home) return '';
  try {
    const u = new URL(home, window.location.href);
    return u.origin === window.location.origin ? u.href : '';
  } catch (e) {
    return '';
  }
}

function onInit(m) {
  S.session = m.session || '';
  S.relay = !!m.relay;
  S.home = ownHome(m.home);
  S.clipAllowed = !!m.clipboard;
  S.peer = m.peer || '';
  S.peerKey = typeof m.peerKey === 'string' ? m.peerKey : '';
  S.hostKey = m.hostKey && typeof m.hostKey === 'object' ? m.hostKey : { state: 'new' };
  S.keyAccepted = false;
  // An entry without URLs (written as null) would make the peer connection refuse the list.
  S.iceServers = (Array.isArray(m.iceServers) ? m.iceServers : []).filter(
    (s) => s && (typeof s.urls === 'string' || (Array.isArray(s.urls) && s.urls.length > 0))
  );
  if (typeof m.reconnectLimit === 'number' && m.reconnectLimit > 0) S.reconnectLimitMs = m.reconnectLimit;
  $('back').hidden = !S.home;
  $('peer').textContent = S.peer;
  $('auth-peer').textContent = S.peer;
  document.title = 'Corvane — ' + S.peer;
  if (!S.pathTimer) S.pathTimer = setInterval(checkPath, 100);
  watchNetwork();
  startPeer();
}

// ---- Path watch ------------------------------------------------------------------------

function framesNow() {
  const v = $('video');
  if (!v || typeof v.getVideoPlaybackQuality !== 'function') return 0;
  return v.getVideoPlaybackQuality().totalVideoFrames || 0;
}

function watchNetwork() {
  if (netWatched) return;
  netWatched = true;
  const changed = () => {
    netChangedAt = performance.now();
  };
  if (navigator.connection && typeof navigator.connection.addEventListener === 'function') {
    navigator.connection.addEventListener('change', changed);
  }
  window.addEventListener('online', changed);
}

function netChanged(now) {
  return netChangedAt > 0 && now - netChangedAt < NET_CHANGE_WINDOW_MS;
}

// "Reconnecting…" goes over the last picture as soon as the host falls silent; new
// connections are tried while it lasts, and the session ends once it has lasted the limit.
// A picture arriving clears it.
function checkPath() {
  if (S.ended) {
    clearInterval(S.pathTimer);
    S.pathTimer = 0;
    return;
  }
  const now = performance.now();
  const frames = framesNow();
  if (frames !== S.framesSeen) {
    S.framesSeen = frames;
    S.lastRx = now;
    if (S.lostAt && frames > 0) pathBack();
  }
  if (!S.beating) return;
  if (!$('auth').hidden) {
    // The host asks for the person again (the session's grant no longer holds): that is no
    // lost path, and new connections would only take the dialog away.
    S.beating = false;
    S.lostAt = 0;
    return;
  }
  const changed = netChanged(now);
  if (now - S.lastRx < (changed ? NET_CHANGE_GAP_MS : PATH_GAP_MS)) return;
  if (!S.lostAt) {
    pathLost(now);
    if (changed) reconnect(now);
    return;
  }
  if (now - S.lostAt >= S.reconnectLimitMs) {
    endView(lostText(S.reconnectLimitMs));
    return;
  }
  const connected = S.pc && S.pc.connectionState === 'connected';
  const wait = S.lastAttempt === S.lostAt ? FIRST_ATTEMPT_MS : connected ? CONNECTED_MS : ATTEMPT_MS;
  if (now - S.lastAttempt >= wait) reconnect(now);
}

function pathLost(now) {
  S.lostAt = now;
  S.lastAttempt = now;
  setStatus('Reconnecting…', 'warn');
  showOverlay('Reconnecting…', true);
}

function pathBack() {
  S.lostAt = 0;
  if (S.ended) return;
  hideOverlay();
  setStatus('Connected', 'ok');
}

function reconnect(now) {
  S.lastAttempt = now;
  if (S.signalingLost) {
    endView('The connection to the remote computer was lost');
    return;
  }
  startPeer();
}

// ---- Status and overlay ----------------------------------------------------------------

function setStatus(text, level) {
  S.status = text;
  S.statusLevel = level;
  renderSignal();
}

function finalOverlay(text) {
  showOverlay(text, false);
  $('overlay-back').hidden = !S.home;
}

function finish(text, status) {
  S.ended = true;
  leaveFullscreen();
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
  leaveFullscreen();
  const home = ownHome(S.home);
  if (home) window.location.href = home;
}

// The person ends the session: the bridge hears it, and the page goes back to the panel.
function leave() {
  // Told on the connection too: without the signaling path (the server down) the host would
  // otherwise wait for a viewer that is not coming back.
  if (S.dc.session && S.dc.session.readyState === 'open') sendOn('session', { t: 'bye' });
  toBridge({ kind: 'bye' });
  if (S.home) goHome();
  else endView('You ended the session.');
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
    detachAudio();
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
  S.answered = false;
  S.earlyCandidates = [];
  S.hello = null;
  S.resuming = false;
  S.lastSample = null;
  S.stats = null;
  pc.addTransceiver('video', { direction: 'recvonly' });
  // The remote computer's sound, when it shares it (a host that does not answers inactive).
  pc.addTransceiver('audio', { direction: 'recvonly' });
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
    if (ev.track.kind === 'audio') {
      attachAudio(ev.track);
      return;
    }
    const v = $('video');
    v.srcObject = new MediaStream([ev.track]);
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
        if (!S.lostAt) {
          const now = performance.now();
          pathLost(now);
          // After a change of network the old pair will not come back: no waiting for it.
          if (S.beating && netChanged(now)) reconnect(now);
        }
        break;
      case 'failed':
        // A session that ran before comes back on a new connection, tried by the path watch.
        if (S.beating) {
          if (!S.lostAt) pathLost(performance.now());
          reconnect(performance.now());
          break;
        }
        setStatus('Failed', 'bad');
        retry();
        break;
      default:
        break;
    }
  };
  setStatus('Connecting…', 'wait');
  pc.createOffer()
    .then((offer) => pc.setLocalDescription({ type: 'offer', sdp: offerStereo(offer.sdp) }))
    .then(() => {
      if (S.pc === pc) toBridge({ kind: 'offer', sdp: pc.localDescription.sdp });
    })
    .catch((e) => {
      console.warn('offer', e);
      if (S.pc === pc) retry();
    });
}

// The signaling server is out of reach. A connection that stands needs it no more; one that
// is still being made, or would have to be made again, cannot be without it.
function onSignalingLost() {
  S.signalingLost = true;
  if (!S.pc || S.pc.connectionState !== 'connected') endView('The session ended.');
}

function retry() {
  if (S.ended) return;
  if (S.signalingLost) {
    endView('The connection to the remote computer was lost.');
    return;
  }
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
    S.lastRx = performance.now();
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

// ---- Session channel -------------------------------------------------------------------

const ACTION_NAMES = { cad: 'Ctrl+Alt+Del', lock: 'Lock', restart: 'Restart' };

function quality() {
  const q = document.querySelector('input[name="quality"]:checked');
  return q ? q.value : 'balanced';
}

export function sendSettings(withBlock) {
  const m = { t: 'set', quality: quality(), adaptive: $('adaptive').checked, lockOnEnd: $('perm-lock').checked };
  if (withBlock) m.block = $('perm-block').checked;
  sendOn('session', m);
}

function onSession(m) {
  switch (m.t) {
    case 'ready':
      S.caps = m.caps && typeof m.caps === 'object' ? m.caps : {};
      S.curtainWhy = typeof m.curtain_why === 'string' ? m.curtain_why : '';
      $('curtain').checked = m.on === true;
      renderCaps();
      sendSettings($('perm-block').checked);
      break;
    case 'displays':
      onDisplays(m);
      break;
    case 'perf':
      S.perf = m;
      break;
    case 'beat':
      S.beating = true;
      break;
    case 'result':
      onResult(m);
      break;
    case 'curtain':
      // The person at the remote computer took it back.
      if (m.on === false && $('curtain').checked) {
        $('curtain').checked = false;
        toast("Someone at the remote computer is using it: its monitors are on again");
      }
      break;
    default:
      break;
  }
}

export function renderCaps() {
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
  if (!caps.block) $('perm-block').checked = false;
  if (!caps.lock) $('perm-lock').checked = false;
  // A greyed entry says why it is greyed.
  const why = S.caps && !S.controlAllowed ? 'Needs control of the remote computer' : 'Not available on the remote computer';
  $('perm-block-help').textContent = caps.block
    ? "The person at the remote computer can't use its mouse and keyboard (Ctrl+Alt+Del there ends it)"
    : why;
  $('perm-lock-help').hidden = !!caps.lock;
  $('perm-lock-help').textContent = caps.lock ? '' : why;
  $('curtain').disabled = !caps.curtain;
  if (!caps.curtain) $('curtain').checked = false;
  $('curtain-help').hidden = false;
  $('curtain-help').textContent = caps.curtain
    ? 'Nobody at the remote computer sees what you do; moving its mouse turns the monitors back on'
    : S.curtainWhy === 'settings'
    ? "Not allowed by the remote computer's settings"
    : S.curtainWhy === 'display'
    ? "The remote computer's monitors can't be turned off"
    : why;
  renderControl();
}

function onResult(m) {
  if (m.a === 'curtain') {
    if (!m.ok) {
      $('curtain').checked = !m.on;
      toast('Curtain: ' + (m.msg || 'failed'), { error: true });
    } else {
      $('curtain').checked = !!m.on;
      toast(m.on ? "The remote computer's monitors are off" : "The remote computer's monitors are on again");
    }
    return;
  }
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
    if (i >= 0) toastWithPicture('Showing monitor ' + (i + 1) + (list[i].name ? ': ' + list[i].name : ''));
  }
}

// The host says it switched before the new monitor's picture arrives: the toast waits for the
// picture to change size (or, for a monitor of the same size, a moment) so it never names a
// monitor over the old one's picture.
let pictureToast = null;

function toastWithPicture(text) {
  if (pictureToast) clearTimeout(pictureToast.timer);
  const v = $('video');
  const show = () => {
    if (!pictureToast) return;
    v.removeEventListener('resize', show);
    clearTimeout(pictureToast.timer);
    pictureToast = null;
    toast(text);
  };
  if (pictureToast) v.removeEventListener('resize', pictureToast.show);
  pictureToast = { show, timer: setTimeout(show, 1500) };
  v.addEventListener('resize', show);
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

export function stepMonitor(dir) {
  const n = S.monitors.length;
  if (n < 2) return;
  let i = S.monitors.findIndex((d) => d.id === S.currentMonitor);
  if (i < 0) i = 0;
  const next = S.monitors[(i + dir + n) % n];
  sendOn('session', { t: 'display', id: next.id });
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
    S.hostTakesImages = m.images === true;
    renderClip();
    if (S.wantClip) openClip();
    return;
  }
  if (text.startsWith('{"t":"clipfiles"')) {
    Files.onClipFiles(text, 'host');
    return;
  }
  if (S.clipReady && S.wantClip) toBridge({ kind: 'clip', data: text });
}

// (Re)starts sharing in the process, telling it whether the host takes images (a host that
// does not say so gets text and files only).
function openClip() {
  toBridge({ kind: 'clip-open', images: S.hostTakesImages });
}

function onBridgeClip(data) {
  if (data.startsWith('{"t":"clipfiles"')) {
    Files.onClipFiles(data, 'local');
    return;
  }
  if (S.wantClip) sendOn('clipboard', data);
}

function renderClip() {
  const cb = $('perm-clip');
  cb.disabled = !S.clipReady;
  cb.checked = S.clipReady && S.wantClip;
  const help = $('perm-clip-help');
  help.hidden = S.clipReady;
  help.textContent = S.clipReady ? '' : 'Not shared in this session';
  $('clip-state').hidden = !(S.clipReady && S.wantClip);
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

// In Corvane's own window the window itself goes fullscreen (the browser's notice for a page
// taking the screen would show our loopback address); in a plain browser the page does.
function windowControl() {
  return typeof window.corvaneWindow === 'function' ? window.corvaneWindow : null;
}

function toggleFullscreen() {
  const win = windowControl();
  if (isFullscreen()) {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    if (win) win('normal');
    setFullscreen(false);
  } else {
    const d = document.documentElement;
    if (win) win('fullscreen');
    else if (d.requestFullscreen) d.requestFullscreen().catch(() => {});
    setFullscreen(true);
  }
}

// Leaving the session or ending it gives the window back its normal size.
function leaveFullscreen() {
  if (!isFullscreen()) return;
  const win = windowControl();
  if (win) win('normal');
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  setFullscreen(false);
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
  $('curtain').addEventListener('change', () =>
    sendOn('session', { t: 'act', id: S.actionId++, a: 'curtain', on: $('curtain').checked })
  );
  $('perm-control').addEventListener('change', () => {
    S.wantControl = $('perm-control').checked;
    if (!S.wantControl) {
      // Release before the switch takes effect, or held keys would stay down remotely.
      if (S.controlAllowed && S.dc.input && S.dc.input.readyState === 'open') sendOn('input', { t: 'ra' });
    }
    renderControl();
  });
  $('perm-clip').addEventListener('change', () => {
    S.wantClip = $('perm-clip').checked;
    renderClip();
    if (S.wantClip && S.clipReady) openClip();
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

  $('disconnect').addEventListener('click', leave);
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

  wireGate({ denied: endView, leave });
}

function closeFilePanel() {
  Files.close();
}

// ---- Start -----------------------------------------------------------------------------

wireChrome();
wireAudio();
wireInput();
wireTouch();
Files.wire();
renderSignal();
openTransport();
