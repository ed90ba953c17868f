// A device on the LAN answering in the place of a host whose key this viewer remembers, against
// the real corvane and its own window: the device speaks the direct protocol on a loopback port
// of this script and, once the viewer's page has made its offer, sends as its signals what the
// application itself tells the page (a greeting that calls its key the remembered one and leads
// "home" to a server of its own, the end of the session, the loss of signaling, clipboard
// data). None of it may reach the page as the application's word: the window stays on the
// application, the person is never told the session ended, and known_hosts.json stays as it
// was. The window itself loads no document from anywhere else, whatever a page asks for.
//
// Runs in a private network namespace with only loopback (see CMakeLists.txt), so the fixed
// ports of the application are ours. Argument: corvane.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const { ROOT, acceptWebSocket, waitFor } = require('./fixture');

const [CORVANE] = process.argv.slice(2);
const LONG = 45000;
const GENUINE = crypto.randomBytes(32).toString('base64'); // the key remembered for the host
const IMPOSTOR = crypto.randomBytes(32).toString('base64'); // the key the device names

const procs = [];
let tmp;

function spawnTracked(cmd, args, opts) {
  const p = spawn(cmd, args, Object.assign({ detached: true }, opts));
  p.on('error', () => {});
  procs.push(p);
  return p;
}

function killAll() {
  for (const p of procs.reverse()) {
    if (p.exitCode !== null || p.signalCode !== null) continue;
    try {
      process.kill(-p.pid, 'SIGKILL');
    } catch (e) {
      // already gone
    }
  }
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

// The device at the LAN address: claims the host's ID, names its own key, and answers the
// viewer's first offer with the forged messages.
async function startImpostor(forged) {
  const d = { fromViewer: [], forgedSent: false };
  d.server = http.createServer((req, res) => {
    res.writeHead(404);
    res.end();
  });
  d.server.on('upgrade', (req, socket) => {
    const ws = acceptWebSocket(req, socket);
    // Pings keep the viewer's read deadline fresh however slowly the test goes.
    const pinger = setInterval(() => socket.write(Buffer.from([0x89, 0])), 5000);
    socket.on('close', () => clearInterval(pinger));
    ws.onMessage((text) => {
      const m = JSON.parse(text);
      d.fromViewer.push(m);
      if (m.type === 'hello') {
        ws.send(JSON.stringify({ type: 'welcome', session: 'lan-1', id: '123456789', peer_pubkey: IMPOSTOR, version: 1 }));
      } else if (m.type === 'signal' && m.data && m.data.kind === 'offer' && !d.forgedSent) {
        d.forgedSent = true;
        for (const f of forged) ws.send(JSON.stringify({ type: 'signal', session: 'lan-1', data: f }));
      }
    });
  });
  d.addr = '127.0.0.1:' + (await listen(d.server));
  return d;
}

async function startXvfb() {
  const p = spawnTracked('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let out = '';
  p.stdio[3].on('data', (d) => (out += d));
  await waitFor(() => out.includes('\n') || p.exitCode !== null, 'Xvfb', 20000);
  if (p.exitCode !== null) throw new Error('Xvfb did not start');
  return ':' + out.trim();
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
  const forged = [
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
  const impostor = await startImpostor(forged);

  // The window's browser: the system Chromium, headless, with a debugging port for this script.
  const bin = path.join(tmp, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(
    path.join(bin, 'chromium'),
    '#!/bin/sh\nexec /usr/bin/chromium --headless --disable-gpu --remote-debugging-port=0 "$@"\n',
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

    await page.fill('#target', impostor.addr);
    await page.click('#connect-btn');
    await page.waitForURL(/\/session\/[0-9a-f]{32}\/$/, { timeout: LONG });
    const sessionURL = page.url();
    await waitFor(() => impostor.forgedSent, 'the offer reaching the device', LONG);
    // The broken answer is the last thing the device sent: once the page has reported it,
    // it has handled everything before it. A page that took the forged end for the
    // application's would have shown it instead.
    const ended = async () => (await page.locator('#overlay-text').innerText()) === 'Session ended';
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

    // Whatever a page of the window asks for, it loads no document from anywhere else: the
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
  killAll();
  process.exit(1);
}, 150000).unref();

main()
  .then((code) => {
    killAll();
    process.exit(code);
  })
  .catch((e) => {
    console.log('FAIL ' + (e && e.stack ? e.stack : e));
    killAll();
    process.exit(1);
  });
