// The browser side of latency_bench: headless Chromium reads a frame counter out of every
// presented video frame (requestVideoFrameCallback) and stamps it with its presentation time
// on the wall clock (performance.timeOrigin + presentationTime, CLOCK_REALTIME in ms).
// JSON lines on stdin/stdout:
//   to us    {type:"run", run, side:"host", seconds, geom, peerKey}   open the real viewer
//            page (served from src/viewer/web behind a stand-in bridge that names the host's
//            key), sign in with BENCH_PASSWORD and read the host's picture
//            {type:"run", run, side:"web", url, id, seconds, geom}   the same through the web
//            viewer: open url (a signaling server's page), connect to the host's ID, sign in
//            {type:"run", run, side:"chromium", seconds, width, height, geom}   the yardstick:
//            one page draws the same pattern into a canvas, sends canvas.captureStream(30) as
//            H.264 over an RTCPeerConnection to a second page, which reads it the same way
//            {type:"click", run}   click the viewer page's video once (host side)
//            {type:"signal", run, payload}   the host's answer and candidates
//   from us  {type:"ready"}, {type:"signal", run, payload}, {type:"playing", run},
//            {type:"clicked", run, wall}, {type:"result", run, shown, drawn?, bad, stats},
//            {type:"error", run, message}
// geom is the counter's place: {x0, y0, cell, cols, rows, barY, barH, clickX, clickY, clickW,
// clickH}; latency_bench.cc draws the same on the host's screen.
'use strict';
const path = require('node:path');
const readline = require('node:readline');
const { launch, openPage } = require('./bench_browser');
const { startServer, acceptWebSocket, viewerCSP } = require('../tests/ui/fixture');

const WEB = path.resolve(__dirname, '..', 'src', 'viewer', 'web');
const MOUNT = '/session/bench/';

const out = (o) => {
  try {
    process.stdout.write(JSON.stringify(o) + '\n');
  } catch (e) {
    // the benchmark is gone
  }
};
process.stdout.on('error', () => process.exit(3));

// Runs in the receiving page: reads the counter of every presented frame of the video element
// for `seconds` after the first one. Bits 0..15 are the counter, bits 16..31 its complement;
// a frame whose halves disagree (a picture caught between two counters) counts as bad.
async function readFrames({ selector, seconds, geom }) {
  const v = document.querySelector(selector);
  const { x0, y0, cell, cols, rows } = geom;
  const W = cols * cell, H = rows * cell;
  // A sender may scale the picture down; the cells scale with it.
  let k = 1;
  const c = new OffscreenCanvas(W, H);
  const ctx = c.getContext('2d', { willReadFrequently: true });
  const shown = [];
  let bad = 0, first = 0, lastPresented = 0, skipped = 0;
  const t0 = performance.now();
  while (!(v.videoWidth > 0) && performance.now() - t0 < 30000) await new Promise((r) => setTimeout(r, 10));
  let sizes = {};
  const bitAt = (px, i) => {
    const r = Math.floor(i / cols), col = i % cols;
    const cx = col * cell + (cell >> 1), cy = r * cell + (cell >> 1);
    let s = 0;
    for (const dy of [-4, 0, 4]) {
      for (const dx of [-4, 0, 4]) {
        const o = ((cy + dy) * W + cx + dx) * 4;
        s += px[o] + px[o + 1] + px[o + 2];
      }
    }
    return s > 9 * 3 * 128 ? 1 : 0;
  };
  return await new Promise((resolve) => {
    const onFrame = (now, md) => {
      const wall = performance.timeOrigin + md.presentationTime;
      if (lastPresented && md.presentedFrames > lastPresented + 1) skipped += md.presentedFrames - lastPresented - 1;
      lastPresented = md.presentedFrames;
      k = v.videoWidth / geom.w;
      sizes[v.videoWidth + 'x' + v.videoHeight] = (sizes[v.videoWidth + 'x' + v.videoHeight] || 0) + 1;
      ctx.drawImage(v, x0 * k, y0 * k, W * k, H * k, 0, 0, W, H);
      const px = ctx.getImageData(0, 0, W, H).data;
      let n = 0, m = 0;
      for (let i = 0; i < 16; i++) {
        n |= bitAt(px, i) << i;
        m |= bitAt(px, 16 + i) << i;
      }
      if ((n ^ m) === 0xffff) shown.push([n, wall]);
      else bad++;
      if (!first) first = wall;
      if (wall - first >= seconds * 1000) {
        resolve({ shown, bad, skipped, sizes });
      } else {
        v.requestVideoFrameCallback(onFrame);
      }
    };
    v.requestVideoFrameCallback(onFrame);
  });
}

