// The authentication gate: the host's greeting, the check that the host proves the device key
// the app expects (and that it is the key remembered for this host), the password and
// approval dialog, and resuming after a reload. Nothing derived from a password or one-time
// code leaves this page toward a host that has not proven the expected key, and a key that
// differs from the remembered one is used only once the person accepted it.

import { CorvaneAuth } from './auth.js';
import { authFailText } from './texts.js';
import { $, S, hideOverlay, sendOn, showOverlay, toBridge, videoPlaying } from './common.js';

const MIN_SALT = 16;
const MIN_ITER = 100000;
const MAX_ITER = 5000000;

let hooks = { denied: () => {}, leave: () => {} };

function grantKey() {
  return 'corvane-grant-' + S.session;
}

function binding(viewerNonce) {
  return {
    session: S.session,
    hostNonce: S.hello.nonce || '',
    viewerNonce,
    viewerFP: CorvaneAuth.fingerprintFromSDP(S.pc.localDescription && S.pc.localDescription.sdp),
    hostFP: CorvaneAuth.fingerprintFromSDP(S.pc.remoteDescription && S.pc.remoteDescription.sdp),
  };
}

// Whether the host proved the device key the app expects; nothing derived from a password or
// one-time code leaves this page before that. Approval sends no secret and may go on, marked.
async function checkHostKey(hello) {
  let state = 'invalid';
  try {
    state = await CorvaneAuth.checkHost(S.peerKey, hello, binding(''));
  } catch (e) {
    state = 'invalid';
  }
  hello.host = state;
  S.hostKeyFP = await CorvaneAuth.keyFingerprint(S.peerKey).catch(() => '');
  $('peer').textContent = state === 'verified' ? S.peer : S.peer + ' · unverified';
  $('peer').title = CorvaneAuth.hostProblem(state, S.peer);
}

function hostVerified() {
  return !!S.hello && S.hello.host === 'verified';
}

function methods() {
  return (S.hello && Array.isArray(S.hello.methods) && S.hello.methods) || [];
}

export async function onAuth(m) {
  switch (m.t) {
    case 'hello': {
      S.hello = m;
      $('key-change').hidden = true;
      $('auth-form').hidden = false;
      await checkHostKey(m);
      if (S.hello !== m) return;
      if (hostVerified() && S.hostKey.state === 'changed' && !S.keyAccepted) {
        showKeyChange();
        return;
      }
      // A host that proved the key remembered for it, or a new one: the bridge remembers it
      // under every name this connection has (an address typed, the ID it goes by).
      if (hostVerified() && S.hostKey.state !== 'changed') toBridge({ kind: 'trust-key', key: S.peerKey });
      begin();
      break;
    }
    case 'waiting':
      setAuthBusy(true);
      $('auth-hint').textContent = 'Waiting for the remote user to accept…';
      break;
    case 'ok':
      if (m.token) {
        try {
          window.sessionStorage.setItem(grantKey(), m.token);
        } catch (e) {
          // Without storage a reload simply asks again.
        }
      }
      S.resuming = false;
      $('auth').hidden = true;
      if (videoPlaying()) hideOverlay();
      else showOverlay('Starting video…', true);
      break;
    case 'fail':
      onAuthFail(m);
      break;
    default:
      break;
  }
}

function forgetGrant() {
  try {
    window.sessionStorage.removeItem(grantKey());
  } catch (e) {
    // nothing stored
  }
}

function onAuthFail(m) {
  if (S.resuming) {
    S.resuming = false;
    forgetGrant();
    showAuth();
    return;
  }
  const code = m.code || '';
  if (code === 'too_many_attempts' || code === 'denied' || (code === 'unavailable' && methods().length === 0)) {
    $('auth').hidden = true;
    hooks.denied(authFailText(m));
    return;
  }
  setAuthBusy(false);
  resetHint();
  authError(authFailText(m));
}

function resetHint() {
  $('auth-hint').textContent = methods().includes('password') && hostVerified()
    ? 'Enter the password shown on the remote device.'
    : 'Ask the remote user to let you in.';
}

function showAuth() {
  const ms = methods();
  const pw = ms.includes('password') && hostVerified();
  const ap = ms.includes('approve');
  $('auth-pw-row').hidden = !pw;
  $('auth-request').hidden = !ap;
  $('auth-or').hidden = !(pw && ap);
  resetHint();
  authError(ms.includes('password') && !pw ? CorvaneAuth.hostProblem(S.hello.host, S.peer) : '');
  setAuthBusy(false);
  $('auth').hidden = false;
  showOverlay('Waiting for authentication…', false);
  if (pw) $('auth-pw').focus();
}

