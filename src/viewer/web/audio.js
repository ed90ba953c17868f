// The remote computer's sound: its own <audio> element (the picture's element stays muted so
// that it may always start by itself), the speaker button that mutes it for the rest of this
// session, the Opus rate for the connection popover, and a hint to click when the browser
// refuses to start sound without a gesture.

import { $ } from './common.js';

const MUTED_KEY = 'corvane.soundMuted';

const A = {
  track: null, // the audio track of the current connection, or null
  blocked: false, // play() was refused: waiting for a click
  codec: '',
  kbps: 0,
  last: null, // {t, bytes} of the previous statistics sample
  since: 0, // when the track arrived (performance.now())
};

// A track that has carried nothing for this long after it arrived: the remote computer agreed
// to send sound but could not capture any.
const SILENT_MS = 3000;

function muted() {
  try {
    return sessionStorage.getItem(MUTED_KEY) === '1';
  } catch (e) {
    return false;
  }
}

function remember(on) {
  try {
    sessionStorage.setItem(MUTED_KEY, on ? '1' : '0');
  } catch (e) {
    // storage unavailable: the choice lasts as long as the page
  }
}

function render() {
  const b = $('sound');
  const m = muted();
  b.hidden = !A.track;
  b.title = m ? 'Sound is off: click to hear the remote computer' : 'Mute the remote computer\'s sound';
  b.setAttribute('aria-pressed', m ? 'true' : 'false');
  b.classList.toggle('off', m);
  $('audio').muted = m;
  $('sound-hint').hidden = !(A.track && A.blocked && !m);
}

function play() {
  const a = $('audio');
  if (!a.srcObject || muted()) {
    render();
    return;
  }
  a.play().then(
    () => {
      A.blocked = false;
      render();
    },
    (e) => {
      // NotAllowedError: no gesture yet. Anything else (the stream went away) is no reason
      // to ask for a click.
      A.blocked = !!e && e.name === 'NotAllowedError';
      render();
    }
  );
}

export function setMuted(on) {
  remember(on);
  render();
  if (!on) play();
}

export function wireAudio() {
  $('sound').addEventListener('click', (ev) => {
    ev.stopPropagation();
    setMuted(!muted());
  });
  // Any click in the page is the gesture the browser waited for.
  document.addEventListener('click', () => {
    if (A.blocked) play();
  });
  render();
}

// A new connection's sound track.
export function attachAudio(track) {
  A.track = track;
  A.since = performance.now();
  A.last = null;
  A.kbps = 0;
  A.codec = '';
  $('audio').srcObject = new MediaStream([track]);
  track.addEventListener('ended', () => {
    if (A.track === track) detachAudio();
  });
  play();
}

export function detachAudio() {
  A.track = null;
  A.blocked = false;
  A.last = null;
  $('audio').srcObject = null;
  render();
}

// Asks the host for stereo: the browser offers Opus for mono unless told it can take two.
export function offerStereo(sdp) {
  const m = sdp.match(/a=rtpmap:(\d+) opus\/48000\/2/i);
  if (!m) return sdp;
  const re = new RegExp('(a=fmtp:' + m[1] + ' [^\\r\\n]*)');
  return re.test(sdp) && !/stereo=1/.test(sdp.match(re)[1]) ? sdp.replace(re, '$1;stereo=1') : sdp;
}

// Reads the audio part of a statistics report.
export function sampleAudio(report, now) {
  let inbound = null;
  report.forEach((r) => {
    if (r.type === 'inbound-rtp' && (r.kind === 'audio' || r.mediaType === 'audio')) inbound = r;
  });
  if (!inbound) return;
  const codec = inbound.codecId && report.get(inbound.codecId);
  if (codec && codec.mimeType) {
    const name = codec.mimeType.replace(/^audio\//i, '');
    A.codec = name.toLowerCase() === 'opus' ? 'Opus' : name;
    if (codec.channels) A.codec += codec.channels === 2 ? ' stereo' : ' mono';
  }
  const bytes = inbound.bytesReceived || 0;
  if (A.last && now > A.last.t) A.kbps = ((bytes - A.last.bytes) * 8) / (now - A.last.t);
  A.last = { t: now, bytes };
}

// The popover's "Sound" row.
export function soundRow() {
  if (!A.track) return ['Sound', 'not shared by the remote computer', []];
  const silent = A.last ? A.last.bytes === 0 : performance.now() - A.since > SILENT_MS;
  if (silent) return ['Sound', 'nothing received from the remote computer', []];
  const parts = [A.codec || 'receiving…'];
  if (A.last) parts.push(Math.round(A.kbps) + ' kbit/s');
  if (muted()) parts.push('muted');
  else if (A.blocked) parts.push('waiting for a click');
  return ['Sound', parts.join(' · '), []];
}
