// Connection statistics and the signal indicator with its popover.

import { $, S, el, toBridge } from './common.js';
import { sampleAudio, soundRow } from './audio.js';
import { hostKeyState } from './gate.js';

export async function sampleStats() {
  const pc = S.pc;
  if (!pc || pc.connectionState !== 'connected') return;
  let report;
  try {
    report = await pc.getStats();
  } catch (e) {
    return;
  }
  let inbound = null;
  let pair = null;
  let transport = null;
  const byId = new Map();
  report.forEach((r) => {
    byId.set(r.id, r);
    if (r.type === 'inbound-rtp' && (r.kind === 'video' || r.mediaType === 'video')) inbound = r;
    if (r.type === 'transport') transport = r;
  });
  if (transport && transport.selectedCandidatePairId) pair = byId.get(transport.selectedCandidatePairId) || null;
  if (!pair) {
    report.forEach((r) => {
      if (!pair && r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') pair = r;
    });
  }
  let route = '';
  let rttMs = 0;
  if (pair) {
    const lt = (byId.get(pair.localCandidateId) || {}).candidateType;
    const rt = (byId.get(pair.remoteCandidateId) || {}).candidateType;
    if (lt === 'relay' || rt === 'relay') route = 'relay';
    else if (lt === 'host' && rt === 'host') route = 'direct';
    else if (lt || rt) route = 'p2p';
    rttMs = (pair.currentRoundTripTime || 0) * 1000;
  }
  const now = performance.now();
  sampleAudio(report, now);
  const cur = {
    t: now,
    decoded: inbound ? inbound.framesDecoded || 0 : 0,
    bytes: inbound ? inbound.bytesReceived || 0 : 0,
    jbDelay: inbound ? inbound.jitterBufferDelay || 0 : 0,
    jbCount: inbound ? inbound.jitterBufferEmittedCount || 0 : 0,
    decodeTime: inbound ? inbound.totalDecodeTime || 0 : 0,
  };
  const prev = S.lastSample;
  S.lastSample = cur;
  const st = S.stats || { bufferMs: 0, decodeMs: 0 };
  let fps = 0;
  let kbps = 0;
  if (prev) {
    const secs = (cur.t - prev.t) / 1000;
    const frames = cur.decoded - prev.decoded;
    if (secs > 0) {
      fps = frames / secs;
      kbps = ((cur.bytes - prev.bytes) * 8) / secs / 1000;
    }
    if (cur.jbCount > prev.jbCount) st.bufferMs = ((cur.jbDelay - prev.jbDelay) / (cur.jbCount - prev.jbCount)) * 1000;
    if (frames > 0) st.decodeMs = ((cur.decodeTime - prev.decodeTime) / frames) * 1000;
  }
  const perf = S.perf;
  const hostMs = perf ? (perf.capture_ms || 0) + (perf.convert_ms || 0) + (perf.encode_ms || 0) : 0;
  Object.assign(st, {
    width: inbound ? inbound.frameWidth || 0 : 0,
    height: inbound ? inbound.frameHeight || 0 : 0,
    fps,
    kbps,
    rttMs,
    route,
    decoded: cur.decoded,
    measured: !!pair,
    delayMs: hostMs + rttMs / 2 + st.bufferMs + st.decodeMs,
  });
  S.stats = st;
  renderSignal();
  toBridge({
    kind: 'stats',
    stats: { width: st.width, height: st.height, fps: st.fps, kbps: st.kbps, rttMs: st.rttMs, route: st.route, decoded: st.decoded },
  });
}

const ROUTES = { direct: 'Direct (LAN)', p2p: 'Peer-to-peer', relay: 'Relayed through the server' };

function signalLevel() {
  if (S.statusLevel === 'bad') return 'bad';
  if (S.statusLevel === 'warn') return 'poor';
  if (S.statusLevel === 'ok') {
    if (!S.stats || !S.stats.measured) return 'good';
    const d = S.stats.delayMs;
    return d < 100 ? 'good' : d < 250 ? 'fair' : 'poor';
  }
  return 'wait';
}

export function renderSignal() {
  const level = signalLevel();
  const b = $('signal');
  b.className = 'tb-btn signal ' + level;
  const connected = S.statusLevel === 'ok';
  let tip = S.status;
  if (connected) tip = { good: 'Working well', fair: 'Some delay', poor: 'Slow' }[level] || S.status;
  if (connected && S.stats && S.stats.measured) tip += ' · ≈' + Math.round(S.stats.delayMs) + ' ms delay';
  b.title = tip;
  if (!$('conn-pop').hidden) renderPopover();
}

export function renderPopover() {
  const dl = $('conn-rows');
  const rows = [];
  const st = S.stats;
  let status = S.status;
  if (st && st.route && ROUTES[st.route]) status += ' · ' + ROUTES[st.route];
  rows.push(['Status', status, []]);
  if (st && st.width) {
    const p = S.perf;
    // The host says how the colour of what it sends is sampled: "4:4:4" is full colour.
    const chroma = p && (p.chroma === '4:4:4' || p.chroma === '4:2:0') ? ' · ' + p.chroma : '';
    rows.push(['Picture', st.width + '×' + st.height + ' · ' + Math.round(st.fps) + ' fps · ' + (st.kbps / 1000).toFixed(1) + ' Mbit/s' + chroma, []]);
    const details = [];
    if (p) {
      details.push(
        'remote capture ' + (p.capture_ms || 0).toFixed(1) + ' ms (' + (p.capture || '?') + (p.note ? ': ' + p.note : '') + ')'
      );
      details.push('encode ' + ((p.convert_ms || 0) + (p.encode_ms || 0)).toFixed(1) + ' ms (' + (p.encoder || '?') + ')');
    } else {
      details.push('remote timings not reported (older Corvane there)');
    }
    details.push('network ' + (st.rttMs / 2).toFixed(1) + ' ms (round trip ' + Math.round(st.rttMs) + ' ms)');
    details.push('buffer ' + st.bufferMs.toFixed(1) + ' ms · decode ' + st.decodeMs.toFixed(1) + ' ms');
    if (p && p.target_kbps) details.push('bitrate limit ' + (p.target_kbps / 1000).toFixed(1) + ' Mbit/s');
    rows.push(['Delay', '≈' + Math.round(st.delayMs) + ' ms', details]);
  }
  const hk = hostKeyState();
  if (hk) {
    const details = hk.problem ? [hk.problem] : [];
    if (hk.state === 'new') details.push('first connection with this key; it is remembered for this device');
    else if (hk.state === 'remembered') details.push('the key remembered for this device');
    else if (hk.state.startsWith('changed')) details.push('not the key remembered for this device' + (S.keyAccepted ? '; you accepted it' : ''));
    rows.push(['Host key', (hk.fp || 'unknown key') + (hk.verified ? ' · verified' : ' · unverified') + (hk.state ? ' · ' + hk.state : ''), details]);
  }
  rows.push(soundRow());
  rows.push(['Clipboard', S.clipReady && $('perm-clip').checked ? 'shared' : 'not shared', []]);
  dl.replaceChildren();
  for (const [k, v, details] of rows) {
    dl.append(el('dt', '', k));
    const dd = el('dd', '', v);
    for (const d of details) dd.append(el('div', 'detail', d));
    dl.append(dd);
  }
}
