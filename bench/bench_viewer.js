// The viewer side of the host benchmarks: headless Chromium offers video and the session's
// channels, authenticates on "auth" with a password proof made with Web Crypto and measures.
// JSON lines on stdin/stdout:
//   both ways  {type:"signal", run, payload}
//   to us      {type:"run", run, ...}  start a measurement (BENCH_MODE says which)
//   from us    {type:"result", run, ...}, {type:"sample", ...}, {type:"error", message},
//              {type:"listening", run} (mode "receive": ready for the offer)
// Modes: "first-frame" (offer to first decoded frame), "files" (download over "files", then
// the same amount between two peer connections of this page), "freeze" (frame gaps and
// received bitrate for a while), "receive" (the same measurement, but answering the offer of
// another Chromium, bench_sender.js, instead of connecting to the host), "hold" and
// "hold-receive" (connect, or answer another Chromium, and report the first presented frame;
// then stay, taking pictures of what the page shows when told:
//   to us      {type:"grab", tags:[...], after:[ms...], width, height}  each picture `after`
//              ms from now, drawn at width x height
//   from us    {type:"grabbed", tag, wall, presented, path}  the picture's RGBA bytes in the
//              file path (in BENCH_GRAB_DIR); presented: frames presented so far).
'use strict';
const { launch, openPage } = require('./bench_browser');
const readline = require('readline');
const fs = require('fs');
const path = require('path');

const out = (o) => {
  try { process.stdout.write(JSON.stringify(o) + '\n'); } catch (e) { /* bench gone */ }
};
process.stdout.on('error', () => process.exit(3));

