// Drives headless Chromium as the viewer for the rtc end-to-end test (through the shared
// driver, tests/e2e/browser.js). JSON lines: to the test {type: "offer"|"candidate"|"result"|
// "error"}, from the test {type: "answer"|"candidate"}. The page is a small fixture: it offers
// a recvonly video transceiver and one data channel, echoes nothing itself, and reports what
// it got; after the host's first binary message it asks for a stream of numbered frames
// (4-byte big-endian number, then 32768 bytes of (number * 7 + offset) mod 256) and checks
// each. E2E_ICE_SERVERS (JSON) gives the page's ICE servers: Chromium gathers no loopback
// host candidates, so a relay-only host needs the viewer to have relay candidates too.
'use strict';
const { run } = require('../e2e/browser.js');

const PAGE = `<!doctype html><html><body>
<video id="v" muted autoplay playsinline></video>
<script>
const st = { framesDecoded: 0, echo: false, bigBinary: 0, dcOpen: false, streamFrames: -1, streamBad: '' };
const STREAM_FRAME = 32768;
let nextFrame = 0;
function checkFrame(buf) {
  if (st.streamBad) return;
  const v = new Uint8Array(buf);
  const n = ((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]) >>> 0;
  if (v.length !== 4 + STREAM_FRAME) {
    st.streamBad = 'frame ' + nextFrame + ' has ' + v.length + ' bytes';
  } else if (n !== nextFrame) {
    st.streamBad = 'frame ' + n + ' where ' + nextFrame + ' was due';
  } else {
    const k = (n * 7) & 0xff;
    for (let j = 0; j < STREAM_FRAME; j++) {
      if (v[4 + j] !== ((k + j) & 0xff)) {
        st.streamBad = 'frame ' + n + ' differs at byte ' + j;
        break;
      }
    }
  }
  nextFrame++;
}
let pc, dc, answered = false;
const pending = [];
let finish;
window.done = new Promise(r => { finish = r; });
let finished = false;
function check() {
  // The decoded size shows up in the stats a little after the first decoded frame.
  if (finished || !(st.framesDecoded > 0 && st.frameWidth > 0 && st.echo && st.bigBinary > 0 &&
                    st.streamFrames >= 0)) return;
  finished = true;
  dc.close();  // the host sees the channel close
  finish(st);
}
window.start = async (iceServers) => {
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle', iceServers });
  pc.addTransceiver('video', { direction: 'recvonly' });
  dc = pc.createDataChannel('echo', { ordered: true });
  dc.binaryType = 'arraybuffer';
  dc.onopen = () => { st.dcOpen = true; dc.send('hello from chromium'); };
  dc.onmessage = (e) => {
    if (typeof e.data === 'string') {
      if (e.data === 'echo:hello from chromium') st.echo = true;
      if (e.data === 'stream-end') st.streamFrames = nextFrame;
    } else if (st.bigBinary === 0) {
      st.bigBinary = e.data.byteLength;
      dc.send('stream');
    } else {
      checkFrame(e.data);
    }
    check();
  };
  pc.onicecandidate = (e) => {
    if (e.candidate) toTest({ type: 'candidate', candidate: e.candidate.toJSON() });
  };
  pc.ontrack = (e) => {
    const v = document.getElementById('v');
    v.srcObject = new MediaStream([e.track]);
    v.play().catch(() => {});
  };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  toTest({ type: 'offer', sdp: pc.localDescription.sdp });
  (async function poll() {
    for (;;) {
      const stats = await pc.getStats();
      stats.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          st.framesDecoded = r.framesDecoded || 0;
          st.frameWidth = r.frameWidth || 0;
          st.frameHeight = r.frameHeight || 0;
          st.pliCount = r.pliCount || 0;
          st.firCount = r.firCount || 0;
          st.packetsReceived = r.packetsReceived || 0;
          const c = stats.get(r.codecId);
          if (c) st.codec = c.mimeType + ' ' + (c.sdpFmtpLine || '');
        }
      });
      st.connectionState = pc.connectionState;
      check();
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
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
window.snapshot = () => st;
</script></body></html>`;

run({
  page: PAGE,
  main: async (page) => {
    const iceServers = JSON.parse(process.env.E2E_ICE_SERVERS || '[]');
    await page.evaluate((servers) => window.start(servers), iceServers);
    return page.evaluate(() => window.done);
  },
});
