// A test viewer for the host end-to-end test: headless Chromium offers video and the six
// channels, authenticates on "auth" with a password proof made with Web Crypto, talks to the
// "session", "clipboard" and "files" channels and reports what it saw. JSON lines:
// {type:"signal",payload} both ways on stdin/stdout, then {type:"result",state} or {type:"error"}.
'use strict';
const { chromium } = require('playwright-core');
const readline = require('readline');

const out = (o) => {
  try { process.stdout.write(JSON.stringify(o) + '\n'); } catch (e) { /* test gone */ }
};
process.stdout.on('error', () => process.exit(3));
const TIMEOUT_MS = Number(process.env.E2E_TIMEOUT_MS || 80000);

const PAGE = `<!doctype html><html><body>
<video id="v" muted autoplay playsinline></video>
<script>
const st = { framesDecoded: 0, session: [], closed: {}, inputReady: false, auth: [], clipboard: [], files: [] };
let pc, finish, finished = false;
window.done = new Promise(r => { finish = r; });
const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
const unb64 = (s) => Uint8Array.from(atob(s), c => c.charCodeAt(0));
function fingerprint(sdp) {
  const m = sdp.match(/^a=fingerprint:(\\S+) ([0-9A-Fa-f:]+)\\s*$/m);
  return m[1].toLowerCase() + ' ' + m[2].toUpperCase();
}
function results() { return st.session.filter(m => m.t === 'result'); }
function check() {
  if (finished) return;
  const ok = st.framesDecoded > 0 && st.frameWidth > 0 && results().length >= 2 && st.inputReady &&
      st.clipboard.length > 0 && st.files.some(m => m.t === 'home');
  if (!ok) return;
  finished = true;
  finish(st);
}
async function proof(hello) {
  const enc = new TextEncoder();
  const base = await crypto.subtle.importKey('raw', enc.encode(window.password), 'PBKDF2', false, ['deriveBits']);
  const key = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: unb64(hello.salt), iterations: hello.iter }, base, 256);
  const nonce = crypto.getRandomValues(new Uint8Array(32));
  const transcript = ['corvane-auth-v1', window.sessionID, hello.nonce, b64(nonce),
      fingerprint(pc.localDescription.sdp), fingerprint(pc.remoteDescription.sdp)].join('\\n');
  const hk = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const mac = await crypto.subtle.sign('HMAC', hk, enc.encode(transcript));
  return { t: 'password', nonce: b64(nonce), proof: b64(mac) };
}
window.start = async (sessionID, password) => {
  window.sessionID = sessionID; window.password = password;
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  pc.addTransceiver('video', { direction: 'recvonly' });
  const auth = pc.createDataChannel('auth');
  auth.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    st.auth.push(m.t);
    if (m.t === 'hello') auth.send(JSON.stringify(await proof(m)));
  };
  const input = pc.createDataChannel('input');
  input.onmessage = (e) => { if (JSON.parse(e.data).t === 'ready') { st.inputReady = true; check(); } };
  const session = pc.createDataChannel('session');
  session.onmessage = (e) => {
    const m = JSON.parse(e.data);
    st.session.push(m);
    if (m.t === 'ready') {
      session.send(JSON.stringify({ t: 'set', lockOnEnd: true, quality: 'best' }));
      session.send(JSON.stringify({ t: 'act', id: 7, a: 'restart' }));
      session.send(JSON.stringify({ t: 'act', id: 8, a: 'lock' }));
    }
    check();
  };
  for (const label of ['clipboard', 'files', 'video']) {
    const dc = pc.createDataChannel(label);
    dc.onclose = () => { st.closed[label] = true; check(); };
    if (label === 'video') continue;
    dc.onmessage = (e) => {
      const m = JSON.parse(e.data);
      st[label].push(m);
      if (label === 'files' && m.t === 'ready') dc.send(JSON.stringify({ t: 'home', id: 1 }));
      check();
    };
  }
  pc.onicecandidate = (e) => {
    if (e.candidate) toHost({ type: 'signal', payload: { kind: 'candidate', candidate: e.candidate.toJSON() } });
  };
  pc.ontrack = (e) => {
    const v = document.getElementById('v');
    v.srcObject = new MediaStream([e.track]);
    v.play().catch(() => {});
  };
  await pc.setLocalDescription(await pc.createOffer());
  toHost({ type: 'signal', payload: { kind: 'ping', t: 5 } });
  toHost({ type: 'signal', payload: { kind: 'offer', sdp: pc.localDescription.sdp } });
  (async function poll() {
    for (;;) {
      const stats = await pc.getStats();
      stats.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          st.framesDecoded = r.framesDecoded || 0;
          st.frameWidth = r.frameWidth || 0;
          st.frameHeight = r.frameHeight || 0;
        }
      });
      check();
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
};
let answered = false;
const early = [];
window.fromHost = async (m) => {
  if (m.kind === 'answer') {
    st.answerFirst = early.length === 0 && !st.candidateBeforeAnswer;
    await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
    answered = true;
    for (const c of early.splice(0)) await pc.addIceCandidate(c);
  } else if (m.kind === 'candidate') {
    if (!answered) { early.push(m.candidate); if (!pc.remoteDescription) st.candidateBeforeAnswer = true; }
    else await pc.addIceCandidate(m.candidate);
  }
  else if (m.kind === 'pong') st.pong = m;
};
window.snapshot = () => st;
</script></body></html>`;

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
      '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = await browser.newPage();
  const timer = setTimeout(async () => {
    let snap = null;
    try { snap = await page.evaluate(() => window.snapshot()); } catch (e) { /* page gone */ }
    out({ type: 'error', message: 'timed out', state: snap });
    await browser.close().catch(() => {});
    process.exit(2);
  }, TIMEOUT_MS);
  page.on('console', (m) => process.stderr.write('page: ' + m.text() + '\n'));
  page.on('pageerror', (e) => process.stderr.write('page error: ' + e + '\n'));
  await page.exposeFunction('toHost', (o) => out(o));
  // Web Crypto needs a secure context: serve the page from an intercepted https address.
  await page.route('https://viewer.test/', (r) => r.fulfill({ contentType: 'text/html', body: PAGE }));
  await page.goto('https://viewer.test/');
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch (e) { return; }
    page.evaluate((msg) => window.fromHost(msg), m)
      .catch((e) => process.stderr.write('fromHost failed: ' + e + '\n'));
  });
  await page.evaluate(([id, pw]) => window.start(id, pw),
      [process.env.E2E_SESSION, process.env.E2E_PASSWORD]);
  const result = await page.evaluate(() => window.done);
  clearTimeout(timer);
  out({ type: 'result', state: result });
  rl.close();
  await browser.close();
  process.exit(0);
})().catch((e) => {
  out({ type: 'error', message: String(e && e.stack || e) });
  process.exit(1);
});
