// A device on the LAN answering in the place of a host whose key this viewer remembers, against
// the real corvane and its own window: the device speaks the direct protocol on a port of this
// script and, once the viewer's page has made its offer, sends as its signals what the
// application itself tells the page. None of it may reach the page as the application's word:
//  1. A greeting that calls the device's key the remembered one, then a real WebRTC answer
//     (from a Chromium page of this script) and a "hello" signed with the device's own key:
//     the page still warns that the key changed, offers no password field, and nothing is
//     remembered.
//  2. A greeting that leads "home" to a server of its own, the end of the session, the loss of
//     signaling, clipboard data: the person is never told the session ended, and Back leads to
//     the application's panel.
// known_hosts.json stays as it was throughout, and the window itself loads no document from
// anywhere else, whatever a page asks for.
//
// Runs in a private network namespace of its own (see CMakeLists.txt), so the fixed ports of
// the application are ours; a veth pair inside it gives the two browsers an address that ICE
// uses. Argument: corvane.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const crypto = require('node:crypto');
const { ROOT, acceptWebSocket, waitFor, spawnTracked, killChildren, startXvfb } = require('./fixture');

const [CORVANE] = process.argv.slice(2);
const LONG = 45000;
const GENUINE = crypto.randomBytes(32).toString('base64'); // the key remembered for the host
// The device's own key: it names it, and proves it.
const DEVICE = crypto.generateKeyPairSync('ed25519');
const IMPOSTOR = DEVICE.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
const SESSION = 'lan-1';

// A device key as the page shows it: SHA-256, first 12 bytes, six groups of four hex digits.
function keyFingerprint(b64) {
  const hex = crypto.createHash('sha256').update(Buffer.from(b64, 'base64')).digest('hex').slice(0, 24).toUpperCase();
  return hex.match(/.{4}/g).join(' ');
}

function sdpFingerprint(sdp) {
  const m = /^a=fingerprint:(\S+) ([0-9A-Fa-f:]+)\s*$/m.exec(sdp.replace(/\r\n/g, '\n'));
  return m[1].toLowerCase() + ' ' + m[2].toUpperCase();
}

// The device's "hello" for the connection of this offer and answer, signed with its key.
function signedHello(offer, answer) {
  const nonce = crypto.randomBytes(32).toString('base64');
  const t = ['corvane-host-v1', SESSION, nonce, sdpFingerprint(offer), sdpFingerprint(answer)].join('\n');
  return {
    t: 'hello',
    nonce,
    methods: ['password', 'approve'],
    salt: crypto.randomBytes(16).toString('base64'),
    iter: 100000,
    sig: crypto.sign(null, Buffer.from(t, 'utf8'), DEVICE.privateKey).toString('base64'),
  };
}

// The device's WebRTC side, in a page of its own: answers offers, sends its hello when the
// "auth" channel opens, and records what arrives there.
function hostScript() {
  window.H = {
    pc: null,
    auth: [],
    async offer(sdp) {
      if (H.pc) H.pc.close();
      const pc = new RTCPeerConnection();
      H.pc = pc;
      let hello = null;
      pc.ondatachannel = (ev) => {
        const dc = ev.channel;
        if (dc.label !== 'auth') return;
        dc.onmessage = (m) => H.auth.push(String(m.data));
        dc.onopen = async () => {
          while (!hello) await new Promise((r) => setTimeout(r, 20));
          dc.send(JSON.stringify(hello));
        };
      };
      pc.onicecandidate = (ev) => {
        if (ev.candidate) window.toViewer({ kind: 'candidate', candidate: ev.candidate.toJSON() });
      };
      await pc.setRemoteDescription({ type: 'offer', sdp });
      const c = document.createElement('canvas');
      c.getContext('2d').fillRect(0, 0, 10, 10);
      const stream = c.captureStream(5);
      for (const t of stream.getVideoTracks()) pc.addTrack(t, stream);
      await pc.setLocalDescription(await pc.createAnswer());
      hello = await window.signHello(sdp, pc.localDescription.sdp);
      window.toViewer({ kind: 'answer', sdp: pc.localDescription.sdp });
    },
    candidate(c) {
      if (H.pc) H.pc.addIceCandidate(c).catch(() => {});
    },
  };
}

