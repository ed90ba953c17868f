// Shared pieces of the browser tests: a small HTTP server on loopback that serves the page files
// and stands in for the application behind them, a minimal WebSocket endpoint for the viewer
// bridge, and a Chromium launcher.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// The control panel's policy; the viewer's own files are served with the stricter one of the
// viewer handler (pass viewerCSP).
function panelCSP(host) {
  return (
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ws://" + host
  );
}

function viewerCSP(host) {
  return "default-src 'self'; connect-src 'self' ws://" + host;
}

// startServer serves the files of webDir at mount (for example "/" or "/session/k/") and hands
// every other request to handle(req, res, body). onUpgrade(req, socket) receives WebSocket
// upgrades. Returns { url, host, close, server }.
async function startServer({ webDir, mount = '/', handle, onUpgrade, csp = panelCSP }) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const u = new URL(req.url, 'http://x');
      if (req.method === 'GET' && u.pathname.startsWith(mount)) {
        let rel = u.pathname.slice(mount.length) || 'index.html';
        const file = path.join(webDir, path.basename(rel));
        if (rel === path.basename(rel) && fs.existsSync(file)) {
          res.writeHead(200, {
            'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
            'Cache-Control': 'no-store',
            'Content-Security-Policy': csp(req.headers.host),
          });
          res.end(fs.readFileSync(file));
          return;
        }
      }
      if (handle && handle(req, res, body, u) !== false) return;
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404 page not found\n');
    });
  });
  if (onUpgrade) server.on('upgrade', onUpgrade);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const host = '127.0.0.1:' + server.address().port;
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  return {
    server,
    host,
    url: 'http://' + host,
    close: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(() => r());
      }),
    dropConnections: () => {
      for (const s of sockets) s.destroy();
    },
  };
}

function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value) + '\n');
}

// ---- WebSocket (server side, text frames only; enough for the bridge protocol) ----

function acceptWebSocket(req, socket) {
  const key = req.headers['sec-websocket-key'];
  const accept = crypto
    .createHash('sha1')
    .update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n'
  );
  const listeners = [];
  let buf = Buffer.alloc(0);
  let parts = null; // the fragments of a text message so far
  let closed = false;
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) return;
      const buf0 = buf[0];
      const op = buf[0] & 0x0f;
      let len = buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        off = 10;
      }
      const masked = buf[1] & 0x80;
      const maskOff = off;
      if (masked) off += 4;
      if (buf.length < off + len) return;
      const payload = Buffer.from(buf.subarray(off, off + len));
      if (masked) for (let i = 0; i < len; i++) payload[i] ^= buf[maskOff + (i % 4)];
      buf = buf.subarray(off + len);
      // A text message may come in fragments: continuation frames until one with FIN.
      if (op === 1 || (op === 0 && parts)) {
        parts = op === 1 ? [payload] : [...parts, payload];
        if (buf0 & 0x80) {
          const text = Buffer.concat(parts).toString('utf8');
          parts = null;
          listeners.forEach((f) => f(text));
        }
      } else if (op === 8) {
        ws.close();
        return;
      }
    }
  });
  socket.on('error', () => {});
  const ws = {
    onMessage: (f) => listeners.push(f),
    send(text) {
      if (closed) return;
      const p = Buffer.from(text, 'utf8');
      let head;
      if (p.length < 126) head = Buffer.from([0x81, p.length]);
      else if (p.length < 65536) {
        head = Buffer.alloc(4);
        head[0] = 0x81;
        head[1] = 126;
        head.writeUInt16BE(p.length, 2);
      } else {
        head = Buffer.alloc(10);
        head[0] = 0x81;
        head[1] = 127;
        head.writeBigUInt64BE(BigInt(p.length), 2);
      }
      socket.write(Buffer.concat([head, p]));
    },
    close() {
      if (closed) return;
      closed = true;
      try {
        socket.end(Buffer.from([0x88, 0]));
      } catch (e) {
        // already gone
      }
    },
  };
  return ws;
}

// ---- Browser ----

// SKIP tells CTest that the browser or its driver is not installed here.
const SKIP = 77;

async function launch(extraArgs = []) {
  const driver = path.join(ROOT, 'node_modules', 'playwright-core');
  if (!fs.existsSync(driver) || !fs.existsSync('/usr/bin/chromium')) {
    console.log('skipped: playwright-core (npm) or /usr/bin/chromium is missing');
    process.exit(SKIP);
  }
  const { chromium } = require(driver);
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

// artifactDir is where screenshots go: the build tree when run by CTest.
function artifactDir() {
  const dir = process.env.UI_ARTIFACTS || path.join(ROOT, 'build', 'ui-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// waitFor polls cond until it returns a truthy value or the deadline passes.
async function waitFor(cond, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// run executes the named cases in order, reports like a tiny test runner and returns the
// number of failures.
async function run(cases) {
  let failed = 0;
  const only = process.env.UI_CASE;
  for (const [name, fn] of cases) {
    if (only && only !== name) continue;
    const t0 = Date.now();
    try {
      await fn();
      console.log('ok   ' + name + ' (' + (Date.now() - t0) + ' ms)');
    } catch (e) {
      failed++;
      console.log('FAIL ' + name + ': ' + (e && e.stack ? e.stack : e));
    }
  }
  if (only && !cases.some(([name]) => name === only)) {
    console.log('FAIL no case named ' + only);
    failed++;
  }
  return failed;
}

// Children of a test, each in a process group of its own, so that teardown also ends
// whatever they started (a Corvane's browser).
const children = [];

function spawnTracked(cmd, args, opts) {
  const p = spawn(cmd, args, Object.assign({ detached: true }, opts));
  p.on('error', () => {});
  children.push(p);
  return p;
}

// Ends every child still running, newest first.
function killChildren() {
  for (const p of children.reverse()) {
    if (p.exitCode !== null || p.signalCode !== null) continue;
    try {
      process.kill(-p.pid, 'SIGKILL');
    } catch (e) {
      // already gone
    }
  }
  children.length = 0;
}

// An Xvfb of the test's own: -displayfd picks a free display number and reports it.
async function startXvfb([w, h] = [1024, 768]) {
  const p = spawnTracked('Xvfb', ['-displayfd', '3', '-screen', '0', w + 'x' + h + 'x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let out = '';
  p.stdio[3].on('data', (d) => (out += d));
  await waitFor(() => out.includes('\n') || p.exitCode !== null, 'Xvfb', 20000);
  if (p.exitCode !== null) throw new Error('Xvfb did not start');
  return ':' + out.trim();
}

module.exports = {
  ROOT,
  viewerCSP,
  startServer,
  json,
  acceptWebSocket,
  launch,
  artifactDir,
  waitFor,
  run,
  spawnTracked,
  killChildren,
  startXvfb,
};