const PAGE = `<!doctype html><html><body>
<video id="v" muted autoplay playsinline></video>
<audio id="a" autoplay></audio>
<script>
const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
const unb64 = (s) => Uint8Array.from(atob(s), c => c.charCodeAt(0));
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
function fingerprint(sdp) {
  const m = sdp.match(/^a=fingerprint:(\\S+) ([0-9A-Fa-f:]+)\\s*$/m);
  return m[1].toLowerCase() + ' ' + m[2].toUpperCase();
}
const peers = {};
let pc = null;

// One viewer connection to the host: the video transceiver and the five channels the viewer
// page opens. marks gets performance.now() of each step relative to the offer.
async function connect(run, sessionID, password) {
  if (pc) { try { pc.close(); } catch (e) {} }
  const p = { run, marks: {}, channels: {}, answered: false, early: [] };
  peers[run] = p;
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  p.pc = pc;
  const me = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  if (window.withAudio) pc.addTransceiver('audio', { direction: 'recvonly' });
  let t0 = 0;
  const mark = (k) => { if (!(k in p.marks)) p.marks[k] = performance.now() - t0; };
  p.mark = mark;
  const auth = me.createDataChannel('auth');
  auth.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    if (m.t === 'hello') {
      mark('hello');
      const enc = new TextEncoder();
      const d0 = performance.now();
      const base = await crypto.subtle.importKey('raw', enc.encode(password), 'PBKDF2', false, ['deriveBits']);
      const key = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: unb64(m.salt), iterations: m.iter }, base, 256);
      p.marks.derive = performance.now() - d0;
      const nonce = crypto.getRandomValues(new Uint8Array(32));
      const transcript = ['corvane-auth-v1', sessionID, m.nonce, b64(nonce),
          fingerprint(me.localDescription.sdp), fingerprint(me.remoteDescription.sdp)].join('\\n');
      const hk = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
      const mac = await crypto.subtle.sign('HMAC', hk, enc.encode(transcript));
      auth.send(JSON.stringify({ t: 'password', nonce: b64(nonce), proof: b64(mac) }));
      mark('proof');
    } else {
      mark('auth-' + m.t);
    }
  };
  for (const label of ['input', 'session', 'clipboard', 'files']) {
    const dc = me.createDataChannel(label);
    dc.binaryType = 'arraybuffer';
    p.channels[label] = dc;
  }
  me.onicecandidate = (e) => {
    if (e.candidate) toHost({ type: 'signal', run, payload: { kind: 'candidate', candidate: e.candidate.toJSON() } });
  };
  me.onconnectionstatechange = () => { if (me.connectionState === 'connected') mark('connected'); };
  me.ontrack = (e) => {
    const v = document.getElementById(e.track.kind === 'audio' ? 'a' : 'v');
    v.srcObject = new MediaStream([e.track]);
    v.play().catch(() => {});
  };
  t0 = performance.now();
  p.t0 = t0;
  await me.setLocalDescription(await me.createOffer());
  mark('offer');
  toHost({ type: 'signal', run, payload: { kind: 'offer', sdp: me.localDescription.sdp } });
  return p;
}

async function videoStats(p) {
  const stats = await p.pc.getStats();
  let r = null, a = null;
  stats.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') r = s;
    if (s.type === 'inbound-rtp' && s.kind === 'audio') a = s;
  });
  if (r) r.audio = a;  // the sound's statistics, when there is sound
  return r;
}

window.fromHost = async (m) => {
  const p = peers[m.run];
  if (!p || p.pc !== pc) return;
  const s = m.payload;
  if (s.kind === 'offer') {
    await p.pc.setRemoteDescription({ type: 'offer', sdp: s.sdp });
    await p.pc.setLocalDescription(await p.pc.createAnswer());
    p.mark('answer');
    toHost({ type: 'signal', run: p.run, payload: { kind: 'answer', sdp: p.pc.localDescription.sdp } });
    p.answered = true;
    for (const c of p.early.splice(0)) await p.pc.addIceCandidate(c);
  } else if (s.kind === 'answer') {
    p.mark('answer');
    await p.pc.setRemoteDescription({ type: 'answer', sdp: s.sdp });
    p.answered = true;
    for (const c of p.early.splice(0)) await p.pc.addIceCandidate(c);
  } else if (s.kind === 'candidate') {
    if (!p.answered) p.early.push(s.candidate);
    else await p.pc.addIceCandidate(s.candidate);
  }
};

// Offer to the first frame decoded: polls the inbound video statistics every 5 ms.
window.firstFrame = async (run, sessionID, password) => {
  const p = await connect(run, sessionID, password);
  const deadline = performance.now() + 30000;
  while (performance.now() < deadline) {
    const r = await videoStats(p);
    if (r && r.framesDecoded > 0) {
      p.mark('frame');
      return { marks: p.marks, width: r.frameWidth, height: r.frameHeight };
    }
    await sleep(5);
  }
  throw new Error('no frame within 30 s: ' + JSON.stringify(p.marks));
};

// Downloads path over "files" and counts the bytes of the data frames.
window.download = async (run, sessionID, password, path) => {
  const p = await connect(run, sessionID, password);
  const dc = p.channels.files;
  return await new Promise((resolve, reject) => {
    let got = 0, size = 0, t0 = 0, frames = 0;
    const timer = setTimeout(() => reject(new Error('download timed out after ' + got + ' bytes')), 300000);
    dc.onmessage = (e) => {
      if (typeof e.data !== 'string') {
        got += e.data.byteLength - 4;
        frames++;
        return;
      }
      const m = JSON.parse(e.data);
      if (m.t === 'ready' && !('id' in m)) {
        t0 = performance.now();
        dc.send(JSON.stringify({ t: 'get', id: 1, path }));
      } else if (m.t === 'meta') {
        size = m.size || 0;
      } else if (m.t === 'end') {
        clearTimeout(timer);
        resolve({ bytes: got, size, frames, ms: performance.now() - t0 });
      } else if (m.t === 'err') {
        clearTimeout(timer);
        reject(new Error('files: ' + m.msg));
      }
    };
    dc.onclose = () => reject(new Error('files channel closed after ' + got + ' bytes'));
  });
};

// The same amount through a data channel between two peer connections of this page, in the
// host's frames of 4 + 32768 bytes, held back above 4 MiB buffered until the buffer drains
// below 1 MiB. Chromium's bufferedAmount counts only what its SCTP stack has not taken yet
// (the host's counts until the peer acknowledged), so these thresholds keep its stack fed.
window.loopback = async (bytes) => {
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  // Whole descriptions, candidates included: no trickling between the two.
  const gathered = (pc) => pc.iceGatheringState === 'complete' ? Promise.resolve() :
      new Promise(r => pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') r();
      }));
  const tx = a.createDataChannel('files');
  tx.binaryType = 'arraybuffer';
  const rxReady = new Promise(r => { b.ondatachannel = (e) => r(e.channel); });
  await a.setLocalDescription(await a.createOffer());
  await gathered(a);
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await gathered(b);
  await a.setRemoteDescription(b.localDescription);
  const opened = Promise.all([rxReady, tx.readyState === 'open' ? null : new Promise(r => { tx.onopen = r; })]);
  const timeout = sleep(30000).then(() => { throw new Error('the page-to-page channel did not open'); });
  const rx = (await Promise.race([opened, timeout]))[0];
  rx.binaryType = 'arraybuffer';
  const frame = new Uint8Array(4 + 32768);
  crypto.getRandomValues(frame);
  let got = 0;
  const done = new Promise(r => {
    rx.onmessage = (e) => { got += e.data.byteLength - 4; if (got >= bytes) r(); };
  });
  tx.bufferedAmountLowThreshold = 1 << 20;
  const t0 = performance.now();
  let sent = 0;
  while (sent < bytes) {
    if (tx.bufferedAmount > (4 << 20)) {
      await new Promise(r => { tx.onbufferedamountlow = r; });
      continue;
    }
    const n = Math.min(32768, bytes - sent);
    tx.send(n === 32768 ? frame : frame.subarray(0, 4 + n));
    sent += n;
  }
  await done;
  const ms = performance.now() - t0;
  a.close(); b.close();
  return { bytes: got, ms };
};

// For 'seconds' after the first frame records every presented frame (requestVideoFrameCallback
// on the page's video element) and four times a second the received bytes, decoded frames and
// picture size; reports the gaps between presented frames. The first frame is found by polling
// the inbound video statistics every 5 ms. The gaps are not read from those statistics:
// Chromium answers getStats from a cache that lives 50 ms, so increments of framesDecoded
// only ever show 50 ms apart and a gap read from them is rounded up to the next 50 ms (every
// gap of 55 to 100 ms read as about 105). Times in samples and gaps ("wall") are
// performance.timeOrigin + performance.now() in milliseconds.
async function measure(p, seconds) {
  const wallOf = (t) => performance.timeOrigin + t;
  const v = document.getElementById('v');
  let first = 0, last = 0, lastFrames = 0, statsMaxGap = 0, nextSample = 0;
  const shown = [];
  let watching = false;
  const onFrame = (now, md) => {
    if (!watching) return;
    shown.push(md && md.presentationTime ? md.presentationTime : now);
    v.requestVideoFrameCallback(onFrame);
  };
  const result = (r) => {
    watching = false;
    // Between presented frames only: the first one seen is at most a statistics cache period
    // after the first decoded frame, and first itself is the time of a poll, not of a frame.
    let maxGap = 0, maxGapAt = 0, prev = shown.length ? shown[0] : first;
    const gaps = [];
    for (const t of shown.slice(1)) {
      const gap = t - prev;
      if (gap > maxGap) { maxGap = gap; maxGapAt = prev - first; }
      if (gap > 200) gaps.push([Math.round(prev - first), Math.round(gap), wallOf(prev)]);
      prev = t;
    }
    return { marks: p.marks, frames: lastFrames, presented: shown.length, maxGap, maxGapAt, gaps,
             statsMaxGap, firstWall: wallOf(first),
             freezeCount: r.freezeCount, totalFreezesDuration: r.totalFreezesDuration,
             framesDropped: r.framesDropped, packetsLost: r.packetsLost, nackCount: r.nackCount,
             pliCount: r.pliCount, firCount: r.firCount };
  };
  for (;;) {
    const r = await videoStats(p);
    const now = performance.now();
    if (r && r.framesDecoded > lastFrames) {
      if (!first) {
        first = now; nextSample = now; p.mark('frame');
        watching = true;
        v.requestVideoFrameCallback(onFrame);
      } else {
        statsMaxGap = Math.max(statsMaxGap, now - last);
      }
      last = now;
      lastFrames = r.framesDecoded;
    }
    if (first && now >= nextSample) {
      const a = r && r.audio;
      toHost({ type: 'sample', run: p.run, wall: wallOf(now), t: now - first, bytes: r ? r.bytesReceived : 0,
               frames: r ? r.framesDecoded : 0, width: r ? r.frameWidth : 0, height: r ? r.frameHeight : 0,
               audioBytes: a ? a.bytesReceived : 0, audioSamples: a ? a.totalSamplesReceived || 0 : 0,
               audioConcealed: a ? a.concealedSamples || 0 : 0 });
      nextSample += 250;
    }
    if (first && now - first >= seconds * 1000) return result(r);
    if (!first && now - p.t0 > 30000) throw new Error('no frame within 30 s: ' + JSON.stringify(p.marks));
    await sleep(5);
  }
}

// Waits for the first presented frame of p's video; counts presented frames from then on.
async function firstPresented(p) {
  const v = document.getElementById('v');
  window.presented = 0;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no frame within 30 s: ' + JSON.stringify(p.marks))), 30000);
    const onFrame = () => {
      if (window.presented++ === 0) { clearTimeout(timer); p.mark('frame'); resolve(); }
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  });
  return { marks: p.marks, width: v.videoWidth, height: v.videoHeight };
}

window.hold = async (run, sessionID, password) => firstPresented(await connect(run, sessionID, password));

// Takes a picture of the video as shown, each after[i] ms from now, at w x h; they are read
// with takeGrab.
window.grabAt = async (after, w, h) => {
  const v = document.getElementById('v');
  const base = performance.now();
  window.grabs = [];
  for (const ms of after) {
    const wait = base + ms - performance.now();
    if (wait > 0) await sleep(wait);
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    c.getContext('2d', { alpha: false, willReadFrequently: true }).drawImage(v, 0, 0, w, h);
    window.grabs.push({ c, wall: performance.timeOrigin + performance.now(), presented: window.presented });
  }
  return window.grabs.map((g) => ({ wall: g.wall, presented: g.presented }));
};
window.takeGrab = (i) => {
  const c = window.grabs[i].c;
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let s = '';
  for (let k = 0; k < d.length; k += 0x8000) s += String.fromCharCode.apply(null, d.subarray(k, k + 0x8000));
  return btoa(s);
};

// Connects to the host, then measures.
window.freeze = async (run, sessionID, password, seconds) => {
  const p = await connect(run, sessionID, password);
  return await measure(p, seconds);
};

// Waits for another Chromium's offer (fromHost answers it), then measures.
window.receive = async (run, seconds) => {
  if (pc) { try { pc.close(); } catch (e) {} }
  const p = { run, marks: {}, channels: {}, answered: false, early: [] };
  peers[run] = p;
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  p.pc = pc;
  const me = pc;
  p.t0 = performance.now();
  p.mark = (k) => { if (!(k in p.marks)) p.marks[k] = performance.now() - p.t0; };
  me.onicecandidate = (e) => {
    if (e.candidate) toHost({ type: 'signal', run, payload: { kind: 'candidate', candidate: e.candidate.toJSON() } });
  };
  me.onconnectionstatechange = () => { if (me.connectionState === 'connected') p.mark('connected'); };
  me.ontrack = (e) => {
    const v = document.getElementById('v');
    v.srcObject = new MediaStream([e.track]);
    v.play().catch(() => {});
  };
  // The sender may offer from now on.
  toHost({ type: 'listening', run });
  return seconds > 0 ? await measure(p, seconds) : await firstPresented(p);
};
</script></body></html>`;

