// path_bench's yardstick: Chromium page to page. One page holds both ends, each its own peer
// connection with real candidates (loopback, TCP too, and the TURN server when given): a
// camera stream (Chromium's fake device, 30 frames per second) goes from one to the other, and
// the receiving end notes when each frame is presented. With a camera granted, Chromium shows
// its local addresses to the page, so the two ends can learn each other's candidates. Driven
// in JSON lines as the tests' pages are (tests/e2e/browser.js):
//   start({iceServers}) connects the two and waits for frames;
//   gapAfter(t) is the first pause of more than 250 ms in the presented frames that begins
//     after t - 100 (Date.now() milliseconds): {from, to}, or null while there is none yet;
//   lastFrame() is when the last frame was presented.
'use strict';
const readline = require('readline');
const { launch, openPage } = require('./bench_browser.js');

const PAGE = `<!doctype html><html><body>
<video id="v" muted autoplay playsinline></video>
<script>
let times = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
window.start = async (o) => {
  const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 360, frameRate: 30 } });
  const cfg = { iceServers: (o && o.iceServers) || [] };
  const a = new RTCPeerConnection(cfg), b = new RTCPeerConnection(cfg);
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate).catch(() => {});
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate).catch(() => {});
  for (const t of stream.getVideoTracks()) a.addTrack(t, stream);
  const v = document.getElementById('v');
  b.ontrack = (e) => {
    v.srcObject = new MediaStream([e.track]);
    v.play().catch(() => {});
    const onFrame = () => {
      times.push(Date.now());
      if (times.length > 20000) times = times.slice(-10000);
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  };
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  window.pcs = [a, b];
  for (let i = 0; i < 400 && times.length < 30; i++) await sleep(25);
  return times.length;
};
window.gapAfter = (t) => {
  for (let i = 1; i < times.length; i++) {
    if (times[i - 1] >= t - 100 && times[i] - times[i - 1] > 250) return { from: times[i - 1], to: times[i] };
  }
  return null;
};
window.debug = () => { const [a, b] = window.pcs || []; return a ? [a.iceGatheringState, a.signalingState, b.signalingState, a.iceConnectionState, a.localDescription.sdp.split('\\n').filter((l) => l.startsWith('a=cand')).length] : 'no pcs'; };
window.lastFrame = () => (times.length ? times[times.length - 1] : 0);
</script></body></html>`;

const out = (o) => {
  try {
    process.stdout.write(JSON.stringify(o) + '\n');
  } catch (e) {
    // the benchmark went away
  }
};

(async () => {
  const browser = await launch(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream']);
  const page = await openPage(browser, { host: 'pages.test', html: PAGE, label: 'pages' });
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch (e) {
      return;
    }
    if (m.type !== 'eval') return;
    page.evaluate(m.js).then(
      (v) => out({ type: 'reply', id: m.id, value: v === undefined ? null : v }),
      (e) => out({ type: 'reply', id: m.id, error: String((e && e.message) || e) })
    );
  });
  rl.on('close', async () => {
    await browser.close().catch(() => {});
    process.exit(0);
  });
})().catch((e) => {
  out({ type: 'error', message: String((e && e.stack) || e) });
  process.exit(1);
});
