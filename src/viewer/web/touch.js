// Touch screens: gestures on the picture become the host's mouse, and a bar gives what a
// phone's keyboard lacks.
//   one finger tapped              a left click where it touched
//   one finger held still          a right click (long press)
//   one finger dragged             a left-button drag; once zoomed in, it pans the picture
//   two fingers dragged together   the wheel, both ways
//   two fingers pinched            zooms into the picture around them (and pans with them)
// The bar's keyboard button focuses a hidden input, which brings up the on-screen keyboard;
// what is typed there goes to the host as text, Backspace and Enter as keys. Ctrl, Alt and
// Meta stay down for the next key, tap or typed character; Esc, Tab, the arrows and a few
// combinations are keys of their own.

import { $, S, el } from './common.js';
import { controlling, norm, sendInput } from './input.js';

// How far (CSS pixels) a finger may wander and still tap or long-press.
const SLOP = 10;
const LONG_PRESS_MS = 550;
// Two fingers become a pinch once their distance changes by this share, a scroll once their
// midpoint moves by SLOP first.
const PINCH_SHARE = 0.12;
const MAX_ZOOM = 5;
// Wheel units (as a browser's pixel deltas) per CSS pixel the fingers move.
const SCROLL_FACTOR = 2;
// The hidden input holds this much so that Backspace has something to delete (a keyboard
// sends nothing for Backspace in an empty field).
const FILLER = '  ';

const MODS = [
  ['Ctrl', 'ControlLeft'],
  ['Alt', 'AltLeft'],
  ['Meta', 'MetaLeft'],
];
// The bar's keys: [label, key codes pressed together, title].
const KEYS = [
  ['Esc', ['Escape']],
  ['Tab', ['Tab']],
  ['←', ['ArrowLeft'], 'Left'],
  ['↑', ['ArrowUp'], 'Up'],
  ['↓', ['ArrowDown'], 'Down'],
  ['→', ['ArrowRight'], 'Right'],
  ['Ctrl+Alt+Del', ['ControlLeft', 'AltLeft', 'Delete']],
  ['Alt+Tab', ['AltLeft', 'Tab']],
  ['Alt+F4', ['AltLeft', 'F4']],
];

const latched = new Set(); // modifier codes held for the next key
let g = null; // the gesture under way
const zoom = { s: 1, x: 0, y: 0 };

export function isTouch() {
  return 'ontouchstart' in window || (navigator.maxTouchPoints || 0) > 0;
}

// ---- Keys --------------------------------------------------------------------------------

function renderLatched() {
  for (const b of document.querySelectorAll('#touch-bar [data-mod]'))
    b.setAttribute('aria-pressed', latched.has(b.dataset.mod) ? 'true' : 'false');
}

// Presses `codes` together with the latched modifiers and lets them go in reverse.
function pressKeys(codes) {
  const all = [...latched, ...codes.filter((c) => !latched.has(c))];
  for (const c of all) sendInput({ t: 'kd', c });
  for (const c of all.slice().reverse()) sendInput({ t: 'ku', c });
  latched.clear();
  renderLatched();
}

// A character typed on the on-screen keyboard: text, or with a modifier latched the key of
// a letter or digit (Ctrl+C is a shortcut, not a character).
function typeText(s) {
  if (latched.size && s.length === 1 && /[a-z0-9]/i.test(s)) {
    pressKeys([/[0-9]/.test(s) ? 'Digit' + s : 'Key' + s.toUpperCase()]);
    return;
  }
  sendInput({ t: 'tx', s });
  if (latched.size) {
    latched.clear();
    renderLatched();
  }
}

// ---- Gestures ----------------------------------------------------------------------------

function applyZoom() {
  const v = $('video');
  const w = v.offsetWidth;
  const h = v.offsetHeight;
  zoom.s = Math.min(MAX_ZOOM, Math.max(1, zoom.s));
  // The picture always covers the element's box: no panning past its edges.
  zoom.x = Math.min(0, Math.max(w - w * zoom.s, zoom.x));
  zoom.y = Math.min(0, Math.max(h - h * zoom.s, zoom.y));
  if (zoom.s === 1) zoom.x = zoom.y = 0;
  S.zoom = zoom.s;
  v.style.transformOrigin = '0 0';
  v.style.transform = zoom.s === 1 ? '' : `translate(${zoom.x}px, ${zoom.y}px) scale(${zoom.s})`;
  document.body.classList.toggle('zoomed', zoom.s > 1);
}

export function resetZoom() {
  zoom.s = 1;
  applyZoom();
}

// A point of a touch relative to the video element's untransformed box.
function local(t) {
  const v = $('video');
  const r = v.parentElement.getBoundingClientRect();
  return { x: t.clientX - r.left - v.offsetLeft, y: t.clientY - r.top - v.offsetTop };
}