// Runs in a receiving page: what its inbound video statistics and receiver say about the
// jitter buffer (the page's peer connections are collected by the init script below).
async function receiverStats() {
  const out = {};
  for (const pc of window.__pcs || []) {
    if (pc.connectionState === 'closed') continue;
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.jbDelayMs = s.jitterBufferEmittedCount ? (1000 * s.jitterBufferDelay) / s.jitterBufferEmittedCount : 0;
        out.jbTargetMs = s.jitterBufferEmittedCount ? (1000 * (s.jitterBufferTargetDelay || 0)) / s.jitterBufferEmittedCount : 0;
        out.decodeMs = s.framesDecoded ? (1000 * s.totalDecodeTime) / s.framesDecoded : 0;
        out.framesReceived = s.framesReceived;
        out.framesDecoded = s.framesDecoded;
        out.framesDropped = s.framesDropped;
        out.packetsLost = s.packetsLost;
        out.decoder = s.decoderImplementation;
      }
    });
    for (const r of pc.getReceivers()) {
      if (r.track && r.track.kind === 'video' && 'jitterBufferTarget' in r) out.receiverTarget = r.jitterBufferTarget;
    }
  }
  return out;
}

// Keeps every peer connection a page makes in window.__pcs; the page's code is unchanged.
const COLLECT_PCS = () => {
  const Orig = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = function (...a) {
    const pc = new Orig(...a);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Orig.prototype;
  Object.setPrototypeOf(window.RTCPeerConnection, Orig);
};

// ---- Host side: the real viewer page behind a stand-in bridge -------------------------

let bridge = null; // the page's WebSocket of the current run
let bridgeRun = 0;
let bridgeKey = ''; // the host's public key, as signaling would name it
let viewerPage = null;

async function hostRun(browser, server, m) {
  if (viewerPage) await viewerPage.close().catch(() => {});
  bridge = null;
  bridgeRun = m.run;
  bridgeKey = m.peerKey || '';
  const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  viewerPage = page;
  page.on('console', (x) => process.stderr.write('viewer: ' + x.text() + '\n'));
  page.on('pageerror', (e) => process.stderr.write('viewer error: ' + e + '\n'));
  await page.addInitScript(COLLECT_PCS);
  if (m.side === 'web') {
    // The web viewer: it signs in to the server, and the host is reached by its ID.
    await page.goto(m.url);
    await page.waitForSelector('#ws-connect:not([disabled])', { timeout: 60000 });
    await page.fill('#ws-target', m.id);
    await page.click('#ws-connect');
  } else {
    await page.goto(server.url + MOUNT);
  }
  // The password form appears once the host's hello arrives.
  await page.waitForSelector('#auth-pw', { state: 'visible', timeout: 60000 });
  await page.fill('#auth-pw', process.env.BENCH_PASSWORD || '');
  await page.click('#auth-submit');
  await page.waitForFunction(() => {
    const v = document.getElementById('video');
    return v && v.videoWidth > 0 && !v.paused;
  }, null, { timeout: 60000 });
  out({ type: 'playing', run: m.run });
  const r = await page.evaluate(readFrames, { selector: '#video', seconds: m.seconds, geom: m.geom });
  r.stats = await page.evaluate(receiverStats);
  return r;
}

// A click on the middle of the viewer's video, stamped like the frames.
async function hostClick(m) {
  if (!viewerPage || bridgeRun !== m.run) return;
  const box = await viewerPage.locator('#video').boundingBox();
  if (!box) return;
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await viewerPage.mouse.move(x, y);
  const wall = await viewerPage.evaluate(() => performance.timeOrigin + performance.now());
  await viewerPage.mouse.down();
  await viewerPage.mouse.up();
  out({ type: 'clicked', run: m.run, wall });
}

// ---- Yardstick: Chromium to Chromium ---------------------------------------------------

const SENDER = `<!doctype html><html><body style="margin:0"><canvas id="c"></canvas><script>
window.drawn = [];
// Draws what latency_bench.cc draws on the host's screen: black, the counter and its
// complement as black and white cells, and a white bar moving along a band.
window.draw = (ctx, w, h, g, n) => {
  ctx.fillStyle = '#000';
  ctx.fillRect(g.x0, g.y0, g.cols * g.cell, g.rows * g.cell);
  ctx.fillRect(0, g.barY, w, g.barH);
  ctx.fillStyle = '#fff';
  for (let i = 0; i < 32; i++) {
    const bit = i < 16 ? (n >> i) & 1 : ((~n) >> (i - 16)) & 1;
    if (bit) ctx.fillRect(g.x0 + (i % g.cols) * g.cell, g.y0 + Math.floor(i / g.cols) * g.cell, g.cell, g.cell);
  }
  ctx.fillRect((n * 16) % (w - 64), g.barY, 64, g.barH);
};
window.startSender = async (w, h, g) => {
  const c = document.getElementById('c');
  c.width = w; c.height = h;
  const ctx = c.getContext('2d');
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, w, h);
  const stream = c.captureStream(30);
  const pc = new RTCPeerConnection();
  window.pc = pc;
  // As a shared screen: keep the resolution, give up frame rate first.
  const track = stream.getVideoTracks()[0];
  track.contentHint = 'detail';
  const tr = pc.addTransceiver(track, { direction: 'sendonly', streams: [stream] });
  const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((x) =>
      x.mimeType === 'video/H264' && /packetization-mode=1/.test(x.sdpFmtpLine || ''));
  if (h264.length) tr.setCodecPreferences(h264);
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((r) => {
    if (pc.iceGatheringState === 'complete') r();
    else pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') r(); });
  });
  // 30 frames a second on a fixed schedule (0.1 ms longer per frame, as the host's drawing
  // client does); a late frame does not push later ones back.
  let n = 1;
  const start = performance.now();
  const tick = () => {
    window.draw(ctx, w, h, g, n & 0x7fff);
    window.drawn.push([n & 0x7fff, performance.timeOrigin + performance.now()]);
    n++;
    const next = start + (n - 1) * (1000 / 30 + 0.1);
    window.tickTimer = setTimeout(tick, Math.max(0, next - performance.now()));
  };
  tick();
  return pc.localDescription.sdp;
};
window.answered = (sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp });
window.stopSender = () => { clearTimeout(window.tickTimer); window.pc.close(); return window.drawn; };
</script></body></html>`;

const RECEIVER = `<!doctype html><html><body style="margin:0">
<video id="v" muted autoplay playsinline></video><script>
window.answer = async (sdp) => {
  const pc = new RTCPeerConnection();
  pc.ontrack = (e) => {
    // As the viewer page asks of its receiver: no extra playout delay.
    try {
      if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
    } catch (x) {}
    const v = document.getElementById('v');
    v.srcObject = e.streams[0] || new MediaStream([e.track]);
    v.play().catch(() => {});
  };
  await pc.setRemoteDescription({ type: 'offer', sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise((r) => {
    if (pc.iceGatheringState === 'complete') r();
    else pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') r(); });
  });
  return pc.localDescription.sdp;
};
</script></body></html>`;

async function chromiumRun(browser, m) {
  const opts = { viewport: { width: 1920, height: 1080 } };
  const tx = await openPage(browser, { host: 'sender.test', html: SENDER, label: 'sender', viewport: opts.viewport });
  const rx = await browser.newPage(opts);
  rx.on('console', (x) => process.stderr.write('receiver: ' + x.text() + '\n'));
  await rx.addInitScript(COLLECT_PCS);
  await rx.route('https://receiver.test/', (r) => r.fulfill({ contentType: 'text/html', body: RECEIVER }));
  await rx.goto('https://receiver.test/');
  try {
    const offer = await tx.evaluate(([w, h, g]) => window.startSender(w, h, g), [m.width, m.height, m.geom]);
    const answer = await rx.evaluate((sdp) => window.answer(sdp), offer);
    await tx.evaluate((sdp) => window.answered(sdp), answer);
    const r = await rx.evaluate(readFrames, { selector: '#v', seconds: m.seconds, geom: m.geom });
    r.stats = await rx.evaluate(receiverStats);
    r.drawn = await tx.evaluate(() => window.stopSender());
    return r;
  } finally {
    await rx.close().catch(() => {});
    await tx.close().catch(() => {});
  }
}

// ---- Main ------------------------------------------------------------------------------

(async () => {
  const browser = await launch(['--autoplay-policy=no-user-gesture-required']);
  const server = await startServer({
    webDir: WEB,
    mount: MOUNT,
    csp: viewerCSP,
    onUpgrade: (req, socket) => {
      if (req.url !== MOUNT + 'ws') {
        socket.destroy();
        return;
      }
      const ws = acceptWebSocket(req, socket);
      const run = bridgeRun;
      bridge = ws;
      ws.onMessage((text) => {
        let p;
        try {
          p = JSON.parse(text);
        } catch (e) {
          return;
        }
        if (p.kind === 'offer' || p.kind === 'answer' || p.kind === 'candidate') out({ type: 'signal', run, payload: p });
      });
      ws.send(JSON.stringify({ kind: 'init', peer: '123 456 789', peerKey: bridgeKey, session: process.env.BENCH_SESSION, iceServers: [] }));
    },
  });
  const rl = readline.createInterface({ input: process.stdin });
  let closing = false;
  rl.on('close', async () => {
    closing = true;
    await browser.close().catch(() => {});
    await server.close().catch(() => {});
    process.exit(0);
  });
  rl.on('line', async (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch (e) {
      return;
    }
    if (m.type === 'signal') {
      // The bridge hands the host's signals to the page in an envelope of their own.
      if (bridge && m.run === bridgeRun) bridge.send(JSON.stringify({ kind: 'signal', data: m.payload }));
      return;
    }
    if (m.type === 'click') {
      hostClick(m).catch((e) => process.stderr.write('click failed: ' + e + '\n'));
      return;
    }
    if (m.type !== 'run') return;
    try {
      const r = m.side === 'host' || m.side === 'web' ? await hostRun(browser, server, m) : await chromiumRun(browser, m);
      out(Object.assign({ type: 'result', run: m.run }, r));
    } catch (e) {
      if (!closing) out({ type: 'error', run: m.run, message: String((e && e.stack) || e) });
    }
  });
  out({ type: 'ready' });
})().catch((e) => {
  out({ type: 'error', message: String((e && e.stack) || e) });
  process.exit(1);
});
