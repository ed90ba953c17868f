// The viewer side of soak_bench: one headless Chromium whose pages are the sessions' viewers,
// a new page per session, several at once when asked. Each page offers video and the channels
// "auth", "input", "session", "clipboard" and "files", proves the password on "auth" with Web
// Crypto and then does what the benchmark tells it, one step at a time.
// JSON lines on stdin/stdout, every message tagged with the session's run number:
//   both ways  {type:"signal", run, payload}
//   to us      {type:"open", run, session, seconds}   connect, authenticate, receive video
//              {type:"move", run, count}             mouse moves on "input"
//              {type:"clip-send", run, text}         a text on "clipboard" to the host
//              {type:"clip-expect", run, text}       wait for that text from the host
//              {type:"download", run, path}          a file over "files"
//              {type:"ports", run}                   the candidates (both sides) and the selected pair
//              {type:"close-pc", run}                close the peer connection
//              {type:"close-page", run}              close the page
//   from us    {type:"<step>-done", run, ...} or {type:"error", run, message}; {type:"ready"}
'use strict';
const { launch, openPage } = require('./bench_browser');
const readline = require('readline');

const out = (o) => {
  try { process.stdout.write(JSON.stringify(o) + '\n'); } catch (e) { /* bench gone */ }
};
process.stdout.on('error', () => process.exit(3));

const PAGE = `<!doctype html><html><body>
<video id="v" muted autoplay playsinline></video>
<script>
const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
const unb64 = (s) => Uint8Array.from(atob(s), c => c.charCodeAt(0));
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
function fingerprint(sdp) {
  const m = sdp.match(/^a=fingerprint:(\\S+) ([0-9A-Fa-f:]+)\\s*$/m);
  return m[1].toLowerCase() + ' ' + m[2].toUpperCase();
}
// Polls cond every 20 ms until it holds; throws with what after ms.
async function until(cond, ms, what) {
  const deadline = performance.now() + ms;
  while (!cond()) {
    if (performance.now() > deadline) throw new Error(what + ' within ' + ms / 1000 + ' s');
    await sleep(20);
  }
}

const st = { auth: [], inputReady: false, clipReady: false, filesReady: false, clips: [],
             frames: 0, width: 0, height: 0 };
let pc = null, run = 0, answered = false;
const early = [], ch = {};

async function videoStats() {
  const stats = await pc.getStats();
  let r = null;
  stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') r = s; });
  return r;
}

window.open_ = async (r, sessionID, password, seconds) => {
  run = r;
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  const me = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  const t0 = performance.now();
  const auth = pc.createDataChannel('auth');
  auth.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    st.auth.push(m.t);
    if (m.t !== 'hello') return;
    const enc = new TextEncoder();
    const base = await crypto.subtle.importKey('raw', enc.encode(password), 'PBKDF2', false, ['deriveBits']);
    const key = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: unb64(m.salt), iterations: m.iter }, base, 256);
    const nonce = crypto.getRandomValues(new Uint8Array(32));
    const transcript = ['corvane-auth-v1', sessionID, m.nonce, b64(nonce),
        fingerprint(me.localDescription.sdp), fingerprint(me.remoteDescription.sdp)].join('\\n');
    const hk = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    const mac = await crypto.subtle.sign('HMAC', hk, enc.encode(transcript));
    auth.send(JSON.stringify({ t: 'password', nonce: b64(nonce), proof: b64(mac) }));
  };
  for (const label of ['input', 'session', 'clipboard', 'files']) {
    const dc = pc.createDataChannel(label);
    dc.binaryType = 'arraybuffer';
    ch[label] = dc;
  }
  ch.input.onmessage = (e) => { if (JSON.parse(e.data).t === 'ready') st.inputReady = true; };
  ch.clipboard.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.t === 'ready') st.clipReady = true;
    else if (m.t === 'clip' && m.n === 1) st.clips.push(m.d);
  };
  ch.files.onmessage = (e) => {
    if (typeof e.data === 'string' && JSON.parse(e.data).t === 'ready') st.filesReady = true;
  };
  pc.onicecandidate = (e) => {
    if (e.candidate) toHost({ type: 'signal', run, payload: { kind: 'candidate', candidate: e.candidate.toJSON() } });
  };
  pc.ontrack = (e) => {
    const v = document.getElementById('v');
    v.srcObject = new MediaStream([e.track]);
    v.play().catch(() => {});
  };
  await pc.setLocalDescription(await pc.createOffer());
  toHost({ type: 'signal', run, payload: { kind: 'offer', sdp: pc.localDescription.sdp } });

  await until(() => st.auth.includes('ok') || st.auth.includes('denied'), 30000, 'no auth result');
  if (!st.auth.includes('ok')) throw new Error('auth: ' + st.auth.join(','));
  const authMs = performance.now() - t0;
  let first = 0, frames = 0, r0 = null;
  const deadline = performance.now() + 30000;
  for (;;) {
    const s = await videoStats();
    if (s && s.framesDecoded > 0 && !first) { first = performance.now(); r0 = s; }
    if (first && performance.now() - first >= seconds * 1000) {
      frames = s.framesDecoded;
      st.width = s.frameWidth;
      st.height = s.frameHeight;
      break;
    }
    if (!first && performance.now() > deadline) throw new Error('no frame within 30 s');
    await sleep(50);
  }
  return { authMs, frameMs: first - t0, frames, width: st.width, height: st.height };
};

window.fromHost = async (s) => {
  if (!pc) return;
  if (s.kind === 'answer') {
    await pc.setRemoteDescription({ type: 'answer', sdp: s.sdp });
    answered = true;
    for (const c of early.splice(0)) await pc.addIceCandidate(c);
  } else if (s.kind === 'candidate') {
    if (!answered) early.push(s.candidate);
    else await pc.addIceCandidate(s.candidate);
  }
};

window.move = async (count) => {
  await until(() => st.inputReady, 10000, 'input channel not ready');
  for (let i = 0; i < count; i++) {
    const a = i / count * 2 * Math.PI;
    ch.input.send(JSON.stringify({ t: 'mm', x: 0.5 + 0.3 * Math.cos(a), y: 0.5 + 0.3 * Math.sin(a) }));
    await sleep(20);
  }
  return { count };
};

let clipID = 0;
window.clipSend = async (text) => {
  await until(() => st.clipReady, 10000, 'clipboard channel not ready');
  ch.clipboard.send(JSON.stringify({ t: 'clip', id: ++clipID, i: 0, n: 1, d: text }));
  return {};
};

window.clipExpect = async (text) => {
  await until(() => st.clips.includes(text), 10000, 'the host\\'s clipboard text did not arrive');
  return {};
};

window.download = async (path) => {
  await until(() => st.filesReady, 10000, 'files channel not ready');
  const dc = ch.files;
  const prev = dc.onmessage;
  return await new Promise((resolve, reject) => {
    let got = 0, size = -1;
    const timer = setTimeout(() => reject(new Error('download timed out after ' + got + ' bytes')), 30000);
    dc.onmessage = (e) => {
      if (typeof e.data !== 'string') { got += e.data.byteLength - 4; return; }
      const m = JSON.parse(e.data);
      if (m.id !== 7) return;
      if (m.t === 'meta') size = m.size;
      else if (m.t === 'end') { clearTimeout(timer); dc.onmessage = prev; resolve({ bytes: got, size }); }
      else if (m.t === 'err') { clearTimeout(timer); reject(new Error('files: ' + m.msg)); }
    };
    dc.send(JSON.stringify({ t: 'get', id: 7, path }));
  });
};

window.ports = async () => {
  const stats = await pc.getStats();
  const all = [];
  let pair = null;
  stats.forEach((s) => {
    const addr = s.address || s.ip;
    if (s.type === 'local-candidate' || s.type === 'remote-candidate')
      all.push({ side: s.type === 'local-candidate' ? 'local' : 'remote', address: addr, port: s.port,
                 protocol: s.protocol, tcpType: s.tcpType || '', candidateType: s.candidateType });
    if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
  });
  const describe = (id) => { const c = id && stats.get(id); return c ? (c.protocol + ' ' + (c.address || c.ip) + ':' + c.port) : ''; };
  const selected = pair ? { local: describe(pair.localCandidateId), remote: describe(pair.remoteCandidateId),
                            state: pair.state, bytesReceived: pair.bytesReceived } : null;
  return { all, selected, state: pc.connectionState };
};

window.closePc = () => { if (pc) pc.close(); return {}; };
</script></body></html>`;

