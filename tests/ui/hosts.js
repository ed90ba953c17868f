// Real Corvane hosts for the browser tests: an Xvfb of its own for each screen, a small X
// client standing in for the person at it (xprobe), and a Corvane copy with its own home and
// window browser, driven over that browser's debugging port.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { waitFor, spawnTracked, killChildren, startXvfb } = require('./fixture');

let scratch = '';

// Where homes go; removed by killAll (kept with UI_KEEP set).
function setScratch(dir) {
  scratch = dir;
}

// Ends every child still running and removes the scratch folder.
function killAll() {
  killChildren();
  if (scratch && !process.env.UI_KEEP) fs.rmSync(scratch, { recursive: true, force: true });
}

async function waitListening(host, port, what) {
  await waitFor(
    () =>
      new Promise((resolve) => {
        const s = net.connect(port, host);
        s.on('connect', () => {
          s.destroy();
          resolve(true);
        });
        s.on('error', () => resolve(false));
      }),
    what,
    20000
  );
}

// The person at one screen (see xprobe.cc for its line protocol).
class Probe {
  constructor(xprobe, display) {
    this.p = spawnTracked(xprobe, [], { env: { DISPLAY: display, PATH: process.env.PATH }, stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    let buf = '';
    this.p.stdout.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        this.lines.push(buf.slice(0, i));
        buf = buf.slice(i + 1);
      }
    });
  }

  async ready() {
    await waitFor(() => this.lines.some((l) => l.startsWith('ready ')), 'xprobe window', 20000);
  }

  events(prefix) {
    return this.lines.filter((l) => l.startsWith(prefix));
  }

  async ask(cmd, answer) {
    const from = this.lines.length;
    this.p.stdin.write(cmd + '\n');
    await waitFor(() => this.lines.slice(from).some((l) => l.startsWith(answer)), cmd, 10000);
    return this.lines.slice(from).find((l) => l.startsWith(answer));
  }

  async setClipboard(text) {
    const r = await this.ask('clip-set ' + text, 'ok');
    if (r !== 'ok') throw new Error('clip-set: ' + r);
  }

  async clipboard() {
    return (await this.ask('clip-get', 'clip ')).slice(5);
  }

  async click(x, y) {
    const r = await this.ask('click ' + x + ' ' + y, 'ok');
    if (r !== 'ok') throw new Error('click: ' + r);
  }
}

// One Corvane copy: its home, its configuration and its window browser.
class Instance {
  constructor(name, { display, settings, env = {} }) {
    this.name = name;
    this.home = path.join(scratch, name);
    this.config = path.join(this.home, '.config', 'Corvane');
    fs.mkdirSync(this.config, { recursive: true });
    fs.mkdirSync(path.join(this.home, 'tmp'));
    fs.writeFileSync(path.join(this.config, 'settings.json'), JSON.stringify(settings, null, 2));
    this.display = display;
    this.extraEnv = env;
  }

  // bin: a folder with the "chromium" the copy opens its window in.
  start(corvane, bin) {
    const env = Object.assign(
      {
        HOME: this.home,
        XDG_CONFIG_HOME: path.join(this.home, '.config'),
        TMPDIR: path.join(this.home, 'tmp'),
        PATH: bin + ':/usr/local/bin:/usr/bin:/bin',
        DISPLAY: this.display,
      },
      this.extraEnv
    );
    this.errPath = path.join(this.home, 'stderr');
    const err = fs.openSync(this.errPath, 'w');
    this.p = spawnTracked(corvane, [], { env, stdio: ['ignore', 'ignore', err] });
  }

