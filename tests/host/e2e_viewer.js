// A scriptable test viewer for the host end-to-end tests, run by the shared driver
// (tests/e2e/browser.js). The test drives the page with evaluated calls:
//   connect({session, auth, password, iceServers, relay, audio, codecs}) offers video (and with
//     audio a receive-only audio transceiver, played and analysed) and the six channels
//     on a new peer connection (closing the previous one) and authenticates on "auth": with
//     auth "password" a proof made with Web Crypto, "approve" an access request, "resume" the
//     token of the last "ok" in that session, "none" nothing at all; codecs
//     ([{mimeType, fmtp: [substrings of its format line]}]) narrows the video offer to the
//     receiver's codecs that match, like a browser that has only those;
//   send(label, obj) sends on a channel of the current connection;
//   until(c => condition, ms) waits until the current connection's state satisfies it and
//     returns that state.
// Signals travel as {type:"signal",payload} both ways.
'use strict';
const { run } = require('../e2e/browser.js');

const PAGE = `<!doctype html><html><body>
<video id="v" muted autoplay playsinline></video>
<audio id="a" autoplay></audio>
<script>
const LABELS = ['auth', 'input', 'session', 'clipboard', 'files', 'video'];
const tokens = {};
let cur = null;
const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
const unb64 = (s) => Uint8Array.from(atob(s), c => c.charCodeAt(0));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function fingerprint(sdp) {
  const m = sdp.match(/^a=fingerprint:(\\S+) ([0-9A-Fa-f:]+)\\s*$/m);
  return m[1].toLowerCase() + ' ' + m[2].toUpperCase();
}
async function mac(c, hello, key) {
  const nonce = crypto.getRandomValues(new Uint8Array(32));
  const transcript = ['corvane-auth-v1', c.sessionID, hello.nonce, b64(nonce),
      fingerprint(c.pc.localDescription.sdp), fingerprint(c.pc.remoteDescription.sdp)].join('\\n');
  const hk = await crypto.subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const proof = await crypto.subtle.sign('HMAC', hk, new TextEncoder().encode(transcript));
  return { nonce: b64(nonce), proof: b64(proof) };
}
async function passwordKey(password, hello) {
  const base = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, ['deriveBits']);
  return crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: unb64(hello.salt), iterations: hello.iter }, base, 256);
}
// The state of a connection without its live objects.
function view(c) {
  if (!c) return null;
  const { pc, dcs, early, analyse, ...rest } = c;
  return JSON.parse(JSON.stringify({ ...rest, connectionState: pc.connectionState }));
}
window.snapshot = () => view(cur);

window.connect = async (o) => {
  if (cur) { cur.pc.close(); cur.live = false; }
  const c = {
    sessionID: o.session, live: true, sentAuth: [], remoteCandidates: [], opened: {}, closed: {},
    auth: [], input: [], session: [], clipboard: [], files: [], video: [],
    framesDecoded: 0, frameWidth: 0, frameHeight: 0, widths: [], ssrcs: [], inboundReports: 0,
    keyFramesDecoded: 0, keyFrameRequests: 0,
    framesWentBack: false, answered: false, early: [], dcs: {},
    audioPackets: 0, audioBytes: 0, audioCodec: "", peakHz: 0, peakDb: -200,
    answerAudio: null, answerVideo: [], offerVideo: [], videoCodec: '', videoFmtp: '', beats: 0, lastBeat: 0, route: '', routeTypes: '',
  };
  cur = c;
  const pc = c.pc = new RTCPeerConnection({
    bundlePolicy: 'max-bundle', iceServers: o.iceServers || [],
    iceTransportPolicy: o.relay ? 'relay' : 'all',
  });
  const vt = pc.addTransceiver('video', { direction: 'recvonly' });
  if (o.codecs) {
    const have = RTCRtpReceiver.getCapabilities('video').codecs;
    const fits = (k, w) => k.mimeType.toLowerCase() === w.mimeType.toLowerCase() &&
        (w.fmtp || []).every((f) => (k.sdpFmtpLine || '').includes(f));
    vt.setCodecPreferences(have.filter((k) => o.codecs.some((w) => fits(k, w))));
  }
  if (o.audio) pc.addTransceiver('audio', { direction: 'recvonly' });
  for (const label of LABELS) {
    const dc = c.dcs[label] = pc.createDataChannel(label);
    dc.onopen = () => { c.opened[label] = true; };
    dc.onclose = () => { c.closed[label] = true; };
    dc.onmessage = async (e) => {
      let m;
      try { m = JSON.parse(e.data); } catch (err) { m = { raw: String(e.data) }; }
      // The host's beat on "session" is counted, not kept.
      if (label === 'session' && m.t === 'beat') {
        c.beats++;
        c.lastBeat = Date.now();
        return;
      }
      c[label].push(m);
      if (label === 'auth') await onAuth(c, dc, o, m);
    };
  }
  pc.onicecandidate = (e) => {
    if (e.candidate) toTest({ type: 'signal', payload: { kind: 'candidate', candidate: e.candidate.toJSON() } });
  };
  pc.ontrack = (e) => {
    if (e.track.kind === 'audio') {
      const a = document.getElementById('a');
      a.srcObject = new MediaStream([e.track]);
      a.play().catch(() => {});
      // The spectrum of what arrives: the loudest bin and its level.
      const ctx = new AudioContext();
      const an = ctx.createAnalyser();
      an.fftSize = 8192;
      ctx.createMediaStreamSource(a.srcObject).connect(an);
      const bins = new Float32Array(an.frequencyBinCount);
      c.analyse = () => {
        an.getFloatFrequencyData(bins);
        let best = 0;
        for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
        c.peakHz = best * ctx.sampleRate / an.fftSize;
        c.peakDb = Math.max(bins[best], -200);  // silence reads -Infinity
      };
      return;
    }
    const v = document.getElementById('v');
    v.srcObject = new MediaStream([e.track]);
    v.play().catch(() => {});
  };
  await pc.setLocalDescription(await pc.createOffer());
  toTest({ type: 'signal', payload: { kind: 'ping', t: 5 } });
  toTest({ type: 'signal', payload: { kind: 'offer', sdp: pc.localDescription.sdp } });
  (async function poll() {
    while (c.live) {
      const stats = await pc.getStats();
      let reports = 0;
      stats.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'audio') {
          c.audioPackets = r.packetsReceived || 0;
          c.audioBytes = r.bytesReceived || 0;
          const codec = r.codecId && stats.get(r.codecId);
          if (codec) c.audioCodec = codec.mimeType;
        }
        if (r.type !== 'inbound-rtp' || r.kind !== 'video') return;
        reports++;
        const vcodec = r.codecId && stats.get(r.codecId);
        if (vcodec) {
          c.videoCodec = vcodec.mimeType;
          c.videoFmtp = vcodec.sdpFmtpLine || '';
        }
        const frames = r.framesDecoded || 0;
        if (frames < c.framesDecoded) c.framesWentBack = true;
        c.framesDecoded = frames;
        c.frameWidth = r.frameWidth || 0;
        c.frameHeight = r.frameHeight || 0;
        c.packetsReceived = r.packetsReceived || 0;
        c.packetsLost = r.packetsLost || 0;
        c.keyFramesDecoded = r.keyFramesDecoded || 0;
        c.keyFrameRequests = (r.pliCount || 0) + (r.firCount || 0);
        if (c.frameWidth && !c.widths.includes(c.frameWidth)) c.widths.push(c.frameWidth);
        if (!c.ssrcs.includes(r.ssrc)) c.ssrcs.push(r.ssrc);
      });
      c.inboundReports = Math.max(c.inboundReports, reports);
      // The transport of the selected candidate pair: "udp" or "tcp".
      stats.forEach((r) => {
        if (r.type !== 'transport' || !r.selectedCandidatePairId) return;
        const pair = stats.get(r.selectedCandidatePairId);
        const local = pair && stats.get(pair.localCandidateId);
        if (local) c.route = local.protocol || '';
        const remote = pair && stats.get(pair.remoteCandidateId);
        if (local && remote) c.routeTypes = local.candidateType + '/' + remote.candidateType;
      });
      c.beatAge = c.lastBeat ? Date.now() - c.lastBeat : -1;
      if (c.analyse) c.analyse();
      await sleep(50);
    }
  })();
};

async function onAuth(c, dc, o, m) {
  const reply = (msg) => { c.sentAuth.push(msg.t); dc.send(JSON.stringify(msg)); };
  if (m.t === 'hello') {
    if (o.auth === 'password') {
      reply({ t: 'password', ...(await mac(c, m, await passwordKey(o.password, m))) });
    } else if (o.auth === 'resume') {
      reply({ t: 'resume', ...(await mac(c, m, unb64(tokens[c.sessionID]))) });
    } else if (o.auth === 'approve') {
      reply({ t: 'approve' });
    }
  } else if (m.t === 'ok') {
    tokens[c.sessionID] = m.token;
  }
}

window.fromTest = async (m) => {
  const c = cur;
  if (!c || m.type !== 'signal') return;
  const p = m.payload;
  if (p.kind === 'answer') {
    await c.pc.setRemoteDescription({ type: 'answer', sdp: p.sdp });
    // The answer's audio section: its direction, or "none" when it has none.
    const sec = p.sdp.split(/\\r?\\nm=/).find((m) => m.startsWith('audio '));
    c.answerAudio = !sec ? 'none' : sec.startsWith('audio 0 ') ? 'inactive' :
        ((sec.match(/\\r?\\na=(sendrecv|sendonly|recvonly|inactive)/) || [])[1] || 'sendrecv');
    c.answerAudioTWCC = !!sec && sec.includes('transport-wide-cc');
    // The encodings the answer's video section lists ("VP8/90000", ...).
    const vsec = p.sdp.split(/\\r?\\nm=/).find((m) => m.startsWith('video ')) || '';
    c.answerVideo = [...vsec.matchAll(/a=rtpmap:\\d+ (\\S+)/g)].map((m) => m[1]);
    c.offerVideo = [...(c.pc.localDescription.sdp.split(/\\r?\\nm=/).find((m) => m.startsWith('video ')) || '')
        .matchAll(/a=rtpmap:\\d+ (\\S+)/g)].map((m) => m[1]);
    c.answered = true;
    for (const cand of c.early.splice(0)) await c.pc.addIceCandidate(cand);
  } else if (p.kind === 'candidate') {
    c.remoteCandidates.push(p.candidate.candidate);
    if (!c.answered) c.early.push(p.candidate);
    else await c.pc.addIceCandidate(p.candidate);
  } else if (p.kind === 'pong') {
    c.pong = p;
  }
};

window.send = (label, obj) => { cur.dcs[label].send(JSON.stringify(obj)); return true; };

window.until = async (cond, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    if (cond(cur)) return view(cur);
    if (Date.now() > end) throw new Error('timed out waiting for ' + cond + ' in ' + JSON.stringify(view(cur)));
    await sleep(50);
  }
};
</script></body></html>`;

run({ page: PAGE, timeoutMs: 150000 });
