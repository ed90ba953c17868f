// Chromium as the sender, to set the host against: a 1280 x 720 canvas redrawn 30 times a
// second with what bench::Animator draws on the host's screen (random blocks, a scrolling
// stripe band, a panel of scrolling text), sent as H.264 from canvas.captureStream(30) to a
// second Chromium (bench_viewer.js, mode "receive") that measures what it decodes.
// JSON lines on stdin/stdout:
//   both ways  {type:"signal", run, payload}   payload {kind:"offer"|"answer", sdp} or
//                                              {kind:"candidate", candidate}
//   to us      {type:"run", run, hint, width, height, content}  hint: "" (default) or a
//              contentHint; content: a file of RGBA rows `width` wide, shown instead of the
//              animation, from its top until told otherwise and redrawn 30 times a second
//              {type:"show", offset}  show content from row offset (and its mark, below)
//              {type:"stop"}
//   from us    {type:"ready"}, {type:"started", run, codec}, {type:"first", run, wall},
//              {type:"sample", run, wall, ...outbound-rtp}, {type:"error", message}
// wall is performance.timeOrigin + performance.now(), in milliseconds.
'use strict';
const { launch, openPage } = require('./bench_browser');
const readline = require('readline');
const fs = require('fs');

const out = (o) => {
  try { process.stdout.write(JSON.stringify(o) + '\n'); } catch (e) { /* bench gone */ }
};
process.stdout.on('error', () => process.exit(3));

