// The web viewer end to end: a browser with nothing of Corvane in it opens the page that a
// real corvane-signal serves over TLS (a certificate made here), signs in as a device of its
// own, and connects by ID to a real Corvane host whose screen is an Xvfb of its own: with the
// one-time code, with the host user's approval, and once the key it remembered for the host
// no longer matches. On the way: the picture, a click and typed keys arriving on the host's
// X server, text pasted both ways, a file downloaded and one uploaded.
//
// Runs in a private network namespace (see CMakeLists.txt) with a veth pair whose ends are
// both inside it, so that ICE has an address to use and nothing leaves the namespace.
// Arguments: corvane, corvane-signal, xprobe.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { ROOT, artifactDir, waitFor } = require('./fixture');
const { killAll, setScratch, spawnTracked, startWebHost, waitVideo } = require('./hosts');

const [CORVANE, SIGNAL, XPROBE] = process.argv.slice(2);
const ADDR = '192.0.2.1';
const PORT = 8443;
const ORIGIN = 'https://' + ADDR + ':' + PORT;
const HOST_SCREEN = [1024, 640];
const LONG = 45000;

const T0 = Date.now();
function log(msg) {
  console.log(((Date.now() - T0) / 1000).toFixed(1).padStart(6) + 's ' + msg);
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(artifactDir(), name) });
}