function two(list) {
  const a = list[0];
  const b = list[1];
  return {
    mid: { x: (a.clientX + b.clientX) / 2, y: (a.clientY + b.clientY) / 2 },
    dist: Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY),
  };
}

function click(button, at) {
  const p = norm(at);
  const mods = [...latched];
  for (const c of mods) sendInput({ t: 'kd', c });
  sendInput({ t: 'mm', x: p.x, y: p.y });
  sendInput({ t: 'md', b: button, x: p.x, y: p.y });
  sendInput({ t: 'mu', b: button, x: p.x, y: p.y });
  for (const c of mods.reverse()) sendInput({ t: 'ku', c });
  if (mods.length) {
    latched.clear();
    renderLatched();
  }
}

function endDrag(at) {
  if (g && g.mode === 'drag') {
    const p = norm(at);
    sendInput({ t: 'mu', b: 0, x: p.x, y: p.y });
  }
}

function onStart(ev) {
  // Gestures start on the picture (not on the overlay and its buttons). Zooming works without
  // control too; what would reach the host is dropped by sendInput then.
  if (!g && ev.target !== $('video')) return;
  ev.preventDefault();
  const n = ev.touches.length;
  if (n === 1 && !g) {
    const t = ev.touches[0];
    g = { mode: 'one', start: { clientX: t.clientX, clientY: t.clientY }, last: { clientX: t.clientX, clientY: t.clientY } };
    const mine = g;
    g.timer = setTimeout(() => {
      if (g !== mine || g.mode !== 'one') return;
      g.mode = 'done';
      click(2, g.start);
    }, LONG_PRESS_MS);
    return;
  }
  if (n === 2 && (!g || g.mode === 'one' || g.mode === 'drag' || g.mode === 'pan')) {
    if (g) {
      clearTimeout(g.timer);
      endDrag(g.last);
    }
    const t = two(ev.touches);
    const l = local({ clientX: t.mid.x, clientY: t.mid.y });
    g = {
      mode: 'two', mid0: t.mid, dist0: t.dist, last: t.mid,
      s0: zoom.s,
      // The picture's point under the fingers, in untransformed element pixels.
      anchor: { x: (l.x - zoom.x) / zoom.s, y: (l.y - zoom.y) / zoom.s },
    };
    return;
  }
  // A third finger, or a second one after a long press: nothing more until all are lifted.
  if (g) {
    clearTimeout(g.timer);
    endDrag(g.last);
    g.mode = 'done';
  }
}

function onMove(ev) {
  if (!g) return;
  ev.preventDefault();
  if (g.mode === 'one' || g.mode === 'drag' || g.mode === 'pan') {
    const t = ev.touches[0];
    if (!t) return;
    const at = { clientX: t.clientX, clientY: t.clientY };
    if (g.mode === 'one') {
      if (Math.hypot(at.clientX - g.start.clientX, at.clientY - g.start.clientY) <= SLOP) return;
      clearTimeout(g.timer);
      if (zoom.s > 1) {
        g.mode = 'pan';
      } else {
        g.mode = 'drag';
        const p = norm(g.start);
        sendInput({ t: 'mm', x: p.x, y: p.y });
        sendInput({ t: 'md', b: 0, x: p.x, y: p.y });
      }
    }
    if (g.mode === 'pan') {
      zoom.x += at.clientX - g.last.clientX;
      zoom.y += at.clientY - g.last.clientY;
      applyZoom();
    } else {
      const p = norm(at);
      sendInput({ t: 'mm', x: p.x, y: p.y });
    }
    g.last = at;
    return;
  }
  if (g.mode === 'two' || g.mode === 'pinch' || g.mode === 'scroll') {
    if (ev.touches.length < 2) return;
    const t = two(ev.touches);
    if (g.mode === 'two') {
      if (g.dist0 > 0 && Math.abs(t.dist / g.dist0 - 1) > PINCH_SHARE) g.mode = 'pinch';
      else if (Math.hypot(t.mid.x - g.mid0.x, t.mid.y - g.mid0.y) > SLOP) g.mode = 'scroll';
      else return;
    }
    if (g.mode === 'pinch') {
      zoom.s = Math.min(MAX_ZOOM, Math.max(1, g.s0 * (g.dist0 > 0 ? t.dist / g.dist0 : 1)));
      const l = local({ clientX: t.mid.x, clientY: t.mid.y });
      zoom.x = l.x - g.anchor.x * zoom.s;
      zoom.y = l.y - g.anchor.y * zoom.s;
      applyZoom();
    } else {
      // Fingers going up move the content up: the wheel scrolls down.
      const dx = Math.round((g.last.x - t.mid.x) * SCROLL_FACTOR);
      const dy = Math.round((g.last.y - t.mid.y) * SCROLL_FACTOR);
      if (dx || dy) sendInput({ t: 'wh', dx, dy });
    }
    g.last = t.mid;
  }
}