const PAGE = `<!doctype html><html><body style="margin:0">
<canvas id="c"></canvas>
<script>
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
const wall = () => performance.timeOrigin + performance.now();
// When a statistics report was made, on the same clock: taken when the statistics are gathered,
// it does not include the wait for the busy page to see them. Chromium gives milliseconds
// since the epoch; the performance timeline is accepted too.
const statsWall = (r) => r.timestamp > 1e12 ? r.timestamp : performance.timeOrigin + r.timestamp;

// The same as bench::TextLine (bench_util.cc).
const WORDS = ['the', 'quick', 'brown', 'fox', 'jumps', 'over', 'lazy', 'dog',
  'build', 'target', 'encoder', 'frame', 'packet', 'session', 'viewer', 'host',
  'screen', 'bitrate', 'window', 'cursor', 'render', 'stream', 'queue', 'thread',
  'socket', 'buffer', 'error', 'result', 'config', 'update', 'remote', 'desktop'];
function textLine(n, cols) {
  let s = (Math.imul(n, 2654435761) + 0x9e3779b9) >>> 0;
  let line = String(n % 1000000).padStart(6, '0') + ' ';
  for (;;) {
    s = (s ^ (s << 13)) >>> 0;
    s = (s ^ (s >>> 17)) >>> 0;
    s = (s ^ (s << 5)) >>> 0;
    const w = WORDS[s % 32];
    if (line.length + 1 + w.length > cols) break;
    line += ' ' + w;
  }
  return line;
}

// mulberry32: the blocks' places and colours (the host's animator uses its own generator;
// only the kind of content has to match).
function rng(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) >>> 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0);
  };
}
const hex = (c) => '#' + c.toString(16).padStart(6, '0');

// bench::Animator's picture, frame by frame: 30 blocks of w/12 x h/12, the text panel, the
// stripe band along the bottom ninth.
function animate(canvas, w, h, fps) {
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d', { alpha: false });
  const next = rng(7);
  const bw = Math.floor(w / 12), bh = Math.floor(h / 12);
  const px = Math.floor(w / 32), py = Math.floor(h / 16);
  const pw = Math.floor(w * 25 / 64), ph = Math.floor(h * 7 / 15), pad = 8;
  const cols = Math.floor((pw - 2 * pad) / 6), rows = Math.floor((ph - 2 * pad - 20) / 14);
  ctx.fillStyle = '#000000';
  ctx.fillRect(0, 0, w, h);
  ctx.font = '11px "DejaVu Sans Mono", monospace';
  ctx.textBaseline = 'alphabetic';
  // Squeezed to the 6 px advance of the X font "fixed", so that the same lines fit the panel.
  const squeeze = 6 / ctx.measureText('0').width;
  const text = (s, x, y) => {
    ctx.save();
    ctx.translate(x, y);
    ctx.scale(squeeze, 1);
    ctx.fillText(s, 0, 0);
    ctx.restore();
  };
  const start = performance.now();
  let frame = 0;
  const draw = () => {
    for (let i = 0; i < 30; i++) {
      ctx.fillStyle = hex(next() & 0xffffff);
      ctx.fillRect(next() % (w - bw), next() % (h - bh), bw, bh);
    }
    ctx.fillStyle = '#f4f4ec';
    ctx.fillRect(px, py, pw, ph);
    ctx.save();
    ctx.beginPath();
    ctx.rect(px, py, pw, ph);
    ctx.clip();
    const t = (performance.now() - start) / 1000;
    ctx.fillStyle = '#1030a0';
    text('frame ' + String(frame).padStart(6, '0') + '   t ' + t.toFixed(3).padStart(8) +
        ' s   lines ' + String(frame).padStart(6, '0') + '-' +
        String(frame + rows - 1).padStart(6, '0'), px + pad, py + pad + 11);
    ctx.fillRect(px + pad, py + pad + 15, pw - 2 * pad, 1);
    ctx.fillStyle = '#101010';
    for (let r = 0; r < rows; r++)
      text(textLine(frame + r, cols), px + pad, py + pad + 20 + r * 14 + 11);
    ctx.restore();
    for (let x = 0; x < w; x += 64) {
      ctx.fillStyle = ((x + frame * 16) & 64) ? '#f0f0f0' : '#202020';
      ctx.fillRect((x + frame * 8) % w, h - Math.floor(h / 9), 32, Math.floor(h / 9));
    }
    frame++;
  };
  // A fixed cadence: each frame is due 1/fps after the one before, whatever drawing took.
  let due = performance.now();
  const tick = () => {
    draw();
    due += 1000 / fps;
    setTimeout(tick, Math.max(0, due - performance.now()));
  };
  tick();
}

// A still or scrolling page given as RGBA rows (quality_bench): the rows from offset on,
// with the offset as a mark of 12 blocks of 32 x 32 along the top and again along the
// bottom (white for a 1 bit, the lowest bit first), redrawn every 1/30 s whether or not it moved, as a screen capture would
// deliver frames.
async function showContent(canvas, w, h) {
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d', { alpha: false });
  const buf = new Uint8ClampedArray(await (await fetch('/content.rgba')).arrayBuffer());
  const img = new ImageData(buf, w, buf.length / 4 / w);
  const draw = () => {
    const o = window.contentOffset || 0;
    ctx.putImageData(img, 0, -o, 0, o, w, h);
    for (let b = 0; b < 12; b++) {
      ctx.fillStyle = ((o >> b) & 1) ? '#ffffff' : '#000000';
      ctx.fillRect(b * 32, 0, 32, 32);
      ctx.fillRect(b * 32, h - 32, 32, 32);
    }
  };
  draw();
  setInterval(draw, 1000 / 30);
}

let pc = null, remoteSet = false;
const early = [];

async function outbound() {
  const stats = await pc.getStats();
  let r = null, pair = null;
  stats.forEach((s) => {
    if (s.type === 'outbound-rtp' && s.kind === 'video') r = s;
    if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
  });
  if (r && pair) r.availableOutgoingBitrate = pair.availableOutgoingBitrate;
  return r;
}

// Starts the canvas and the connection, sends the offer; then reports the first encoded
// frame (framesEncoded polled every 5 ms) and from there the outbound statistics once a
// second until the page is closed.
window.send = async (run, hint, w, h, content) => {
  const canvas = document.getElementById('c');
  if (content) await showContent(canvas, w, h);
  else animate(canvas, w, h, 30);
  const stream = canvas.captureStream(30);
  const track = stream.getVideoTracks()[0];
  if (hint) track.contentHint = hint;
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  const tr = pc.addTransceiver(track, { direction: 'sendonly', streams: [stream] });
  // H.264 only (packetization mode 1 first, constrained baseline before the others), with
  // RTX for retransmissions.
  const caps = RTCRtpSender.getCapabilities('video').codecs;
  const score = (c) => (/packetization-mode=1/.test(c.sdpFmtpLine || '') ? 0 : 2) +
      (/profile-level-id=42e0/.test(c.sdpFmtpLine || '') ? 0 : 1);
  const h264 = caps.filter((c) => c.mimeType.toLowerCase() === 'video/h264')
      .sort((a, b) => score(a) - score(b));
  if (!h264.length) throw new Error('this Chromium offers no H.264 encoder');
  tr.setCodecPreferences(h264.concat(caps.filter((c) => c.mimeType.toLowerCase() === 'video/rtx')));
  pc.onicecandidate = (e) => {
    if (e.candidate) toBench({ type: 'signal', run, payload: { kind: 'candidate', candidate: e.candidate.toJSON() } });
  };
  await pc.setLocalDescription(await pc.createOffer());
  toBench({ type: 'signal', run, payload: { kind: 'offer', sdp: pc.localDescription.sdp } });
  (async () => {
    let first = 0;
    for (;;) {
      const r = await outbound();
      if (r && r.framesEncoded > 0) { first = statsWall(r); break; }
      await sleep(5);
    }
    toBench({ type: 'first', run, wall: first });
    for (let k = 1; ; k++) {
      await sleep(Math.max(0, first + k * 1000 - wall()));
      const r = await outbound();
      if (!r) continue;
      toBench({ type: 'sample', run, wall: statsWall(r), bytesSent: r.bytesSent,
                retransmittedBytesSent: r.retransmittedBytesSent || 0,
                targetBitrate: r.targetBitrate || 0, framesEncoded: r.framesEncoded,
                frameWidth: r.frameWidth || 0, frameHeight: r.frameHeight || 0,
                qualityLimitationReason: r.qualityLimitationReason,
                encoderImplementation: r.encoderImplementation,
                availableOutgoingBitrate: r.availableOutgoingBitrate || 0 });
    }
  })().catch((e) => toBench({ type: 'error', run, message: 'stats: ' + e }));
  return { codec: h264[0].sdpFmtpLine };
};

window.fromPeer = async (m) => {
  const s = m.payload;
  if (!pc) return;
  if (s.kind === 'answer') {
    await pc.setRemoteDescription({ type: 'answer', sdp: s.sdp });
    remoteSet = true;
    for (const c of early.splice(0)) await pc.addIceCandidate(c);
  } else if (s.kind === 'candidate') {
    if (!remoteSet) early.push(s.candidate);
    else await pc.addIceCandidate(s.candidate);
  }
};
</script></body></html>`;

