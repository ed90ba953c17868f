// The viewer of av_sync_bench: headless Chromium offers video and audio (receive-only) and the
// "auth" channel, authenticates with a password proof, and reports when each flash of the
// screen was presented and when each beep was heard, both on the page's performance clock.
// JSON lines on stdin/stdout:
//   both ways  {type:"signal", run, payload}
//   to us      {type:"run", run, seconds, side}   connect to the host (side "host") or take
//              the stream of a Chromium sender page (side "chromium"), measure for that long
//   from us    {type:"ready"}, {type:"playing", run}, {type:"result", run, flashes, beeps,
//              frames, firstFrame, audioPackets, audioBufferMs, videoBufferMs, contextMs},
//              {type:"error", message}
'use strict';
const { launch, openPage } = require('./bench_browser');
const readline = require('readline');

const out = (o) => {
  try { process.stdout.write(JSON.stringify(o) + '\n'); } catch (e) { /* bench gone */ }
};
process.stdout.on('error', () => process.exit(3));

// Onset detection in the audio thread: a block whose peak passes 0.1 after at least 200 ms
// under 0.02 starts a beep; its time is that of the first loud sample.
const WORKLET = `
class Onsets extends AudioWorkletProcessor {
  constructor() { super(); this.quiet = 0; }
  process(inputs) {
    const ch = inputs[0] && inputs[0][0];
    if (!ch) return true;
    let peak = 0, first = -1;
    for (let i = 0; i < ch.length; i++) {
      const a = Math.abs(ch[i]);
      if (a > peak) peak = a;
      if (first < 0 && a > 0.1) first = i;
    }
    if (first >= 0 && this.quiet >= 0.2 * sampleRate) this.port.postMessage(currentTime + first / sampleRate);
    this.quiet = peak < 0.02 ? this.quiet + ch.length : 0;
    return true;
  }
}
registerProcessor('onsets', Onsets);`;

