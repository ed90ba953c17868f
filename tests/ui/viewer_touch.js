// The viewer page on a phone: Playwright's touch device profile (390 x 844, hasTouch) against
// the app's viewer page, its gestures and on-screen keyboard applied by the input sink to an X
// server, and the layout at 360 px wide in both orientations. Registered by viewer_test.js,
// which gives the harness.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { artifactDir, waitFor } = require('./fixture');

const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 3 };

// Starts a harness on a phone and waits until the page controls the host.
async function phone(env) {
  const h = new env.Harness(env.browser, env.hello());
  h.contextOptions = PHONE;
  await h.start();
  await waitFor(() => h.visible('#auth'), 'auth dialog', 40000);
  await h.toPage('auth', { t: 'ok', control: true, token: env.token });
  await waitFor(async () => !(await h.visible('#overlay')), 'video playing', 30000);
  await h.toPage('input', { t: 'ready', os: 'linux' });
  await waitFor(() => h.visible('#touch-bar'), 'touch bar');
  return h;
}

// Raw touch points through the browser's input pipeline (what a touch screen produces).
class Fingers {
  constructor(h) {
    this.h = h;
  }
  async open() {
    this.cdp = await this.h.ctx.newCDPSession(this.h.viewer);
  }
  send(type, points) {
    return this.cdp.send('Input.dispatchTouchEvent', {
      type,
      touchPoints: points.map(([x, y], i) => ({ x, y, id: i + 1, radiusX: 4, radiusY: 4, force: 1 })),
    });
  }
  // Moves the fingers from `from` to `to` (lists of [x, y]) in `steps` steps.
  async slide(from, to, steps) {
    for (let i = 1; i <= steps; i++) {
      const at = from.map(([x, y], k) => [x + ((to[k][0] - x) * i) / steps, y + ((to[k][1] - y) * i) / steps]);
      await this.send('touchMove', at);
      await new Promise((r) => setTimeout(r, 16));
    }
  }
}