(async () => {
  const browser = await launch(['--autoplay-policy=no-user-gesture-required']);
  const page = await openPage(browser, {
    host: 'viewer.test', html: PAGE, label: 'page', expose: { toHost: (o) => out(o) },
  });
  const session = process.env.BENCH_SESSION, password = process.env.BENCH_PASSWORD;
  const mode = process.env.BENCH_MODE;
  if (process.env.BENCH_AUDIO) await page.evaluate(() => { window.withAudio = true; });
  const rl = readline.createInterface({ input: process.stdin });
  let closing = false;
  rl.on('close', async () => { closing = true; await browser.close().catch(() => {}); process.exit(0); });
  rl.on('line', async (line) => {
    let m;
    try { m = JSON.parse(line); } catch (e) { return; }
    if (m.type === 'signal') {
      page.evaluate((msg) => window.fromHost(msg), m)
        .catch((e) => process.stderr.write('fromHost failed: ' + e + '\n'));
      return;
    }
    if (m.type === 'grab') {
      try {
        const got = await page.evaluate(([after, w, h]) => window.grabAt(after, w, h), [m.after, m.width, m.height]);
        for (let i = 0; i < got.length; i++) {
          const b64 = await page.evaluate((k) => window.takeGrab(k), i);
          const file = path.join(process.env.BENCH_GRAB_DIR || '/tmp', 'grab-' + m.tags[i] + '.rgba');
          fs.writeFileSync(file, Buffer.from(b64, 'base64'));
          out({ type: 'grabbed', tag: m.tags[i], wall: got[i].wall, presented: got[i].presented, path: file });
        }
      } catch (e) {
        out({ type: 'error', message: 'grab: ' + String(e && e.stack || e) });
      }
      return;
    }
    if (m.type !== 'run') return;
    try {
      let r;
      if (mode === 'first-frame') {
        r = await page.evaluate(([run, s, pw]) => window.firstFrame(run, s, pw), [m.run, session, password]);
      } else if (mode === 'files') {
        if (m.loopback) r = await page.evaluate((n) => window.loopback(n), m.bytes);
        else r = await page.evaluate(([run, s, pw, path]) => window.download(run, s, pw, path),
            [m.run, session, password, m.path]);
      } else if (mode === 'freeze') {
        r = await page.evaluate(([run, s, pw, secs]) => window.freeze(run, s, pw, secs),
            [m.run, session, password, m.seconds]);
      } else if (mode === 'receive') {
        r = await page.evaluate(([run, secs]) => window.receive(run, secs), [m.run, m.seconds]);
      } else if (mode === 'hold') {
        r = await page.evaluate(([run, s, pw]) => window.hold(run, s, pw), [m.run, session, password]);
      } else if (mode === 'hold-receive') {
        r = await page.evaluate((run) => window.receive(run, 0), m.run);
      } else {
        throw new Error('unknown BENCH_MODE ' + mode);
      }
      out(Object.assign({ type: 'result', run: m.run }, r));
    } catch (e) {
      if (!closing) out({ type: 'error', run: m.run, message: String(e && e.stack || e) });
    }
  });
  out({ type: 'ready' });
})().catch((e) => {
  out({ type: 'error', message: String(e && e.stack || e) });
  process.exit(1);
});