const PAGE = `<!doctype html><html><body>
<video id="v" muted autoplay playsinline></video>
<audio id="a"></audio>
<canvas id="c" width="8" height="8"></canvas>
<script>
const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
const unb64 = (s) => Uint8Array.from(atob(s), c => c.charCodeAt(0));
function fingerprint(sdp) {
  const m = sdp.match(/^a=fingerprint:(\\S+) ([0-9A-Fa-f:]+)\\s*$/m);
  return m[1].toLowerCase() + ' ' + m[2].toUpperCase();
}
let pc = null, run = 0, answered = false, early = [];
const flashes = [], beeps = [];
let frames = 0, bright = false, firstFrame = 0;

async function proof(sessionID, hello, password) {
  const base = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, ['deriveBits']);
  const key = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: unb64(hello.salt), iterations: hello.iter }, base, 256);
  const nonce = crypto.getRandomValues(new Uint8Array(32));
  const t = ['corvane-auth-v1', sessionID, hello.nonce, b64(nonce),
      fingerprint(pc.localDescription.sdp), fingerprint(pc.remoteDescription.sdp)].join('\\n');
  const hk = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const p = await crypto.subtle.sign('HMAC', hk, new TextEncoder().encode(t));
  return { t: 'password', nonce: b64(nonce), proof: b64(p) };
}

// Every presented frame: the brightness of the picture's top left quarter (away from the
// pointer, which the capture draws in the middle); dark to bright is a flash, at the time the
// frame was handed to the compositor.
function watchVideo(v) {
  const g = document.getElementById('c').getContext('2d', { willReadFrequently: true });
  const onFrame = (now, meta) => {
    if (frames++ === 0) firstFrame = meta.presentationTime;
    g.drawImage(v, 0, 0, v.videoWidth / 4, v.videoHeight / 4, 0, 0, 8, 8);
    const px = g.getImageData(0, 0, 8, 8).data;
    let sum = 0;
    for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
    const b = sum / (px.length / 4) / 3 > 128;
    if (b && !bright) flashes.push(meta.presentationTime);
    bright = b;
    v.requestVideoFrameCallback(onFrame);
  };
  v.requestVideoFrameCallback(onFrame);
}

// The sound through the same path a viewer hears it: each onset's audio-clock time mapped to
// the performance clock at the moment it is played out.
async function watchAudio(track) {
  const a = document.getElementById('a');
  a.srcObject = new MediaStream([track]);
  a.play().catch(() => {});
  const ctx = window.audioCtx = new AudioContext({ latencyHint: 'interactive' });
  const url = URL.createObjectURL(new Blob([window.WORKLET], { type: 'text/javascript' }));
  await ctx.audioWorklet.addModule(url);
  const node = new AudioWorkletNode(ctx, 'onsets');
  node.port.onmessage = (e) => {
    const ts = ctx.getOutputTimestamp();
    beeps.push(ts.performanceTime + (e.data - ts.contextTime) * 1000);
  };
  ctx.createMediaStreamSource(a.srcObject).connect(node);
  node.connect(ctx.destination);
}

// A received track: the sound to its meter, the picture to the video element and its meter.
// As the viewer page asks of every receiver: no extra buffering. Returns the video element.
function watchTrack(e) {
  if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
  if (e.track.kind === 'audio') { watchAudio(e.track); return null; }
  const v = document.getElementById('v');
  v.srcObject = new MediaStream([e.track]);
  v.play().catch(() => {});
  watchVideo(v);
  return v;
}

window.connect = async (r, sessionID, password) => {
  run = r;
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.addTransceiver('audio', { direction: 'recvonly' });
  const auth = pc.createDataChannel('auth');
  auth.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    if (m.t === 'hello') auth.send(JSON.stringify(await proof(sessionID, m, password)));
  };
  pc.onicecandidate = (e) => {
    if (e.candidate) toBench({ type: 'signal', run, payload: { kind: 'candidate', candidate: e.candidate.toJSON() } });
  };
  pc.ontrack = (e) => {
    const v = watchTrack(e);
    if (v) v.addEventListener('playing', () => toBench({ type: 'playing', run }), { once: true });
  };
  await pc.setLocalDescription(await pc.createOffer());
  toBench({ type: 'signal', run, payload: { kind: 'offer', sdp: pc.localDescription.sdp } });
};

// The yardstick: answer the offer of another Chromium page (SENDER below) instead of the host.
window.receive = async (offer) => {
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  pc.ontrack = watchTrack;
  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r(); });
  return pc.localDescription.sdp;
};

window.onSignal = async (p) => {
  if (p.kind === 'answer') {
    await pc.setRemoteDescription({ type: 'answer', sdp: p.sdp });
    answered = true;
    for (const c of early.splice(0)) await pc.addIceCandidate(c);
  } else if (p.kind === 'candidate') {
    if (!answered) early.push(p.candidate);
    else await pc.addIceCandidate(p.candidate);
  }
};

// What the receiver adds on each side: the jitter buffers' average delay, and the audio
// context's own latency.
window.finish = async () => {
  let audioPackets = 0, audioBufferMs = 0, videoBufferMs = 0;
  (await pc.getStats()).forEach((s) => {
    if (s.type !== 'inbound-rtp') return;
    const ms = s.jitterBufferEmittedCount ? s.jitterBufferDelay / s.jitterBufferEmittedCount * 1000 : 0;
    if (s.kind === 'audio') {
      audioPackets = s.packetsReceived || 0;
      audioBufferMs = ms;
    } else if (s.kind === 'video') {
      videoBufferMs = ms;
    }
  });
  const ctx = window.audioCtx;
  const contextMs = ctx ? ((ctx.baseLatency || 0) + (ctx.outputLatency || 0)) * 1000 : 0;
  return { flashes, beeps, frames, firstFrame, audioPackets, audioBufferMs, videoBufferMs, contextMs };
};
</script></body></html>`;