function onEnd(ev) {
  if (!g) return;
  ev.preventDefault();
  if (ev.touches.length > 0) {
    // One of two fingers lifted: the gesture is over; the other finger does nothing more.
    if (g.mode !== 'one' && g.mode !== 'drag' && g.mode !== 'pan') g.mode = 'done';
    return;
  }
  clearTimeout(g.timer);
  if (ev.type === 'touchend' && g.mode === 'one') click(0, g.start);
  else endDrag(g.last);
  g = null;
}

// ---- Wiring ------------------------------------------------------------------------------

function bar() {
  const b = el('div', 'touch-bar');
  b.id = 'touch-bar';
  const kbd = el('input', 'touch-input');
  kbd.id = 'touch-kbd';
  kbd.type = 'text';
  kbd.setAttribute('aria-label', 'Type on the remote computer');
  for (const [k, v] of [['autocomplete', 'off'], ['autocapitalize', 'off'], ['autocorrect', 'off'], ['spellcheck', 'false'], ['enterkeyhint', 'send']])
    kbd.setAttribute(k, v);
  const key = (label, title) => {
    const btn = el('button', 'touch-key', label);
    btn.type = 'button';
    if (title) btn.title = title;
    // The keyboard stays up: the bar's buttons never take the focus.
    btn.addEventListener('pointerdown', (e) => e.preventDefault());
    b.append(btn);
    return btn;
  };
  const open = key('⌨', 'Keyboard');
  open.id = 'touch-open';
  open.addEventListener('click', () => {
    if (document.activeElement === kbd) kbd.blur();
    else {
      refill(kbd);
      kbd.focus();
    }
  });
  for (const [label, code] of MODS) {
    const m = key(label);
    m.dataset.mod = code;
    m.setAttribute('aria-pressed', 'false');
    m.addEventListener('click', () => {
      if (latched.has(code)) latched.delete(code);
      else latched.add(code);
      renderLatched();
    });
  }
  for (const [label, codes, title] of KEYS) key(label, title).addEventListener('click', () => pressKeys(codes));
  b.append(kbd);
  return { b, kbd };
}

function refill(kbd) {
  kbd.value = FILLER;
  try {
    kbd.setSelectionRange(FILLER.length, FILLER.length);
  } catch (e) {
    // not every input type has a selection
  }
}

function wireKeyboard(kbd) {
  kbd.addEventListener('focus', () => document.body.classList.add('typing'));
  kbd.addEventListener('blur', () => document.body.classList.remove('typing'));
  kbd.addEventListener('beforeinput', (ev) => {
    if (ev.isComposing || ev.inputType === 'insertCompositionText') return; // at compositionend
    ev.preventDefault();
    if (!controlling()) return;
    if (ev.inputType === 'insertText' || ev.inputType === 'insertReplacementText') {
      const s = ev.data || (ev.dataTransfer && ev.dataTransfer.getData('text/plain')) || '';
      if (s) typeText(s);
    } else if (ev.inputType === 'deleteContentBackward') {
      pressKeys(['Backspace']);
    } else if (ev.inputType === 'deleteContentForward') {
      pressKeys(['Delete']);
    } else if (ev.inputType === 'insertLineBreak' || ev.inputType === 'insertParagraph') {
      pressKeys(['Enter']);
    }
  });
  kbd.addEventListener('compositionend', (ev) => {
    if (ev.data && controlling()) typeText(ev.data);
    refill(kbd);
  });
  kbd.addEventListener('input', () => {
    if (kbd.value !== FILLER) refill(kbd);
  });
  // Keys that type nothing come as key events alone (a hardware keyboard, Enter on most
  // on-screen ones); those that type go through beforeinput. 229: the keyboard's IME has it.
  const named = new Set(['Enter', 'Backspace', 'Delete', 'Tab', 'Escape', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);
  kbd.addEventListener('keydown', (ev) => {
    if (ev.keyCode === 229 || !named.has(ev.key)) return;
    ev.preventDefault();
    if (controlling()) pressKeys([ev.key === 'Enter' ? 'Enter' : ev.code || ev.key]);
  });
}

export function wireTouch() {
  if (!isTouch()) return;
  document.body.classList.add('touch');
  const { b, kbd } = bar();
  document.body.append(b);
  wireKeyboard(kbd);
  const stage = $('stage');
  const opts = { passive: false };
  stage.addEventListener('touchstart', onStart, opts);
  stage.addEventListener('touchmove', onMove, opts);
  stage.addEventListener('touchend', onEnd, opts);
  stage.addEventListener('touchcancel', onEnd, opts);
  window.addEventListener('resize', applyZoom);
}
