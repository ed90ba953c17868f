// A whole session between two Corvane processes on this machine, through their own pages:
// a local corvane-signal, a host copy whose screen is an Xvfb of its own, and a viewer copy.
// Each copy opens its window in its own Chromium as it would for a user; the window runs
// headless here and this script drives its pages over the browser's debugging port. A small
// X client (xprobe) plays the person at each screen: it records what arrives on the host's
// screen and reads and writes each side's clipboard.
//
// Runs in a private network namespace of its own (see CMakeLists.txt), so the fixed ports of
// the signaling server, the LAN listener and the single-instance endpoint are ours.
// Arguments: corvane, corvane-signal, xprobe and the instance-port preload library.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFile, execFileSync } = require('node:child_process');
const { ROOT, artifactDir, waitFor, spawnTracked, startXvfb } = require('./fixture');
const { Instance, Probe, killAll, setScratch, waitListening, waitVideo } = require('./hosts');

const [CORVANE, SIGNAL, XPROBE, PRELOAD] = process.argv.slice(2);
const SIGNAL_ADDR = '127.0.0.1:21116';
const HOST_SCREEN = [1280, 720];
const LONG = 45000; // deadline for steps that cross the network and the video pipeline

let tmp;

function log(msg) {
  console.log(((Date.now() - T0) / 1000).toFixed(1).padStart(6) + 's ' + msg);
}
const T0 = Date.now();

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// A PNG of random pixels: it hardly compresses, so it crosses the clipboard channel in many
// parts.
function noisePNG(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const rows = [];
  for (let y = 0; y < h; y++) rows.push(Buffer.from([0]), crypto.randomBytes(w * 3));
  const zlib = require('node:zlib');
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Puts an image on a display's clipboard the way a person's application would: xclip holds it
// (in the foreground, so that teardown ends it) until something else is copied there.
async function copyImage(display, type, file) {
  const p = spawnTracked('xclip', ['-quiet', '-selection', 'clipboard', '-t', type, '-i', file], {
    env: { DISPLAY: display, PATH: process.env.PATH },
    stdio: 'ignore',
  });
  await sleep(200);
  if (p.exitCode !== null) throw new Error('xclip could not take the clipboard');
}

// The bytes of a display's clipboard in the given format; null when it has none.
function pasteImage(display, type) {
  return new Promise((resolve) => {
    execFile(
      'xclip',
      ['-selection', 'clipboard', '-t', type, '-o'],
      { env: { DISPLAY: display, PATH: process.env.PATH }, encoding: 'buffer', maxBuffer: 64 << 20, timeout: 10000 },
      (err, stdout) => resolve(err ? null : stdout)
    );
  });
}

// Waits until something accepts TCP connections at host:port.
// The map state of the host's "being viewed" bar on an X display, found by its window name:
// 'IsViewable', 'IsUnMapped', or '' when there is no such window.
function barState(display, name) {
  const w = windowInfo(display, name);
  return w ? w.state : '';
}

// xwininfo's account of the window named `name`: map state and place on the screen; null
// when there is none.
function windowInfo(display, name) {
  try {
    const out = execFileSync('xwininfo', ['-name', name], {
      env: { DISPLAY: display, PATH: process.env.PATH },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const num = (re) => Number((out.match(re) || [])[1]);
    return {
      state: (out.match(/Map State: (\w+)/) || [])[1] || '',
      x: num(/Absolute upper-left X:\s+(-?\d+)/),
      y: num(/Absolute upper-left Y:\s+(-?\d+)/),
      w: num(/Width:\s+(\d+)/),
      h: num(/Height:\s+(\d+)/),
    };
  } catch (e) {
    return null;
  }
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(artifactDir(), name) });
}

async function main() {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-session-'));
  setScratch(tmp);
  const driver = path.join(ROOT, 'node_modules', 'playwright-core');
  for (const f of [driver, '/usr/bin/chromium', CORVANE, SIGNAL, XPROBE, PRELOAD]) {
    if (!f || !fs.existsSync(f)) {
      console.log('skipped: missing ' + f);
      return 77;
    }
  }
  const { chromium } = require(driver);

  // The window's browser: the system Chromium, headless, with a debugging port for this
  // script, and with plain address candidates (nothing in the namespace answers mDNS names).
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(
    path.join(bin, 'chromium'),
    '#!/bin/sh\nunset LD_PRELOAD CORVANE_TEST_INSTANCE_PORT\n' +
      'exec /usr/bin/chromium --headless --disable-gpu --remote-debugging-port=0 ' +
      '--disable-features=WebRtcHideLocalIpsWithMdns "$@"\n',
    { mode: 0o755 }
  );

  const hostDisplay = await startXvfb(HOST_SCREEN);
  const viewerDisplay = await startXvfb([800, 600]);
  log('screens ' + hostDisplay + ' (host) and ' + viewerDisplay + ' (viewer)');
  // The viewer's desktop has a window manager, as people's do: the window's fullscreen is
  // one that the window manager grants.
  const wm = spawnTracked('openbox', [], { env: { DISPLAY: viewerDisplay, PATH: process.env.PATH, HOME: tmp }, stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 300));
  if (wm.exitCode !== null) throw new Error('openbox did not start');
  const hostProbe = new Probe(XPROBE, hostDisplay);
  const viewerProbe = new Probe(XPROBE, viewerDisplay);
  await hostProbe.ready();
  await viewerProbe.ready();

  // No metrics address: its default port is the one the viewer copy's endpoint takes below.
  let signal = spawnTracked(SIGNAL, ['--listen', SIGNAL_ADDR, '--metrics', 'off'], { stdio: 'ignore' });
  await waitListening('127.0.0.1', 21116, 'corvane-signal');

  const server = 'ws://' + SIGNAL_ADDR + '/ws';
  const host = new Instance('host', { display: hostDisplay, settings: { server } });
  // The viewer copy shares the namespace: its single-instance endpoint moves aside, and it
  // leaves the LAN port to the host.
  const viewer = new Instance('viewer', { display: viewerDisplay, settings: { server, lan: false }, env: { LD_PRELOAD: PRELOAD, CORVANE_TEST_INSTANCE_PORT: '21120' } });
  const report = crypto.randomBytes(3000).toString('hex');
  fs.writeFileSync(path.join(host.home, 'report.txt'), report);
  // Large enough that a transfer is still under way when the page goes away.
  fs.writeFileSync(path.join(host.home, 'big.bin'), crypto.randomBytes(64 << 20));
  host.start(CORVANE, bin);
  viewer.start(CORVANE, bin);

  try {
    const hp = await host.attach(chromium);
    const vp = await viewer.attach(chromium);
    vp.on('dialog', (d) => d.accept());
    log('both windows open');

    // Each copy signs in and shows its ID.
    const idOf = async (page, who) =>
      waitFor(async () => {
        const t = (await page.locator('#device-id').innerText()).trim();
        return /^\d{3} \d{3} \d{3}$/.test(t) ? t : null;
      }, who + ' ID', LONG);
    // The one-time password a host's panel shows.
    const otpOf = (page, what) =>
      waitFor(async () => {
        const t = (await page.locator('#otp-code').innerText()).trim();
        return /^[^·\s]{4,}$/.test(t) ? t : null;
      }, what);
    // Connects to a host whose key is not the one remembered under `name`: the warning shows
    // both keys and no password field; accepted, the one-time password lets the viewer in.
    const acceptChangedKey = async (target, name, oldKey, newKey, otp, what) => {
      await vp.fill('#target', target);
      await vp.click('#connect-btn');
      await vp.waitForURL(/\/session\/[0-9a-f]{32}\/$/, { timeout: LONG });
      await waitFor(() => vp.locator('#key-change').isVisible(), what + ': key change warning', LONG);
      assert.equal(await vp.locator('#kc-peer').innerText(), name);
      assert.equal(await vp.locator('#kc-old').innerText(), oldKey);
      assert.equal(await vp.locator('#kc-new').innerText(), newKey);
      assert.equal(await vp.locator('#auth-pw').isVisible(), false);
      await shot(vp, 'session-viewer-key-changed-' + what.replace(/ /g, '-') + '.png');
      await vp.click('#kc-accept');
      await waitFor(() => vp.locator('#auth-pw').isVisible(), what + ': password dialog after accepting', LONG);
      await vp.fill('#auth-pw', otp);
      await vp.press('#auth-pw', 'Enter');
      await waitVideo(vp, what + ': video after accepting the new key');
      log(what + ': changed key warned about, accepted; password accepted');
      await vp.click('#disconnect');
      await vp.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/, { timeout: LONG });
    };
    const hostID = await idOf(hp, 'host');
    const viewerID = await idOf(vp, 'viewer');
    assert.notEqual(hostID, viewerID);
    assert.equal(await hp.locator('#chip-text').innerText(), 'Online');
    log('host ' + hostID + ', viewer ' + viewerID);
    await shot(hp, 'session-host-panel.png');

    // ---- By ID, approved on the host's control panel ----
    await vp.fill('#target', hostID);
    await vp.click('#connect-btn');
    await vp.waitForURL(/\/session\/[0-9a-f]{32}\/$/, { timeout: LONG });
    const sessionURL = vp.url();
    await waitFor(() => vp.locator('#auth').isVisible(), 'authentication dialog', LONG);
    assert.equal(await vp.locator('#auth-peer').innerText(), hostID);
    assert.equal(await vp.title(), 'Corvane — ' + hostID);
    await vp.click('#auth-request');
    await waitFor(() => hp.locator('#request-dialog').isVisible(), 'request dialog on the host', LONG);
    assert.equal(await hp.locator('#request-peer').innerText(), viewerID);
    await shot(hp, 'session-host-request.png');
    await hp.click('[data-decision="control"]');
    await waitFor(async () => !(await hp.locator('#request-dialog').isVisible()), 'request dialog closed');
    const v1 = await waitVideo(vp, 'video after approval');
    assert.deepEqual([v1.w, v1.h], HOST_SCREEN);
    assert.equal(await vp.locator('#auth').isVisible(), false);
    log('approved; video ' + v1.w + 'x' + v1.h + ', ' + v1.decoded + ' frames decoded');
    await waitFor(
      async () => (await hp.locator('#incoming-list').innerText()).includes(viewerID + ' is viewing and controlling'),
      'incoming session on the host panel'
    );
    // The host's own screen says so too, in a window of ours above the others.
    const barName = 'Corvane: ' + viewerID + ' is controlling this computer';
    await waitFor(() => barState(hostDisplay, barName) === 'IsViewable', 'the bar on the host screen', LONG);
    log('bar shown on the host screen');

    // ---- Input reaches the host's screen ----
    await waitFor(() => vp.evaluate(() => document.body.classList.contains('controlling')), 'control', LONG);
    const box = await vp.locator('#video').boundingBox();
    const rect = await vp.evaluate(() => {
      const v = document.getElementById('video');
      const r = v.getBoundingClientRect();
      const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight, 1);
      return { x: r.left + (r.width - v.videoWidth * s) / 2, y: r.top + (r.height - v.videoHeight * s) / 2, s };
    });
    assert.ok(box.width > 0);
    // A point a quarter into the picture from its top left corner.
    const at = [HOST_SCREEN[0] / 4, HOST_SCREEN[1] / 4];
    await vp.mouse.click(rect.x + at[0] * rect.s, rect.y + at[1] * rect.s);
    const press = await waitFor(() => hostProbe.events('press ')[0], 'click on the host screen', LONG);
    const [, button, px, py] = press.split(' ').map(Number);
    assert.equal(button, 1);
    assert.ok(Math.abs(px - at[0]) <= 2 && Math.abs(py - at[1]) <= 2, 'click landed at ' + press);
    await vp.keyboard.type('hi');
    await waitFor(() => hostProbe.events('key ').length >= 2, 'keys on the host screen', LONG);
    assert.deepEqual(hostProbe.events('key ').slice(0, 2), ['key h h', 'key i i']);
    log('click and keys arrived: ' + press);

    // ---- Text clipboard, both ways ----
    await hostProbe.setClipboard('copied on the host');
    await waitFor(async () => (await viewerProbe.clipboard()) === 'copied on the host', 'host clipboard on the viewer', LONG);
    await viewerProbe.setClipboard('copied on the viewer');
    await waitFor(async () => (await hostProbe.clipboard()) === 'copied on the viewer', 'viewer clipboard on the host', LONG);
    log('clipboard both ways');

    // ---- Images on the clipboard, both ways, byte for byte ----
    const hostPNG = noisePNG(400, 300);
    const viewerPNG = noisePNG(320, 200);
    fs.writeFileSync(path.join(tmp, 'host.png'), hostPNG);
    fs.writeFileSync(path.join(tmp, 'viewer.png'), viewerPNG);
    await copyImage(hostDisplay, 'image/png', path.join(tmp, 'host.png'));
    await waitFor(async () => {
      const got = await pasteImage(viewerDisplay, 'image/png');
      return got !== null && got.equals(hostPNG);
    }, 'host image on the viewer', LONG);
    await copyImage(viewerDisplay, 'image/png', path.join(tmp, 'viewer.png'));
    await waitFor(async () => {
      const got = await pasteImage(hostDisplay, 'image/png');
      return got !== null && got.equals(viewerPNG);
    }, 'viewer image on the host', LONG);
    // An image is no text: the text clipboard on the other side is empty, not the bytes.
    assert.equal(await hostProbe.clipboard(), '');
    log('images both ways (' + hostPNG.length + ' and ' + viewerPNG.length + ' bytes)');
    // By now the picture shows what the host's screen recorded.
    await shot(vp, 'session-viewer-live.png');

    // Both ends sit on the same network: the connection is direct, and the popover says so.
    await vp.click('#signal');
    // The picture row comes with the next statistics tick, which may follow the route.
    await waitFor(async () => {
      const t = await vp.locator('#conn-rows').innerText();
      return t.includes('Connected · Direct (LAN)') && /Picture\s+1280×720/.test(t);
    }, 'direct route and picture size', LONG);
    await shot(vp, 'session-viewer-connection.png');
    await vp.keyboard.press('Escape');
    await waitFor(async () => !(await vp.locator('#conn-pop').isVisible()), 'popover closed');

    // "Take screenshot" saves the remote picture through the save service.
    await vp.click('[data-menu="menu-actions"]');
    await vp.click('#screenshot');
    await waitFor(async () => (await vp.locator('#toasts').innerText()).startsWith('Screenshot saved'), 'screenshot toast', LONG);
    const downloads = path.join(viewer.home, 'Downloads');
    const pngs = fs.readdirSync(downloads).filter((n) => n.endsWith('.png'));
    assert.equal(pngs.length, 1);
    assert.match(pngs[0], new RegExp('^Corvane ' + hostID.replace(/ /g, '') + ' \\d{4}-\\d{2}-\\d{2} \\d{2}\\.\\d{2}\\.\\d{2}\\.png$'));
    const png = fs.readFileSync(path.join(downloads, pngs[0]));
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], HOST_SCREEN);
    log('screenshot saved: ' + pngs[0]);

    // ---- Files: download from the host's home, upload into it ----
    await waitFor(async () => !(await vp.locator('#files-btn').isDisabled()), 'file transfer ready', LONG);
    await vp.click('#files-btn');
    const entry = vp.locator('.fp-entry', { has: vp.locator('.fp-name', { hasText: /^report\.txt$/ }) });
    await waitFor(async () => (await entry.count()) === 1, 'host home listed', LONG);
    await entry.locator('.fp-dl').click();
    const saved = path.join(viewer.home, 'Downloads', 'report.txt');
    await waitFor(
      async () => (await vp.locator('.tr-row >> nth=0 >> .tr-status').innerText()) === 'Saved to ' + saved,
      'download saved',
      LONG
    );
    assert.equal(fs.readFileSync(saved, 'utf8'), report);
    const upload = crypto.randomBytes(300000);
    await vp.setInputFiles('#fp-input', { name: 'upload.bin', mimeType: 'application/octet-stream', buffer: upload });
    const landed = path.join(host.home, 'upload.bin');
    await waitFor(
      async () => (await vp.locator('.tr-row >> nth=0 >> .tr-status').innerText()) === 'Saved to ' + landed,
      'upload saved',
      LONG
    );
    assert.ok(fs.readFileSync(landed).equals(upload));
    await waitFor(async () => (await vp.locator('.fp-name', { hasText: /^upload\.bin$/ }).count()) === 1, 'listing refreshed');
    await shot(vp, 'session-viewer-files.png');
    await vp.click('#fp-close');
    log('download and upload landed');

    // ---- The page goes away mid-download: no partial file is left behind ----
    // A reload closes the page with the download under way; the session resumes. (The host's
    // side of a cut upload is covered where its file handler closes.)
    const leftovers = (dir, prefix) => fs.readdirSync(dir).filter((n) => n.startsWith(prefix));
    await vp.click('#files-btn');
    const big = vp.locator('.fp-entry', { has: vp.locator('.fp-name', { hasText: /^big\.bin$/ }) });
    await waitFor(async () => (await big.count()) === 1, 'large file listed', LONG);
    await big.locator('.fp-dl').click();
    await waitFor(async () => leftovers(downloads, 'big').length > 0, 'download under way', LONG);
    await vp.reload();
    await waitVideo(vp, 'video after a reload mid-download');
    await waitFor(async () => leftovers(downloads, 'big').length === 0, 'partial download removed', LONG);
    log('a download cut by the page going away left nothing behind');

    // ---- A reload resumes without asking again ----
    const pcsBefore = await vp.evaluate(() => window.__pcs.length);
    await vp.reload();
    assert.equal(vp.url(), sessionURL);
    await waitVideo(vp, 'video after reload');
    assert.equal(await vp.locator('#auth').isVisible(), false);
    assert.equal(await hp.locator('#request-dialog').isVisible(), false);
    assert.ok(pcsBefore >= 1);
    log('resumed after reload');

    // The host's user presses Disconnect on the bar: the session ends at both ends, and the
    // viewer's page offers the way back to the control panel.
    const disc = windowInfo(hostDisplay, 'Disconnect');
    assert.ok(disc && disc.state === 'IsViewable', 'the bar\'s Disconnect button: ' + JSON.stringify(disc));
    await hostProbe.click(disc.x + Math.floor(disc.w / 2), disc.y + Math.floor(disc.h / 2));
    await waitFor(async () => !(await hp.locator('#incoming').isVisible()), 'host session gone', LONG);
    await waitFor(() => vp.locator('#overlay-back').isVisible(), 'the viewer told the session ended', LONG);
    await vp.click('#overlay-back');
    await vp.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/, { timeout: LONG });
    log('the bar\'s Disconnect ended the session');
    await waitFor(() => barState(hostDisplay, barName) !== 'IsViewable', 'the bar gone', LONG);
    // The session is in the host's history, as the user allowed it.
    await waitFor(
      async () => (await hp.locator('#history-list > li >> nth=0').innerText()).includes(viewerID + ' controlled'),
      'the session in the host history',
      LONG
    );
    assert.match(await hp.locator('#history-list > li >> nth=0 >> .history-details').innerText(), /^Allowed by you · through the server · key /);
    // With the files that crossed, on the panel and in the history file.
    const crossed = await hp.locator('#history-list > li >> nth=0 >> .history-files li').allInnerTexts();
    assert.ok(crossed.includes('Received upload.bin (293.0 KB)'), 'files in the history: ' + crossed);
    assert.ok(crossed.includes('Sent report.txt (' + (report.length / 1024).toFixed(1) + ' KB)'), 'files in the history: ' + crossed);
    const kept = JSON.parse(fs.readFileSync(path.join(host.config, 'history.json'), 'utf8')).sessions;
    assert.equal(kept.length, 1);
    assert.equal(kept[0].peer, viewerID);
    assert.equal(kept[0].mode, 'control');
    assert.equal(kept[0].auth, 'approved');
    assert.deepEqual(
      kept[0].files.filter((f) => f.name === 'upload.bin'),
      [{ name: 'upload.bin', size: 300000, sent: false }]
    );

    // ---- By address on the LAN, with the one-time password ----
    const otp = await otpOf(hp, 'one-time password');
    await vp.fill('#target', '127.0.0.1');
    await vp.click('#connect-btn');
    await vp.waitForURL(/\/session\/[0-9a-f]{32}\/$/, { timeout: LONG });
    assert.notEqual(vp.url(), sessionURL);
    await waitFor(() => vp.locator('#auth').isVisible(), 'password dialog', LONG);
    // The hint offers the password once the host has proved its key, which may come just
    // after the dialog shows.
    await waitFor(
      async () => (await vp.locator('#auth-hint').innerText()) === 'Enter the password shown on the remote device.',
      'password hint',
      LONG
    );
    await vp.fill('#auth-pw', otp + 'x');
    await vp.click('#auth-submit');
    const wrong = await waitFor(async () => (await vp.locator('#auth-error').innerText()).trim(), 'wrong password answer', LONG);
    assert.match(wrong, /^That password is not right\. \d tries? left\.$/);
    log('wrong password: ' + wrong);
    await shot(vp, 'session-viewer-password.png');
    await vp.fill('#auth-pw', otp);
    await vp.press('#auth-pw', 'Enter');
    const v2 = await waitVideo(vp, 'video after the password');
    assert.deepEqual([v2.w, v2.h], HOST_SCREEN);
    assert.equal(await hp.locator('#request-dialog').isVisible(), false);
    log('password accepted; video decodes');
    await shot(hp, 'session-host-panel-connected.png');

    // Fullscreen is the window's own, not the page's (whose notice would name our loopback
    // address); leaving it gives the window back.
    const state = () =>
      vp.evaluate(() => ({ page: !!document.fullscreenElement, window: matchMedia('(display-mode: fullscreen)').matches }));
    assert.deepEqual(await state(), { page: false, window: false });
    await vp.click('[data-menu="menu-display"]');
    await vp.click('#fullscreen');
    await waitFor(async () => (await state()).window, 'window fullscreen', LONG);
    assert.equal((await state()).page, false, 'the page took the screen itself');
    await vp.evaluate(() => document.getElementById('fullscreen').click());
    await waitFor(async () => !(await state()).window, 'window back to normal', LONG);

    await vp.click('#disconnect');
    await vp.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/, { timeout: LONG });
    await shot(vp, 'session-viewer-panel.png');
    // The LAN session with the one-time password is the newest of the host's history.
    await waitFor(
      async () => /^One-time password · from /.test(await hp.locator('#history-list > li >> nth=0 >> .history-details').innerText()),
      'the LAN session in the host history',
      LONG
    );
    assert.equal(await hp.locator('#history-list > li').count(), 2);

    // The viewer's recent list names the key it remembered for the host.
    const oldFP = (await hp.locator('#key-fp').innerText()).trim();
    assert.match(oldFP, /^([0-9A-F]{4} ){5}[0-9A-F]{4}$/);
    await waitFor(
      async () => (await vp.locator('.recent-row', { hasText: hostID }).innerText()).includes('key ' + oldFP),
      'remembered key in the recent list'
    );

    // ---- Another device at a remembered address ----
    // The host computer is set up again: a new device key (and so a new ID) at the same
    // address. The viewer remembered the old key for 127.0.0.1: it warns with both keys and
    // asks for no password until the person accepts the new key.
    await host.quit();
    assert.equal(host.p.exitCode, 0, 'host exit: ' + host.diagnostics());
    fs.rmSync(path.join(host.config, 'identity.json'));
    fs.rmSync(path.join(host.config, 'browser', 'DevToolsActivePort'), { force: true });
    host.start(CORVANE, bin);
    const hp2 = await host.attach(chromium);
    const newID = await idOf(hp2, 'host after setting up again');
    assert.notEqual(newID, hostID);
    const newFP = await waitFor(async () => (await hp2.locator('#key-fp').innerText()).trim(), 'new key');
    assert.notEqual(newFP, oldFP);
    const otp2 = await otpOf(hp2, 'one-time password after setting up again');
    await acceptChangedKey('127.0.0.1', '127.0.0.1', oldFP, newFP, otp2, 'by address');

    // ---- The host's old ID, another key ----
    // A signaling server whose registry hands the old ID to the new key (as a hostile or
    // wrongly restored server would): connecting by that ID, the viewer warns again.
    const priv = JSON.parse(fs.readFileSync(path.join(host.config, 'identity.json'), 'utf8')).private_key;
    const newKey = Buffer.from(priv, 'base64').subarray(32).toString('base64');
    await host.quit();
    signal.kill('SIGKILL');
    await waitFor(() => signal.exitCode !== null || signal.signalCode !== null, 'corvane-signal gone');
    const data = path.join(tmp, 'signal-data');
    fs.mkdirSync(data);
    fs.writeFileSync(path.join(data, 'devices.json'), JSON.stringify({ devices: { [newKey]: hostID.replace(/ /g, '') } }));
    signal = spawnTracked(SIGNAL, ['--listen', SIGNAL_ADDR, '--metrics', 'off', '--data', data], { stdio: 'ignore' });
    await waitListening('127.0.0.1', 21116, 'corvane-signal again');
    fs.rmSync(path.join(host.config, 'browser', 'DevToolsActivePort'), { force: true });
    host.start(CORVANE, bin);
    const hp3 = await host.attach(chromium);
    // The panel first shows the ID the host had last, then the one the server gives.
    await waitFor(async () => (await hp3.locator('#device-id').innerText()).trim() === hostID, 'host under its old ID', LONG);
    // The viewer's key is not in this server's registry: it signs in under a new ID.
    await waitFor(async () => /^\d{3} \d{3} \d{3}$/.test((await vp.locator('#device-id').innerText()).trim()) &&
      (await vp.locator('#device-id').innerText()).trim() !== viewerID, 'viewer signed in again', LONG);
    const otp3 = await otpOf(hp3, 'one-time password under the old ID');
    await acceptChangedKey(hostID, hostID, oldFP, newFP, otp3, 'by ID');

    assert.deepEqual(host.errors, []);
    assert.deepEqual(viewer.errors, []);
    await viewer.quit();
    await host.quit();
    assert.equal(viewer.p.exitCode, 0, 'viewer exit: ' + viewer.diagnostics());
    assert.equal(host.p.exitCode, 0, 'host exit: ' + host.diagnostics());
    return 0;
  } catch (e) {
    for (const inst of [host, viewer]) {
      if (!inst.page) continue;
      const state = await inst.page
        .evaluate(async () => ({
          url: location.href,
          overlay: document.getElementById('overlay-text') && document.getElementById('overlay-text').innerText,
          signal: document.getElementById('signal') && document.getElementById('signal').title,
          pcs: (window.__pcs || []).map((pc) => pc.connectionState + '/' + pc.iceConnectionState + '/' + pc.signalingState),
          ice: await Promise.all(
            (window.__pcs || []).map(async (pc) => {
              const seen = [];
              (await pc.getStats()).forEach((r) => {
                if (r.type.endsWith('candidate')) seen.push(r.type + ' ' + r.address + ' ' + r.candidateType);
                if (r.type === 'candidate-pair') seen.push('pair ' + r.state);
              });
              return pc.iceGatheringState + ': ' + seen.join(', ');
            })
          ),
        }))
        .catch((err) => String(err));
      console.log(inst.name + ' page: ' + JSON.stringify(state));
    }
    console.log('--- host ---\n' + host.diagnostics());
    console.log('--- viewer ---\n' + viewer.diagnostics());
    throw e;
  }
}

// Whatever hangs, the children must not outlive the test.
setTimeout(() => {
  console.log('FAIL the test did not finish in 220 s');
  killAll();
  process.exit(1);
}, 220000).unref();

main()
  .then((code) => {
    killAll();
    log(code === 0 ? 'ok' : 'skipped');
    process.exit(code);
  })
  .catch((e) => {
    console.log('FAIL ' + (e && e.stack ? e.stack : e));
    killAll();
    process.exit(1);
  });