// The yardstick's sender: the same test signal drawn into a canvas and played into an audio
// track at the same instants, sent as one stream (so the receiver keeps the two together as it
// does for any browser) with H.264 and Opus.
const SENDER = `<!doctype html><html><body><canvas id="c" width="640" height="360"></canvas><script>
let pc;
window.offer = async () => {
  const c = document.getElementById('c');
  const g = c.getContext('2d');
  g.fillStyle = '#000'; g.fillRect(0, 0, 640, 360);
  const ctx = new AudioContext();
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  const dst = ctx.createMediaStreamDestination();
  osc.frequency.value = 1000;
  gain.gain.value = 0;
  osc.connect(gain).connect(dst);
  osc.start();
  const stream = new MediaStream([...c.captureStream(30).getVideoTracks(), ...dst.stream.getAudioTracks()]);
  setTimeout(function flash() {
    setTimeout(flash, ${1500});
    g.fillStyle = '#fff'; g.fillRect(0, 0, 640, 360);
    gain.gain.setValueAtTime(0.8, ctx.currentTime);
    setTimeout(() => {
      g.fillStyle = '#000'; g.fillRect(0, 0, 640, 360);
      gain.gain.setValueAtTime(0, ctx.currentTime);
    }, ${200});
  }, 1000);
  pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
  for (const t of stream.getTracks()) pc.addTrack(t, stream);
  for (const t of pc.getTransceivers()) {
    if (t.sender.track.kind !== 'video') continue;
    const h264 = RTCRtpReceiver.getCapabilities('video').codecs.filter((x) => /h264/i.test(x.mimeType));
    t.setCodecPreferences(h264);
  }
  await pc.setLocalDescription(await pc.createOffer());
  // Whole descriptions, candidates included: nothing to trickle between the two pages.
  await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r(); });
  return pc.localDescription.sdp;
};
window.answer = (sdp) => pc.setRemoteDescription({ type: 'answer', sdp });
</script></body></html>`;

(async () => {
  let browser;
  try {
    browser = await launch(['--autoplay-policy=no-user-gesture-required']);
    const page = await openPage(browser, {
      host: 'avsync.bench', html: PAGE, label: 'page', expose: { toBench: (o) => out(o) },
    });
    // Each run starts from a new page.
    const fresh = async () => {
      await page.reload();
      await page.evaluate((w) => (window.WORKLET = w), WORKLET);
    };
    out({ type: 'ready' });
    const rl = readline.createInterface({ input: process.stdin });
    rl.on('line', async (line) => {
      let m;
      try { m = JSON.parse(line); } catch (e) { return; }
      try {
        if (m.type === 'signal') {
          await page.evaluate((p) => window.onSignal(p), m.payload);
        } else if (m.type === 'run' && m.side === 'chromium') {
          await fresh();
          const sender = await openPage(browser, { host: 'sender.bench', html: SENDER, label: 'sender' });
          const offer = await sender.evaluate(() => window.offer());
          const answer = await page.evaluate((o) => window.receive(o), offer);
          await sender.evaluate((a) => window.answer(a), answer);
        } else if (m.type === 'run') {
          await fresh();
          await page.evaluate(([r, s, p]) => window.connect(r, s, p),
              [m.run, process.env.BENCH_SESSION, process.env.BENCH_PASSWORD]);
        }
        if (m.type === 'run') {
          setTimeout(async () => {
            const res = await page.evaluate(() => window.finish());
            out({ type: 'result', run: m.run, ...res });
          }, m.seconds * 1000);
        }
      } catch (e) {
        out({ type: 'error', message: String((e && e.stack) || e) });
      }
    });
    rl.on('close', async () => {
      await browser.close().catch(() => {});
      process.exit(0);
    });
  } catch (e) {
    out({ type: 'error', message: String((e && e.stack) || e) });
    if (browser) await browser.close().catch(() => {});
    process.exit(1);
  }
})();