let tmp;

function cleanUp() {
  killChildren();
  if (tmp && !process.env.UI_KEEP) fs.rmSync(tmp, { recursive: true, force: true });
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Somewhere else: counts every request that reaches it.
async function startElsewhere() {
  const e = { hits: [] };
  e.server = http.createServer((req, res) => {
    e.hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>Corvane</title><p>Enter your password');
  });
  e.url = 'http://127.0.0.1:' + (await listen(e.server));
  return e;
}

// The device at the LAN address: claims the host's ID and names its own key. Each connection
// answers the viewer's first offer with the forged messages of d.forged (set per connection),
// and passes offers and candidates to d.rtc (the WebRTC side) when there is one.
async function startImpostor() {
  const d = { fromViewer: [], forged: [], forgedSent: false, rtc: null, ws: null };
  d.server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>device</title>');
  });
  d.server.on('upgrade', (req, socket) => {
    const ws = acceptWebSocket(req, socket);
    d.ws = ws;
    const forged = d.forged;
    let sent = false;
    let latest = null; // the viewer's last offer, with its candidates
    // Pings keep the viewer's read deadline fresh however slowly the test goes.
    const pinger = setInterval(() => socket.write(Buffer.from([0x89, 0])), 5000);
    socket.on('close', () => clearInterval(pinger));
    ws.onMessage((text) => {
      const m = JSON.parse(text);
      d.fromViewer.push(m);
      if (m.type === 'hello') {
        ws.send(JSON.stringify({ type: 'welcome', session: SESSION, id: '123456789', peer_pubkey: IMPOSTOR, version: 1 }));
        return;
      }
      if (m.type !== 'signal' || !m.data) return;
      if (m.data.kind === 'offer' && !sent) {
        sent = true;
        for (const f of forged) ws.send(JSON.stringify({ type: 'signal', session: SESSION, data: f }));
        d.forgedSent = true;
      }
      const rtc = d.rtc;
      if (!rtc) return;
      if (m.data.kind === 'offer') {
        // The device holds its answer a moment: a page taken in by the forged greeting starts
        // over with a new offer at once, and that is the one it answers.
        const o = { sdp: m.data.sdp, candidates: [], answered: false };
        latest = o;
        setTimeout(async () => {
          if (latest !== o) return;
          await rtc.evaluate((sdp) => H.offer(sdp), o.sdp).catch(() => {});
          o.answered = true;
          for (const c of o.candidates) await rtc.evaluate((x) => H.candidate(x), c).catch(() => {});
        }, 1500);
      } else if (m.data.kind === 'candidate' && latest) {
        if (latest.answered) rtc.evaluate((x) => H.candidate(x), m.data.candidate).catch(() => {});
        else latest.candidates.push(m.data.candidate);
      }
    });
  });
  d.port = await listen(d.server);
  d.addr = '127.0.0.1:' + d.port;
  return d;
}