// Tap = click, one-finger drag = left drag, long press = right click, two-finger drag = wheel,
// pinch = zoom (the host coordinates follow the zoom; one finger then pans), and the bar's
// keyboard types text, Backspace and Enter; its modifiers and combinations press keys
// together. What the page sent reaches an X server
// through the real controller, and nothing is left held.
async function touchGestures(env) {
  const sink = new env.InputSink(['--events']);
  const h = await phone(env);
  try {
    await sink.ready();
    const f = new Fingers(h);
    await f.open();
    const box = await h.viewer.locator('#video').boundingBox();
    const pic = () => h.viewer.evaluate(() => {
      const v = document.getElementById('video');
      return { vw: v.videoWidth, vh: v.videoHeight, w: v.offsetWidth, h: v.offsetHeight };
    });
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    const sent = () => h.hostMsgs('input');
    const count = async (pred) => (await sent()).filter(pred).length;

    // A tap in the middle: one left click there.
    await h.viewer.touchscreen.tap(cx, cy);
    await waitFor(async () => (await count((m) => m.t === 'mu' && m.b === 0)) === 1, 'tap');
    const down = (await sent()).find((m) => m.t === 'md');
    assert.equal(down.b, 0);
    assert.ok(Math.abs(down.x - 0.5) < 0.01 && Math.abs(down.y - 0.5) < 0.01, JSON.stringify(down));
    assert.equal(await sink.ask(h, 'events'), 'events b1+ b1-');

    // One finger dragged: the left button held along the way.
    await f.send('touchStart', [[cx - 60, cy - 60]]);
    await f.slide([[cx - 60, cy - 60]], [[cx + 60, cy + 60]], 6);
    await f.send('touchEnd', []);
    await waitFor(async () => (await count((m) => m.t === 'mu' && m.b === 0)) === 2, 'drag');
    const drag = (await sent()).filter((m) => m.t === 'md' || m.t === 'mu');
    assert.ok(drag[2].t === 'md' && drag[3].t === 'mu' && drag[3].x > drag[2].x + 0.1, JSON.stringify(drag));
    assert.equal(await sink.ask(h, 'events'), 'events b1+ b1-');

    // A long press: a right click, and nothing when the finger lifts.
    await f.send('touchStart', [[cx - 40, cy]]);
    await waitFor(async () => (await count((m) => m.t === 'mu' && m.b === 2)) === 1, 'long press', 5000);
    await f.send('touchEnd', []);
    assert.equal(await sink.ask(h, 'events'), 'events b3+ b3-');
    assert.equal(await count((m) => m.t === 'md' && m.b === 0), 2, 'no left click after a long press');

    // Two fingers pushed up the screen: the wheel scrolls down (button 5), and no click.
    const before = (await sent()).length;
    const start = [[cx - 30, cy + 80], [cx + 30, cy + 80]];
    const end = [[cx - 30, cy - 80], [cx + 30, cy - 80]];
    await f.send('touchStart', start);
    await f.slide(start, end, 10);
    await f.send('touchEnd', []);
    await waitFor(async () => (await sent()).slice(before).some((m) => m.t === 'wh'), 'scroll');
    const wheel = (await sent()).slice(before);
    assert.ok(wheel.every((m) => m.t === 'wh' && m.dy > 0), JSON.stringify(wheel));
    assert.ok(wheel.reduce((a, m) => a + m.dy, 0) >= 240, JSON.stringify(wheel));
    assert.match(await sink.ask(h, 'events'), /^events( b5\+ b5-)+$/);

    // Two fingers drawn apart around the middle: the picture zooms in about 2.5 times, and a
    // tap 40 px right of the middle now lands 40 / 2.5 px of the picture right of it.
    const p0 = [[cx - 40, cy], [cx + 40, cy]];
    const p1 = [[cx - 100, cy], [cx + 100, cy]];
    await f.send('touchStart', p0);
    await f.slide(p0, p1, 8);
    await f.send('touchEnd', []);
    const zoom = await h.viewer.evaluate(() => document.getElementById('video').style.transform);
    const s = Number((/scale\(([\d.]+)\)/.exec(zoom) || [])[1]);
    assert.ok(Math.abs(s - 2.5) < 0.2, zoom);
    const { vw, vh, w, h: eh } = await pic();
    const shown = Math.min(w / vw, eh / vh, 1) * vw; // the picture's width on the page, unzoomed
    await h.viewer.touchscreen.tap(cx + 40, cy);
    await waitFor(async () => (await count((m) => m.t === 'mu' && m.b === 0)) === 3, 'tap when zoomed');
    const zoomed = (await sent()).filter((m) => m.t === 'md' && m.b === 0)[2];
    const want = 0.5 + 40 / s / shown;
    assert.ok(Math.abs(zoomed.x - want) < 0.02 && Math.abs(zoomed.y - 0.5) < 0.02, JSON.stringify({ zoomed, want }));
    // Zoomed in, one finger pans the picture and sends nothing to the host.
    const shift = async () => {
      const t = await h.viewer.evaluate(() => document.getElementById('video').style.transform);
      return Number((/translate\(([-\d.]+)px/.exec(t) || [])[1]);
    };
    const x0 = await shift();
    const sentBefore = (await sent()).length;
    await f.send('touchStart', [[cx, cy]]);
    await f.slide([[cx, cy]], [[cx - 60, cy]], 6);
    await f.send('touchEnd', []);
    assert.ok(Math.abs(x0 - 60 - (await shift())) < 1, 'panned from ' + x0 + ' to ' + (await shift()));
    assert.equal((await sent()).length, sentBefore, 'panning sent input');
    // Pinched back out: the picture is whole again.
    await f.send('touchStart', p1);
    await f.slide(p1, p0, 8);
    await f.send('touchEnd', []);
    await waitFor(async () => (await h.viewer.evaluate(() => document.getElementById('video').style.transform)) === '', 'zoom out');
    assert.equal(await sink.ask(h, 'events'), 'events b1+ b1-');

    // The keyboard button focuses the hidden input; what is typed there goes to the host:
    // text, Backspace and Enter from the keys, and Backspace as an on-screen keyboard sends
    // it (a beforeinput with no key of its own).
    await h.viewer.touchscreen.tap(...(await center(h, '#touch-open')));
    await waitFor(() => h.viewer.evaluate(() => document.activeElement && document.activeElement.id === 'touch-kbd'), 'keyboard focus');
    await h.viewer.keyboard.type('hi');
    await h.viewer.keyboard.press('Backspace');
    await h.viewer.keyboard.press('Enter');
    await h.viewer.evaluate(() => {
      const k = document.getElementById('touch-kbd');
      k.dispatchEvent(new InputEvent('beforeinput', { inputType: 'deleteContentBackward', cancelable: true, bubbles: true }));
    });
    await waitFor(async () => (await count((m) => m.t === 'ku' && m.c === 'Backspace')) === 2, 'typed');
    assert.equal(await sink.ask(h, 'events'), 'events k:h k:i k:BackSpace k:Return k:BackSpace');
    // Still focused: the bar's buttons do not take the focus (the keyboard stays up).
    await h.viewer.touchscreen.tap(...(await center(h, '[data-mod="ControlLeft"]')));
    assert.equal(await h.viewer.evaluate(() => document.activeElement.id), 'touch-kbd');
    assert.equal(await h.viewer.getAttribute('[data-mod="ControlLeft"]', 'aria-pressed'), 'true');
    await h.viewer.keyboard.type('c');
    await waitFor(async () => (await count((m) => m.t === 'ku' && m.c === 'ControlLeft')) === 1, 'Ctrl+C');
    assert.equal(await h.viewer.getAttribute('[data-mod="ControlLeft"]', 'aria-pressed'), 'false');
    await h.viewer.touchscreen.tap(...(await center(h, '#touch-bar button:text-is("Ctrl+Alt+Del")')));
    await h.viewer.touchscreen.tap(...(await center(h, '#touch-bar button:text-is("Esc")')));
    await waitFor(async () => (await count((m) => m.t === 'ku' && m.c === 'Escape')) === 1, 'Esc');
    assert.equal(await sink.ask(h, 'events'), 'events k:Control_L k:c k:Control_L k:Alt_L k:Delete k:Escape');
    assert.equal(await sink.held(h), 'held;');
  } finally {
    sink.close();
    await h.close();
  }
}

async function center(h, sel) {
  await h.viewer.locator(sel).scrollIntoViewIfNeeded();
  const b = await h.viewer.locator(sel).boundingBox();
  assert.ok(b, sel);
  return [b.x + b.width / 2, b.y + b.height / 2];
}

function inside(b, vw, vh, what) {
  assert.ok(b, what + ': not shown');
  assert.ok(b.x >= -0.5 && b.y >= -0.5 && b.x + b.width <= vw + 0.5 && b.y + b.height <= vh + 0.5, what + ' ' + JSON.stringify(b) + ' in ' + vw + 'x' + vh);
}

// From 360 px wide, upright and sideways: nothing runs off the page, the toolbar, picture
// and touch bar stack without overlapping, and a menu opens within the window.
async function smallScreens(env) {
  const h = await phone(env);
  try {
    for (const [vw, vh] of [[360, 640], [640, 360], [390, 844], [844, 390]]) {
      const what = vw + 'x' + vh;
      await h.viewer.setViewportSize({ width: vw, height: vh });
      await waitFor(() => h.viewer.evaluate(([w, hh]) => innerWidth === w && innerHeight === hh, [vw, vh]), 'resize ' + what);
      const layout = await h.viewer.evaluate(() => ({
        scrollW: document.documentElement.scrollWidth,
        scrollH: document.documentElement.scrollHeight,
      }));
      assert.ok(layout.scrollW <= vw && layout.scrollH <= vh, what + ' ' + JSON.stringify(layout));
      const bar = await h.viewer.locator('#toolbar').boundingBox();
      const video = await h.viewer.locator('#video').boundingBox();
      const keys = await h.viewer.locator('#touch-bar').boundingBox();
      inside(bar, vw, vh, 'toolbar ' + what);
      inside(video, vw, vh, 'picture ' + what);
      inside(keys, vw, vh, 'touch bar ' + what);
      assert.ok(bar.y + bar.height <= video.y + 0.5 && video.y + video.height <= keys.y + 0.5, what + ': bars overlap the picture');
      assert.ok(video.height >= vh / 2, what + ': the picture gets ' + video.height + ' px');
      // The last toolbar button can be scrolled to and the Display menu opens inside.
      await h.viewer.locator('#disconnect').scrollIntoViewIfNeeded();
      inside(await h.viewer.locator('#disconnect').boundingBox(), vw, vh, 'disconnect ' + what);
      await h.viewer.touchscreen.tap(...(await center(h, '[data-menu="menu-display"]')));
      await waitFor(() => h.visible('#menu-display'), 'display menu ' + what);
      await h.viewer.screenshot({ path: path.join(artifactDir(), 'viewer-touch-' + what + '.png') });
      const menu = await h.viewer.locator('#menu-display').boundingBox();
      inside(menu, vw, vh, 'display menu ' + what);
      assert.ok(menu.y + menu.height <= keys.y + 0.5, what + ': the menu runs under the touch bar');
      assert.ok(menu.height >= Math.min(200, keys.y - bar.y - bar.height - 20), what + ': the menu is squashed to ' + menu.height + ' px');
      await h.viewer.touchscreen.tap(...(await center(h, '[data-menu="menu-display"]')));
      await waitFor(async () => !(await h.visible('#menu-display')), 'menu closed ' + what);
    }
  } finally {
    await h.close();
  }
}

module.exports = { touchGestures, smallScreens };