  // Connects to the window's browser and returns the control panel's page.
  async attach(chromium) {
    const portFile = path.join(this.config, 'browser', 'DevToolsActivePort');
    const port = await waitFor(() => {
      if (this.p.exitCode !== null) throw new Error(this.name + ' exited: ' + this.diagnostics());
      try {
        return fs.readFileSync(portFile, 'utf8').split('\n')[0];
      } catch (e) {
        return '';
      }
    }, this.name + ' browser', 30000);
    this.browser = await chromium.connectOverCDP('http://127.0.0.1:' + port);
    this.context = this.browser.contexts()[0];
    // The viewer page keeps its peer connections to itself; tests read their statistics.
    await this.context.addInitScript(() => {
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
    this.page = await waitFor(
      () => this.context.pages().find((p) => /^http:\/\/127\.0\.0\.1:\d+\/$/.test(p.url())),
      this.name + ' control panel',
      30000
    );
    this.errors = [];
    this.context.on('weberror', (e) => this.errors.push(String(e.error())));
    if (process.env.UI_DEBUG) {
      const log = (m) => console.log(this.name + ' ' + m);
      this.page.on('console', (m) => log(m.text()));
      this.page.on('pageerror', (e) => log('error: ' + e.stack));
      this.page.on('websocket', (ws) => {
        ws.on('framereceived', (f) => log('<- ' + String(f.payload).slice(0, 300)));
        ws.on('framesent', (f) => log('-> ' + String(f.payload).slice(0, 300)));
      });
    }
    return this.page;
  }

  diagnostics() {
    let s = '';
    try {
      s += fs.readFileSync(this.errPath, 'utf8');
    } catch (e) {
      // none
    }
    try {
      s += fs.readFileSync(path.join(this.config, 'corvane.log'), 'utf8').split('\n').slice(-40).join('\n');
    } catch (e) {
      // none
    }
    return s;
  }

  async quit() {
    if (!this.p || this.p.exitCode !== null) return;
    if (this.page && !this.page.isClosed()) {
      await this.page.evaluate(() => fetch('/api/quit', { method: 'POST' }).then((r) => r.status)).catch(() => {});
    }
    await waitFor(() => this.p.exitCode !== null, this.name + ' quit', 20000).catch(() => {});
  }
}

// What the web viewer's tests run against: corvane-signal serving TLS with a certificate made
// here for `addr`, and a Corvane host on an Xvfb of its own signed in to it (trusting that
// certificate), with the person at its screen (xprobe) and its control panel page.
// Returns { origin, display, host, probe, panel, hostID, otp(), files }.
async function startWebHost({ corvane, signal, xprobe, chromium, addr, port, screen, long = 45000 }) {
  const { execFileSync } = require('node:child_process');
  const cert = path.join(scratch, 'cert.pem');
  const key = path.join(scratch, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=corvane-test', '-addext', 'subjectAltName=IP:' + addr], { stdio: 'ignore' });
  // The host's window browser: the system Chromium, headless, with a debugging port for the
  // test and plain address candidates (nothing in the namespace answers mDNS names).
  const bin = path.join(scratch, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(
    path.join(bin, 'chromium'),
    '#!/bin/sh\nexec /usr/bin/chromium --headless --disable-gpu --remote-debugging-port=0 ' +
      '--disable-features=WebRtcHideLocalIpsWithMdns "$@"\n',
    { mode: 0o755 }
  );
  const display = await startXvfb(screen);
  const probe = new Probe(xprobe, display);
  await probe.ready();
  spawnTracked(signal, ['--listen', addr + ':' + port, '--cert', cert, '--key', key, '--metrics', 'off'], { stdio: 'ignore' });
  await waitListening(addr, port, 'corvane-signal');
  // The host trusts the certificate as its system's store.
  const host = new Instance('host', { display, settings: { server: 'wss://' + addr + ':' + port + '/ws' }, env: { SSL_CERT_FILE: cert } });
  const files = { report: require('node:crypto').randomBytes(200000).toString('hex') };
  fs.writeFileSync(path.join(host.home, 'report.txt'), files.report);
  host.start(corvane, bin);
  const panel = await host.attach(chromium);
  const hostID = await waitFor(async () => {
    const t = (await panel.locator('#device-id').innerText()).trim();
    return /^\d{3} \d{3} \d{3}$/.test(t) ? t : null;
  }, 'host ID', long);
  const otp = () =>
    waitFor(async () => {
      const t = (await panel.locator('#otp-code').innerText()).trim();
      return /^[^·\s]{4,}$/.test(t) ? t : null;
    }, 'one-time code');
  return { origin: 'https://' + addr + ':' + port, display, host, probe, panel, hostID, otp, files };
}

// The inbound video statistics of the page's current peer connection (Instance.attach keeps
// its peer connections in window.__pcs; a plain browser's page needs the same init script).
function videoStats(page) {
  return page.evaluate(async () => {
    const pc = (window.__pcs || []).at(-1);
    if (!pc) return null;
    let v = null;
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') v = { decoded: r.framesDecoded || 0, w: r.frameWidth || 0, h: r.frameHeight || 0 };
    });
    return v;
  });
}

// Waits for decoded video and the page's overlay gone; returns the video's statistics.
async function waitVideo(page, what, long = 45000) {
  const v = await waitFor(async () => {
    const s = await videoStats(page).catch(() => null);
    return s && s.decoded > 0 && s.w > 0 ? s : null;
  }, what, long);
  await waitFor(async () => !(await page.locator('#overlay').isVisible()), what + ': overlay hidden', long);
  return v;
}

module.exports = { Instance, Probe, startXvfb, spawnTracked, killAll, waitListening, setScratch, startWebHost, videoStats, waitVideo };
