// The viewer of the full-colour end-to-end test, run by the shared driver
// (tests/e2e/browser.js): it offers a receive-only video transceiver, shows the track in a
// video element, and the test asks it through evaluated calls what it shows:
//   start() makes the offer ({type:"offer",sdp} to the test);
//   sample() draws the shown picture into a canvas and returns {decoded, width, fmtp,
//     stripes, bar}: stripes is the mean difference in red between neighbouring columns of
//     the left half (red and blue columns a pixel wide: about 255 when the colour of each
//     column arrived, under 100 when it was averaged over two, as 4:2:0 does), bar the
//     column of the white bar that moves over the right half;
//   until(s => condition, ms) samples until the condition holds and returns that sample.
// Signals travel as {type:"answer"|"candidate"} from the test.
'use strict';
const { run } = require('../e2e/browser.js');

const PAGE = `<!doctype html><html><body>
<video id="v" muted autoplay playsinline></video>
<canvas id="c" width="640" height="360"></canvas>
<script>
let pc, answered = false;
const pending = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
window.start = async () => {
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.onicecandidate = (e) => {
    if (e.candidate) toTest({ type: 'candidate', candidate: e.candidate.toJSON() });
  };
  pc.ontrack = (e) => {
    const v = document.getElementById('v');
    v.srcObject = new MediaStream([e.track]);
    v.play().catch(() => {});
  };
  await pc.setLocalDescription(await pc.createOffer());
  toTest({ type: 'offer', sdp: pc.localDescription.sdp });
};
window.fromTest = async (m) => {
  if (m.type === 'answer') {
    await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
    answered = true;
    for (const c of pending.splice(0)) await pc.addIceCandidate(c);
  } else if (m.type === 'candidate') {
    if (!answered) pending.push(m.candidate);
    else await pc.addIceCandidate(m.candidate);
  }
};
window.sample = async () => {
  const s = { decoded: 0, width: 0, fmtp: '', stripes: -1, bar: -1 };
  const stats = await pc.getStats();
  stats.forEach((r) => {
    if (r.type !== 'inbound-rtp' || r.kind !== 'video') return;
    s.decoded = r.framesDecoded || 0;
    s.width = r.frameWidth || 0;
    const c = stats.get(r.codecId);
    if (c) s.fmtp = c.mimeType + ' ' + (c.sdpFmtpLine || '');
  });
  const v = document.getElementById('v');
  if (v.videoWidth !== 640 || v.videoHeight !== 360) return s;
  const ctx = document.getElementById('c').getContext('2d', { willReadFrequently: true });
  ctx.drawImage(v, 0, 0, 640, 360);
  const px = ctx.getImageData(0, 0, 640, 360).data;
  let diff = 0, n = 0;
  for (let y = 40; y < 320; y += 4) {
    for (let x = 8; x < 310; x++) {
      diff += Math.abs(px[(y * 640 + x) * 4] - px[(y * 640 + x + 1) * 4]);
      n++;
    }
  }
  s.stripes = diff / n;
  let best = -1, bar = -1;
  for (let x = 320; x < 640; x++) {
    const g = px[(180 * 640 + x) * 4 + 1];
    if (g > best) { best = g; bar = x; }
  }
  s.bar = bar;
  return s;
};
window.until = async (cond, ms = 20000) => {
  const end = performance.now() + ms;
  let s;
  for (;;) {
    s = await window.sample();
    if (cond(s)) return s;
    if (performance.now() > end) throw new Error('not reached: ' + JSON.stringify(s));
    await sleep(50);
  }
};
</script></body></html>`;

run({ page: PAGE, timeoutMs: 150000 });
