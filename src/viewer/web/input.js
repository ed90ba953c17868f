// Remote input: the pointer and keyboard events the page sends on the "input" channel.

import { $, S, isMac, sendOn } from './common.js';
import { renderCaps, sendSettings, stepMonitor } from './viewer.js';

let pendingMove = null;
let moveFrame = 0;
const translated = new Set();
// Keys whose press went to the host as a key ("kd"), by code, with the name sent. Their release
// goes the same way, whatever the modifiers are by then (Ctrl let go before the U of Ctrl+U).
const pressed = new Map();
// Pointer buttons pressed on the host and not yet released.
const buttons = new Set();
// Keys whose press the page kept for itself (monitor switching); their release stays local too.
const swallowed = new Set();

export function controlling() {
  return S.wantControl && S.controlAllowed && !!S.dc.input && S.dc.input.readyState === 'open';
}

export function sendInput(ev) {
  if (!controlling()) return;
  sendOn('input', ev);
}

export function onInput(m) {
  if (m.t === 'ready') {
    S.controlAllowed = true;
    S.remoteOS = typeof m.os === 'string' ? m.os : '';
    renderControl();
    renderCaps();
    if ($('perm-block').checked) sendSettings(true);
  } else if (m.t === 'local') {
    $('local-note').hidden = !m.busy;
  }
}

export function renderControl() {
  const cb = $('perm-control');
  cb.disabled = !S.controlAllowed;
  cb.checked = S.controlAllowed && S.wantControl;
  // Said once the session is known to be view only (its session channel is up).
  const viewOnly = !!S.caps && !S.controlAllowed;
  const help = $('perm-control-help');
  help.hidden = !viewOnly;
  help.textContent = viewOnly ? 'This session may only view the remote screen' : '';
  document.body.classList.toggle('controlling', controlling());
  if (!S.controlAllowed) $('local-note').hidden = true;
}

export function releaseAll() {
  pendingMove = null;
  translated.clear();
  pressed.clear();
  buttons.clear();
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
  // A touch zoom (touch.js) scales the element and what it shows alike.
  const z = S.zoom || 1;
  let scale = Math.min(r.width / z / vw, r.height / z / vh);
  if (S.viewMode === 'shrink') scale = Math.min(scale, 1);
  scale *= z;
  const w = vw * scale;
  const h = vh * scale;
  return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h };
}

export function norm(ev) {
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

// Fingers on a touch screen are touch.js's gestures, not a mouse.
function byTouch(ev) {
  return ev.pointerType === 'touch' && document.body.classList.contains('touch');
}

export function wireInput() {
  const v = $('video');
  const stage = $('stage');
  v.addEventListener('pointermove', (ev) => {
    if (!controlling() || byTouch(ev)) return;
    pendingMove = norm(ev);
    if (!moveFrame) moveFrame = requestAnimationFrame(flushMove);
  });
  v.addEventListener('pointerdown', (ev) => {
    if (!controlling() || byTouch(ev)) return;
    ev.preventDefault();
    try {
      v.setPointerCapture(ev.pointerId);
    } catch (e) {
      // capture is a nicety for drags
    }
    stage.focus({ preventScroll: true });
    pendingMove = null;
    const p = norm(ev);
    buttons.add(ev.button);
    sendInput({ t: 'md', b: ev.button, x: p.x, y: p.y });
  });
  v.addEventListener('pointerup', (ev) => {
    if (!controlling() || byTouch(ev)) return;
    flushMove();
    const p = norm(ev);
    buttons.delete(ev.button);
    sendInput({ t: 'mu', b: ev.button, x: p.x, y: p.y });
  });
  // The browser took the pointer away (a touch became a scroll, say): no pointerup follows.
  v.addEventListener('pointercancel', (ev) => {
    if (byTouch(ev)) return;
    const p = norm(ev);
    for (const b of buttons) sendInput({ t: 'mu', b, x: p.x, y: p.y });
    buttons.clear();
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
  // Where the local clipboard must reach the host before the paste key does, the transport
  // holds the keys back from the paste key on and hands them on once the text has gone.
  if (S.transport && S.transport.pasteKey && S.transport.pasteKey(ev, down, keyNow)) return;
  keyNow(ev, down);
}

function keyNow(ev, down) {
  // A key down on the host is released there wherever the focus has gone meanwhile.
  if (!down && pressed.has(ev.code)) {
    const sent = pressed.get(ev.code);
    pressed.delete(ev.code);
    translated.delete(ev.code);
    sendInput({ t: 'ku', c: sent });
    return;
  }
  const t = ev.target;
  if (t && t.closest && t.closest('#toolbar, #auth, #file-panel, #touch-bar')) return;
  if (!controlling()) return;
  if (
    down &&
    S.monitors.length >= 2 &&
    ev.ctrlKey &&
    ev.altKey &&
    !ev.shiftKey &&
    !ev.metaKey &&
    (ev.code === 'PageDown' || ev.code === 'PageUp')
  ) {
    // Ctrl+Alt+Page Down / Up: window managers keep Ctrl+Alt+arrows for their workspaces.
    ev.preventDefault();
    swallowed.add(ev.code);
    if (!ev.repeat) stepMonitor(ev.code === 'PageDown' ? 1 : -1);
    return;
  }
  if (!down && swallowed.delete(ev.code)) return;
  if (!down && translated.delete(ev.code)) {
    ev.preventDefault();
    return;
  }
  // A key that is down on the host repeats as a key, not as a character.
  if (down && S.kbdMode === 'translate' && !pressed.has(ev.code)) {
    const chars = [...(ev.key || '')];
    const altGr = ev.getModifierState && ev.getModifierState('AltGraph');
    if (chars.length === 1 && !ev.metaKey && (!ev.ctrlKey || altGr)) {
      ev.preventDefault();
      translated.add(ev.code);
      sendInput({ t: 'tx', s: ev.key });
      return;
    }
  }
  if (!ev.code) return;
  if (ev.key !== 'Escape') ev.preventDefault();
  const c = keyCode(ev.code);
  if (down) pressed.set(ev.code, c);
  sendInput({ t: down ? 'kd' : 'ku', c });
}