// A key's fingerprint as the page shows it: the first 12 bytes of its SHA-256, six groups.
function fingerprint(b64) {
  const hex = crypto.createHash('sha256').update(Buffer.from(b64, 'base64')).digest('hex').slice(0, 24).toUpperCase();
  return hex.match(/.{4}/g).join(' ');
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-web-'));
  setScratch(tmp);
  const driver = path.join(ROOT, 'node_modules', 'playwright-core');
  for (const f of [driver, '/usr/bin/chromium', CORVANE, SIGNAL, XPROBE]) {
    if (!f || !fs.existsSync(f)) {
      console.log('skipped: missing ' + f);
      return 77;
    }
  }
  const { chromium } = require(driver);

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  try {
    const { display: hostDisplay, host, probe: hostProbe, panel: hp, hostID, otp, files } = await startWebHost({
      corvane: CORVANE, signal: SIGNAL, xprobe: XPROBE, chromium, addr: ADDR, port: PORT, screen: HOST_SCREEN, long: LONG });
    log('host ' + hostID);

    // A fresh profile; the certificate is one the person accepted (the page still runs in a
    // secure context, as over a trusted one).
    const context = await browser.newContext({
      ignoreHTTPSErrors: true,
      acceptDownloads: true,
      viewport: { width: 1280, height: 800 },
    });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
    await context.addInitScript(() => {
      const Base = window.RTCPeerConnection;
      if (!Base) return;
      window.__pcs = [];
      window.RTCPeerConnection = class extends Base {
        constructor(...args) {
          super(...args);
          window.__pcs.push(this);
        }
      };
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    if (process.env.UI_DEBUG) page.on('console', (m) => log('page: ' + m.text()));
    page.on('dialog', (d) => d.accept());
    // Nothing is loaded from anywhere but the server (blob: URLs are the page's own downloads).
    const foreign = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(ORIGIN + '/') && !r.url().startsWith('blob:' + ORIGIN)) foreign.push(r.url());
    });

    // ---- Sign-in: an ID of its own, kept across visits ----
    await page.goto(ORIGIN + '/');
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    const myID = await waitFor(async () => {
      const t = (await page.locator('#ws-self').innerText()).trim();
      return /^\d{3} \d{3} \d{3}$/.test(t) ? t : null;
    }, 'browser ID', LONG);
    assert.notEqual(myID, hostID);
    // The key stays in the browser and cannot be taken out of it.
    const stored = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const r = indexedDB.open('corvane');
          r.onsuccess = () => {
            const g = r.result.transaction('kv').objectStore('kv').get('key');
            g.onsuccess = () => resolve({ type: g.result.privateKey.type, extractable: g.result.privateKey.extractable, alg: g.result.privateKey.algorithm.name });
          };
        })
    );
    assert.deepEqual(stored, { type: 'private', extractable: false, alg: 'Ed25519' });
    await page.reload();
    await waitFor(async () => (await page.locator('#ws-self').innerText()).trim() === myID, 'same ID after reload', LONG);
    await shot(page, 'web-start.png');
    log('browser signed in as ' + myID + ', again after a reload');

    // Refusals read as sentences, and the page stays ready for the next try.
    for (const [target, said] of [
      ['12345', "Enter the nine digits of the remote computer's ID."],
      ['999 999 999', 'No computer with this ID is online.'],
      [myID, "That is this browser's own ID."],
    ]) {
      await page.fill('#ws-target', target);
      await page.click('#ws-connect');
      await waitFor(async () => (await page.locator('#ws-error').innerText()) === said, 'refusal for ' + target, LONG);
      assert.equal(await page.locator('#ws-connect').isDisabled(), false);
    }

    const connectTo = async () => {
      await page.fill('#ws-target', hostID.replace(/ /g, '-'));
      await page.click('#ws-connect');
      await waitFor(() => page.locator('#auth').isVisible(), 'authentication dialog', LONG);
    };

    // ---- By ID with the one-time code ----
    await connectTo();
    assert.equal(await page.locator('#auth-peer').innerText(), hostID);
    await page.fill('#auth-pw', await otp());
    await page.press('#auth-pw', 'Enter');
    const v = await waitVideo(page, 'picture with the one-time code');
    assert.deepEqual([v.w, v.h], HOST_SCREEN);
    log('picture ' + v.w + 'x' + v.h);

    // ---- Click and keys on the host's X server ----
    await waitFor(() => page.evaluate(() => document.body.classList.contains('controlling')), 'control', LONG);
    const rect = await page.evaluate(() => {
      const el = document.getElementById('video');
      const r = el.getBoundingClientRect();
      const s = Math.min(r.width / el.videoWidth, r.height / el.videoHeight, 1);
      return { x: r.left + (r.width - el.videoWidth * s) / 2, y: r.top + (r.height - el.videoHeight * s) / 2, s };
    });
    const at = [HOST_SCREEN[0] / 4, HOST_SCREEN[1] / 4];
    await page.mouse.click(rect.x + at[0] * rect.s, rect.y + at[1] * rect.s);
    const press = await waitFor(() => hostProbe.events('press ')[0], 'click on the host screen', LONG);
    const [, button, px, py] = press.split(' ').map(Number);
    assert.equal(button, 1);
    assert.ok(Math.abs(px - at[0]) <= 2 && Math.abs(py - at[1]) <= 2, 'click landed at ' + press);
    await page.keyboard.type('hi');
    await waitFor(() => hostProbe.events('key ').length >= 2, 'keys on the host screen', LONG);
    assert.deepEqual(hostProbe.events('key ').slice(0, 2), ['key h h', 'key i i']);
    log('click and keys arrived: ' + press);

    // ---- Text, both ways ----
    await hostProbe.setClipboard('copied on the host');
    await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText().catch(() => ''))) === 'copied on the host', 'host text in the browser', LONG);
    await page.evaluate(() => navigator.clipboard.writeText('pasted from the browser'));
    const keysBefore = hostProbe.events('key ').length;
    // As people press it: Ctrl let go before the V.
    await page.keyboard.down('Control');
    await page.keyboard.down('v');
    await page.keyboard.up('Control');
    await page.keyboard.up('v');
    await waitFor(async () => (await hostProbe.clipboard()) === 'pasted from the browser', 'browser text on the host', LONG);
    // The paste key itself follows the text, with Ctrl still down on the host (Ctrl+V).
    const pasted = await waitFor(() => hostProbe.events('key ').slice(keysBefore).find((k) => k.startsWith('key v')), 'paste key on the host', LONG);
    assert.equal(pasted, 'key v \x16', 'the V arrived without Ctrl: ' + JSON.stringify(pasted));
    log('text pasted both ways');

    // ---- Files copied on the host arrive as downloads ----
    const copied = path.join(host.home, 'copied on the host.txt');
    fs.writeFileSync(copied, 'a file copied on the host');
    const offered = page.waitForEvent('download', { timeout: LONG });
    const xclip = spawnTracked('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'text/uri-list', '-i'], {
      env: { DISPLAY: hostDisplay, PATH: process.env.PATH },
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    xclip.stdin.end('file://' + encodeURI(copied) + '\n');
    const copyDownload = await offered;
    assert.equal(copyDownload.suggestedFilename(), 'copied on the host.txt');
    assert.equal(fs.readFileSync(await copyDownload.path(), 'utf8'), 'a file copied on the host');
    await waitFor(async () => (await page.locator('#toasts').innerText()).includes('ready: saved as downloads'), 'copied files toast', LONG);
    log('a file copied on the host offered as a download');

    // ---- Files: a download from the host's home, an upload into it ----
    await waitFor(async () => !(await page.locator('#files-btn').isDisabled()), 'file transfer ready', LONG);
    await page.click('#files-btn');
    const entry = page.locator('.fp-entry', { has: page.locator('.fp-name', { hasText: /^report\.txt$/ }) });
    await waitFor(async () => (await entry.count()) === 1, 'host home listed', LONG);
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: LONG }), entry.locator('.fp-dl').click()]);
    assert.equal(download.suggestedFilename(), 'report.txt');
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), files.report);
    // It went to the origin's private file system piece by piece, not into the page's memory.
    const staged = await page.evaluate(async () => {
      const names = [];
      for await (const k of (await navigator.storage.getDirectory()).keys()) names.push(k);
      return names;
    });
    assert.ok(staged.some((n) => n.startsWith('dl-')), 'nothing staged on disk: ' + JSON.stringify(staged));
    const upload = crypto.randomBytes(3 << 20);
    const upPath = path.join(tmp, 'from-browser.bin');
    fs.writeFileSync(upPath, upload);
    await page.setInputFiles('#fp-input', upPath);
    const landed = path.join(host.home, 'from-browser.bin');
    await waitFor(() => fs.existsSync(landed) && fs.statSync(landed).size === upload.length, 'upload on the host', LONG);
    assert.ok(fs.readFileSync(landed).equals(upload));
    await shot(page, 'web-session.png');
    log('download and upload');
    await page.click('#fp-close');

    // ---- Disconnect: back to the start, signed in ----
    await page.click('#disconnect');
    await waitFor(() => page.locator('#web-start').isVisible(), 'start view again', LONG);
    await waitFor(async () => (await page.locator('#ws-self').innerText()).trim() === myID, 'signed in again', LONG);

    // ---- By ID with the host user's approval ----
    await connectTo();
    await page.click('#auth-request');
    await waitFor(() => hp.locator('#request-dialog').isVisible(), 'request dialog on the host', LONG);
    assert.equal(await hp.locator('#request-peer').innerText(), myID);
    await hp.click('[data-decision="control"]');
    await waitVideo(page, 'picture after approval');
    log('approved by the host user');
    await page.click('#disconnect');
    await waitFor(() => page.locator('#web-start').isVisible(), 'start view after approval', LONG);

    // ---- The remembered key no longer matches ----
    const hostKey = await page.evaluate(
      (id) =>
        new Promise((resolve) => {
          const r = indexedDB.open('corvane');
          r.onsuccess = () => {
            const g = r.result.transaction('kv').objectStore('kv').get('hosts');
            g.onsuccess = () => resolve(((g.result || {})[id] || {}).key || '');
          };
        }),
      hostID.replace(/ /g, '')
    );
    assert.equal(Buffer.from(hostKey, 'base64').length, 32, 'the host key was remembered on first use');
    const otherKey = crypto.randomBytes(32).toString('base64');
    await page.evaluate(
      ([id, k]) =>
        new Promise((resolve) => {
          const r = indexedDB.open('corvane');
          r.onsuccess = () => {
            const tx = r.result.transaction('kv', 'readwrite');
            tx.objectStore('kv').put({ [id]: { key: k, since: '2026-12-01T10:00:00Z' } }, 'hosts');
            tx.oncomplete = () => resolve();
          };
        }),
      [hostID.replace(/ /g, ''), otherKey]
    );
    await page.fill('#ws-target', hostID);
    await page.click('#ws-connect');
    await waitFor(() => page.locator('#key-change').isVisible(), 'key change warning', LONG);
    assert.equal(await page.locator('#kc-peer').innerText(), hostID);
    assert.equal(await page.locator('#kc-old').innerText(), fingerprint(otherKey));
    assert.equal(await page.locator('#kc-new').innerText(), fingerprint(hostKey));
    assert.equal(await page.locator('#auth-pw').isVisible(), false);
    await shot(page, 'web-key-changed.png');
    await page.click('#kc-accept');
    await waitFor(() => page.locator('#auth-pw').isVisible(), 'password dialog after accepting', LONG);
    await page.fill('#auth-pw', await otp());
    await page.press('#auth-pw', 'Enter');
    await waitVideo(page, 'picture after accepting the new key');
    log('changed key warned about with both fingerprints, accepted');

    assert.deepEqual(errors, []);
    assert.deepEqual(foreign, []);
    await context.close();
    await host.quit();
    return 0;
  } finally {
    await browser.close().catch(() => {});
    killAll();
  }
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.log('FAIL ' + (e && e.stack ? e.stack : e));
    killAll();
    process.exit(1);
  }
);