(async () => {
  const browser = await launch();
  const page = await openPage(browser, {
    host: 'sender.test', html: PAGE, label: 'sender page', viewport: { width: 1280, height: 720 },
    expose: { toBench: (o) => out(o) },
  });
  const rl = readline.createInterface({ input: process.stdin });
  const quit = async () => { await browser.close().catch(() => {}); process.exit(0); };
  rl.on('close', quit);
  rl.on('line', async (line) => {
    let m;
    try { m = JSON.parse(line); } catch (e) { return; }
    if (m.type === 'signal') {
      page.evaluate((msg) => window.fromPeer(msg), m)
        .catch((e) => process.stderr.write('fromPeer failed: ' + e + '\n'));
    } else if (m.type === 'show') {
      page.evaluate((o) => { window.contentOffset = o; }, m.offset).catch(() => {});
    } else if (m.type === 'stop') {
      await quit();
    } else if (m.type === 'run') {
      try {
        if (m.content) {
          const bytes = fs.readFileSync(m.content);
          await page.route('https://sender.test/content.rgba',
              (r) => r.fulfill({ contentType: 'application/octet-stream', body: bytes }));
        }
        const r = await page.evaluate(([run, hint, w, h, c]) => window.send(run, hint, w, h, c),
            [m.run, m.hint || '', m.width || 1280, m.height || 720, !!m.content]);
        out(Object.assign({ type: 'started', run: m.run }, r));
      } catch (e) {
        out({ type: 'error', run: m.run, message: String(e && e.stack || e) });
      }
    }
  });
  out({ type: 'ready' });
})().catch((e) => {
  out({ type: 'error', message: String(e && e.stack || e) });
  process.exit(1);
});
