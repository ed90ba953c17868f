// A test viewer for the service end-to-end test: headless Chromium offers video and the
// "auth", "input" and "session" channels, asks the host's user for approval on "auth" and
// reports what it was granted and saw. JSON lines: {type:"signal",payload} to the host on
// stdout, signal payloads from the host on stdin, then {type:"result",state} or {type:"error"}.
// With E2E_STAY=1 it stays connected after the result until its stdin closes; meanwhile the
// stdin line {"query":"state"} is answered with {type:"state",state}. Every "waiting" on "auth"
// is told as {type:"waiting",conn} (connections count from 1); with E2E_RENEGOTIATE=1 the
// viewer answers the first one by starting over with a new connection and a new offer.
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
const st = { framesDecoded: 0, auth: [], inputReady: false, inputClosed: false, session: [],
             connections: 0 };
let pc, finish, finished = false, again = false;
window.done = new Promise(r => { finish = r; });
function check() {
  if (finished) return;
  const ok = st.auth.find(m => m.t === 'ok');
  const denied = st.auth.find(m => m.t === 'denied');
  // The decoded size can show in the statistics a sample after the first decoded frame.
  if (denied || (ok && st.framesDecoded > 0 && st.frameWidth > 0 &&
                 (st.inputReady || st.inputClosed) && st.session.length > 0)) {
    finished = true;
    finish(st);
  }
}
window.start = async (renegotiate) => {
  again = renegotiate;
  await connect();
  (async function poll() {
    for (;;) {
      const stats = await pc.getStats();
      stats.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          st.framesDecoded = r.framesDecoded || 0;
          st.frameWidth = r.frameWidth || 0;
        }
      });
      check();
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
};
// A connection of its own; what the page reports is about the newest one.
async function connect() {
  const n = ++st.connections;
  if (pc) pc.close();
  answered = false;
  early.length = 0;
  Object.assign(st, { auth: [], inputReady: false, inputClosed: false, session: [] });
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  const current = () => n === st.connections;
  pc.addTransceiver('video', { direction: 'recvonly' });
  const auth = pc.createDataChannel('auth');
  auth.onmessage = (e) => {
    if (!current()) return;
    const m = JSON.parse(e.data);
    st.auth.push(m);
    if (m.t === 'hello') auth.send(JSON.stringify({ t: 'approve' }));
    if (m.t === 'waiting') {
      toHost({ type: 'waiting', conn: n });
      if (again && n === 1) { connect(); return; }
    }
    check();
  };
  const input = pc.createDataChannel('input');
  input.onmessage = (e) => {
    if (current() && JSON.parse(e.data).t === 'ready') { st.inputReady = true; check(); }
  };
  input.onclose = () => { if (current()) { st.inputClosed = true; check(); } };
  const session = pc.createDataChannel('session');
  session.onmessage = (e) => { if (current()) { st.session.push(JSON.parse(e.data)); check(); } };
  pc.onicecandidate = (e) => {
    if (e.candidate && current()) toHost({ type: 'signal', payload: { kind: 'candidate', candidate: e.candidate.toJSON() } });
  };
  pc.ontrack = (e) => {
    const v = document.getElementById('v');
    v.srcObject = new MediaStream([e.track]);
    v.play().catch(() => {});
  };
  await pc.setLocalDescription(await pc.createOffer());
  toHost({ type: 'signal', payload: { kind: 'offer', sdp: pc.localDescription.sdp } });
}
let answered = false;
const early = [];
window.fromHost = async (m) => {
  if (m.kind === 'answer') {
    await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
    answered = true;
    for (const c of early.splice(0)) await pc.addIceCandidate(c).catch(() => {});
  } else if (m.kind === 'candidate') {
    // After starting over, the old connection's last candidates may still come: refused.
    if (!answered) early.push(m.candidate);
    else await pc.addIceCandidate(m.candidate).catch(() => {});
  }
};
window.snapshot = () => ({ ...st, connectionState: pc ? pc.connectionState : 'none' });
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
  await page.route('https://viewer.test/', (r) => r.fulfill({ contentType: 'text/html', body: PAGE }));
  await page.goto('https://viewer.test/');
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch (e) { return; }
    if (m.query === 'state') {
      page.evaluate(() => window.snapshot())
        .then((state) => out({ type: 'state', state }))
        .catch((e) => out({ type: 'error', message: 'snapshot: ' + e }));
      return;
    }
    page.evaluate((msg) => window.fromHost(msg), m)
      .catch((e) => process.stderr.write('fromHost failed: ' + e + '\n'));
  });
  await page.evaluate((r) => window.start(r), process.env.E2E_RENEGOTIATE === '1');
  const result = await page.evaluate(() => window.done);
  clearTimeout(timer);
  out({ type: 'result', state: result });
  if (process.env.E2E_STAY === '1') await new Promise((r) => rl.on('close', r));
  rl.close();
  await browser.close();
  process.exit(0);
})().catch((e) => {
  out({ type: 'error', message: String(e && e.stack || e) });
  process.exit(1);
});