(async () => {
  const browser = await launch(['--autoplay-policy=no-user-gesture-required']);
  const password = process.env.BENCH_PASSWORD;
  const pages = new Map();  // run -> page
  const rl = readline.createInterface({ input: process.stdin });
  let closing = false;
  rl.on('close', async () => { closing = true; await browser.close().catch(() => {}); process.exit(0); });
  const steps = {
    open: async (m) => {
      const page = await openPage(browser, {
        host: 'viewer.test', html: PAGE, label: 'run ' + m.run, expose: { toHost: (o) => out(o) },
      });
      pages.set(m.run, page);
      return await page.evaluate(([r, s, pw, secs]) => window.open_(r, s, pw, secs),
          [m.run, m.session, password, m.seconds]);
    },
    move: (m, page) => page.evaluate((n) => window.move(n), m.count),
    'clip-send': (m, page) => page.evaluate((t) => window.clipSend(t), m.text),
    'clip-expect': (m, page) => page.evaluate((t) => window.clipExpect(t), m.text),
    download: (m, page) => page.evaluate((p) => window.download(p), m.path),
    ports: (m, page) => page.evaluate(() => window.ports()),
    'close-pc': (m, page) => page.evaluate(() => window.closePc()),
    'close-page': async (m, page) => {
      pages.delete(m.run);
      await page.close();
      return {};
    },
  };
  rl.on('line', async (line) => {
    let m;
    try { m = JSON.parse(line); } catch (e) { return; }
    const page = pages.get(m.run);
    if (m.type === 'signal') {
      if (page) {
        page.evaluate((p) => window.fromHost(p), m.payload)
          .catch((e) => process.stderr.write('fromHost failed: ' + e + '\n'));
      }
      return;
    }
    const step = steps[m.type];
    if (!step) return;
    try {
      if (m.type !== 'open' && !page) {
        if (m.type === 'close-page') { out({ type: 'close-page-done', run: m.run }); return; }
        throw new Error('no page for run ' + m.run);
      }
      const r = await step(m, page);
      out(Object.assign({ type: m.type + '-done', run: m.run }, r));
    } catch (e) {
      if (!closing) out({ type: 'error', run: m.run, step: m.type, message: String(e && e.message || e) });
    }
  });
  out({ type: 'ready' });
})().catch((e) => {
  out({ type: 'error', message: String(e && e.stack || e) });
  process.exit(1);
});