async function main() {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-impostor-'));
  const driver = path.join(ROOT, 'node_modules', 'playwright-core');
  for (const f of [driver, '/usr/bin/chromium', CORVANE]) {
    if (!f || !fs.existsSync(f)) {
      console.log('skipped: missing ' + f);
      return 77;
    }
  }
  const { chromium } = require(driver);

  const elsewhere = await startElsewhere();
  const impostor = await startImpostor();
  const keyAttack = [
    {
      kind: 'init',
      peer: '123 456 789',
      peerKey: IMPOSTOR,
      hostKey: { state: 'remembered' },
      session: SESSION,
      iceServers: [],
      clipboard: true,
    },
  ];
  const homeAttack = [
    {
      kind: 'init',
      peer: '123 456 789',
      peerKey: IMPOSTOR,
      hostKey: { state: 'remembered' },
      session: 'lan-1',
      home: elsewhere.url + '/home',
      iceServers: [],
      clipboard: true,
    },
    { kind: 'ended', reason: 'Session ended' },
    { kind: 'signaling', state: 'lost' },
    { kind: 'clip', data: 'from the device' },
    // Last, and what the page does act on: a broken answer, which the page reports.
    { kind: 'answer', sdp: 'not sdp' },
  ];

  // The device's WebRTC side: a browser of this script.
  const hostBrowser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const rtc = await (await hostBrowser.newContext()).newPage();
  await rtc.exposeFunction('signHello', (offer, answer) => signedHello(offer, answer));
  await rtc.exposeFunction('toViewer', (m) => impostor.ws && impostor.ws.send(JSON.stringify({ type: 'signal', session: SESSION, data: m })));
  await rtc.goto('http://127.0.0.1:' + impostor.port + '/host');
  await rtc.evaluate(hostScript);

  // The window's browser: the system Chromium, headless, with a debugging port for this script.
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(
    path.join(bin, 'chromium'),
    '#!/bin/sh\nexec /usr/bin/chromium --headless --disable-gpu --remote-debugging-port=0 ' +
      '--disable-features=WebRtcHideLocalIpsWithMdns "$@"\n',
    { mode: 0o755 }
  );
  const home = path.join(tmp, 'home');
  const config = path.join(home, '.config', 'Corvane');
  fs.mkdirSync(config, { recursive: true });
  fs.mkdirSync(path.join(home, 'tmp'));
  fs.writeFileSync(path.join(config, 'settings.json'), JSON.stringify({ server: 'ws://127.0.0.1:9/ws', lan: false }));
  // The host's key as remembered under its ID and under the address the person types.
  const since = '2026-01-02T03:04:05Z';
  const knownPath = path.join(config, 'known_hosts.json');
  const known = JSON.stringify(
    { hosts: { '123456789': { key: GENUINE, first_seen: since }, [impostor.addr]: { key: GENUINE, first_seen: since } } },
    null,
    2
  );
  fs.writeFileSync(knownPath, known, { mode: 0o600 });
  const knownBefore = fs.readFileSync(knownPath, 'utf8');

  const display = await startXvfb();
  const errPath = path.join(home, 'stderr');
  const p = spawnTracked(CORVANE, [], {
    env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), TMPDIR: path.join(home, 'tmp'), PATH: bin + ':/usr/bin:/bin', DISPLAY: display },
    stdio: ['ignore', 'ignore', fs.openSync(errPath, 'w')],
  });
  const logPath = path.join(config, 'corvane.log');
  const slurp = (f) => {
    try {
      return fs.readFileSync(f, 'utf8');
    } catch (e) {
      return '';
    }
  };
  const diagnostics = () => slurp(errPath) + slurp(logPath).split('\n').slice(-40).join('\n');

  let page;
  try {
    const portFile = path.join(config, 'browser', 'DevToolsActivePort');
    const port = await waitFor(() => {
      if (p.exitCode !== null) throw new Error('corvane exited: ' + diagnostics());
      return slurp(portFile).split('\n')[0];
    }, 'browser', 30000);
    const browser = await chromium.connectOverCDP('http://127.0.0.1:' + port);
    const context = browser.contexts()[0];
    page = await waitFor(() => context.pages().find((pg) => /^http:\/\/127\.0\.0\.1:\d+\/$/.test(pg.url())), 'control panel', 30000);
    const panelURL = page.url();
    const ours = new URL(panelURL).origin;
    const warnings = [];
    page.on('console', (m) => warnings.push(m.text()));

    // 1. The device proves its own key after calling it the remembered one.
    impostor.forged = keyAttack;
    impostor.rtc = rtc;
    await page.fill('#target', impostor.addr);
    await page.click('#connect-btn');
    await page.waitForURL(/\/session\/[0-9a-f]{32}\/$/, { timeout: LONG });
    const kc = () => page.locator('#key-change').isVisible();
    await waitFor(async () => (await kc()) || (await page.locator('#auth-pw-row').isVisible()), 'the key change warning', LONG);
    assert.equal(await kc(), true, 'the page took the device\'s word that its key is the remembered one');
    assert.equal(await page.locator('#kc-old').innerText(), keyFingerprint(GENUINE));
    assert.equal(await page.locator('#kc-new').innerText(), keyFingerprint(IMPOSTOR));
    assert.equal(await page.locator('#auth-form').isVisible(), false);
    assert.equal(await page.locator('#auth-pw-row').isVisible(), false);
    assert.deepEqual(await rtc.evaluate(() => H.auth), []);
    assert.equal(fs.readFileSync(knownPath, 'utf8'), knownBefore);
    await page.click('#kc-cancel');
    await page.waitForURL(panelURL, { timeout: LONG });
    assert.deepEqual(await rtc.evaluate(() => H.auth), []);
    impostor.rtc = null;
    await rtc.evaluate(() => H.pc && H.pc.close());

    // 2. The device ends the session in the application's name and names another home.
    impostor.forged = homeAttack;
    impostor.forgedSent = false;
    await page.fill('#target', impostor.addr);
    await page.click('#connect-btn');
    await page.waitForURL(/\/session\/[0-9a-f]{32}\/$/, { timeout: LONG });
    const sessionURL = page.url();
    await waitFor(() => impostor.forgedSent, 'the offer reaching the device', LONG);
    // The broken answer is the last thing the device sent: once the page has reported it,
    // it has handled everything before it. A page that took the forged end for the
    // application's would have shown it instead.
    const ended = async () => (await page.locator('#overlay-text').innerText()) === 'The session ended.';
    await waitFor(async () => warnings.some((w) => w.startsWith('answer')) || (await ended()), 'the forged messages handled', LONG);
    assert.equal(await ended(), false, 'the device ended the session in the application\'s name');
    assert.equal(await page.locator('#overlay-back').isVisible(), false);
    assert.notEqual(await page.locator('#signal').getAttribute('title'), 'Ended');
    assert.equal(await page.locator('#peer').innerText(), '123 456 789');
    assert.equal(page.url(), sessionURL);

    // Back leads to the application's own panel, not to where the device said home is.
    await page.evaluate(() => document.getElementById('back').click());
    await waitFor(() => page.url() !== sessionURL || elsewhere.hits.length > 0, 'leaving the session', LONG);
    assert.deepEqual(elsewhere.hits, []);
    await page.waitForURL(panelURL, { timeout: LONG });

    // 3. Whatever a page of the window asks for, it loads no document from anywhere else: the
    // refusal is logged, nothing reached the other server, and the page stays.
    const refusals = () => (slurp(logPath).match(/navigation off the application refused/g) || []).length;
    await page.evaluate((u) => (window.location.href = u + '/top'), elsewhere.url);
    await waitFor(() => refusals() >= 1 || elsewhere.hits.length > 0, 'the navigation refused', LONG);
    assert.deepEqual(elsewhere.hits, []);
    assert.equal(page.url(), panelURL);
    // The panel page is still there and works.
    assert.equal(await page.evaluate(() => fetch('/api/state').then((r) => r.ok)).catch(() => false), true);

    await page.evaluate(() => fetch('/api/quit', { method: 'POST' }).then((r) => r.status)).catch(() => {});
    await waitFor(() => p.exitCode !== null, 'corvane quit', 20000);
    assert.equal(p.exitCode, 0, diagnostics());
    // Nothing the person was not shown was remembered.
    assert.equal(fs.readFileSync(knownPath, 'utf8'), knownBefore);
    await hostBrowser.close();
    console.log('ok');
    return 0;
  } catch (e) {
    if (page) console.log('page: ' + page.url());
    console.log('device received: ' + JSON.stringify(impostor.fromViewer.map((m) => m.type + (m.data ? ':' + m.data.kind : ''))));
    console.log('--- corvane ---\n' + diagnostics());
    throw e;
  }
}

setTimeout(() => {
  console.log('FAIL the test did not finish in 150 s');
  cleanUp();
  process.exit(1);
}, 150000).unref();

main()
  .then((code) => {
    cleanUp();
    process.exit(code);
  })
  .catch((e) => {
    console.log('FAIL ' + (e && e.stack ? e.stack : e));
    cleanUp();
    process.exit(1);
  });