function setAuthBusy(busy) {
  for (const id of ['auth-pw', 'auth-submit', 'auth-request']) $(id).disabled = busy;
}

function authError(text) {
  $('auth-error').textContent = text || '';
}

async function submitPassword() {
  if (!S.hello) return;
  const field = $('auth-pw');
  const password = field.value;
  field.value = '';
  if (!hostVerified()) {
    authError(CorvaneAuth.hostProblem(S.hello.host, S.peer));
    return;
  }
  authError('');
  try {
    const salt = CorvaneAuth.b64decode(S.hello.salt || '');
    const iter = S.hello.iter || 0;
    if (salt.length < MIN_SALT || iter < MIN_ITER || iter > MAX_ITER) {
      authError('The remote device sent unsafe password parameters.');
      return;
    }
    $('auth-hint').textContent = 'Checking…';
    setAuthBusy(true);
    const key = await CorvaneAuth.passwordKey(password, salt, iter);
    const n = CorvaneAuth.nonce();
    const p = await CorvaneAuth.proof(key, binding(n));
    sendOn('auth', { t: 'password', nonce: n, proof: p });
  } catch (e) {
    setAuthBusy(false);
    resetHint();
    authError(e.message);
  }
}

function requestAccess() {
  authError('');
  $('auth-hint').textContent = 'Asking the remote user…';
  sendOn('auth', { t: 'approve' });
}

// Goes on once the host's key is settled: resumes with this session's grant after a reload,
// else asks the person.
async function begin() {
  const m = S.hello;
  let token = null;
  try {
    token = window.sessionStorage.getItem(grantKey());
  } catch (e) {
    token = null;
  }
  if (!token) {
    showAuth();
    return;
  }
  S.resuming = true;
  try {
    const n = CorvaneAuth.nonce();
    const p = await CorvaneAuth.proof(CorvaneAuth.b64decode(token), binding(n));
    if (S.hello === m) sendOn('auth', { t: 'resume', nonce: n, proof: p });
  } catch (e) {
    S.resuming = false;
    forgetGrant();
    showAuth();
    authError(e.message);
  }
}

// The host proved a key, but not the one remembered for it: someone may answer in its place,
// or the device was set up again. The person compares the keys and decides; until then
// nothing is sent.
async function showKeyChange() {
  const hk = S.hostKey;
  const oldFP = (await CorvaneAuth.keyFingerprint(hk.oldKey || '').catch(() => '')) || 'unknown';
  const since = hk.since ? new Date(hk.since) : null;
  const name = hk.name || S.peer;
  $('kc-peer').textContent = name;
  $('kc-text').textContent =
    'The device answering as ' + name + ' proved a different key from the one ' +
    (since && !isNaN(since) ? 'first seen on ' + since.toLocaleString() : 'remembered for it') +
    '. Someone may be answering in its place, or the device was set up again. Compare the new key with the one its control panel shows; no password is sent unless you accept it.';
  $('kc-old').textContent = oldFP;
  $('kc-new').textContent = S.hostKeyFP || 'unknown';
  $('auth-form').hidden = true;
  $('key-change').hidden = false;
  $('auth').hidden = false;
  showOverlay('The remote device\'s key has changed', false);
  $('kc-cancel').focus();
}

function acceptKey() {
  if (!S.hello || !hostVerified()) return;
  S.keyAccepted = true;
  // The bridge replaces only the remembered key the person was shown.
  toBridge({ kind: 'trust-key', key: S.peerKey, replaces: S.hostKey.oldKey || '' });
  $('key-change').hidden = true;
  $('auth-form').hidden = false;
  begin();
}

// The host's key as the connection details show it: whether it proved it, and how it
// compares with the remembered one.
export function hostKeyState() {
  const host = S.hello && S.hello.host;
  if (!host) return null;
  const known = (S.hostKey && S.hostKey.state) || 'new';
  let state = known === 'changed' ? (S.keyAccepted ? 'changed, accepted' : 'changed') : known;
  if (known === 'none') state = '';
  return { fp: S.hostKeyFP || '', verified: host === 'verified', state, problem: host === 'verified' ? '' : CorvaneAuth.hostProblem(host, S.peer) };
}

export function wireGate(h) {
  hooks = h;
  $('auth-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    submitPassword();
  });
  $('auth-request').addEventListener('click', requestAccess);
  $('kc-accept').addEventListener('click', acceptKey);
  $('kc-cancel').addEventListener('click', () => hooks.leave());
}
