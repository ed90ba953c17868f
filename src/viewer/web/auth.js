// Authentication proofs of the viewer page: pure functions, also used by the tests.

export const CorvaneAuth = (() => {
  const enc = new TextEncoder();

  function b64encode(bytes) {
    let s = '';
    const b = new Uint8Array(bytes);
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function b64decode(text) {
    const s = atob(text || '');
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // The DTLS fingerprint as both sides write it into the transcript: algorithm in lower case,
  // hexadecimal in upper case, colons kept.
  function fingerprintFromSDP(sdp) {
    const m = /^a=fingerprint:(\S+) ([0-9A-Fa-f:]+)\s*$/m.exec(String(sdp || '').replace(/\r\n/g, '\n'));
    if (!m) throw new Error('no DTLS fingerprint in SDP');
    return m[1].toLowerCase() + ' ' + m[2].toUpperCase();
  }

  function transcript(session, hostNonce, viewerNonce, viewerFP, hostFP) {
    return enc.encode(['corvane-auth-v1', session, hostNonce, viewerNonce, viewerFP, hostFP].join('\n'));
  }

  async function passwordKey(password, saltBytes, iter) {
    const base = await crypto.subtle.importKey('raw', enc.encode(password), 'PBKDF2', false, ['deriveBits']);
    const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: saltBytes, iterations: iter }, base, 256);
    return new Uint8Array(bits);
  }

  async function mac(keyBytes, data) {
    const key = await crypto.subtle.importKey('raw', keyBytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return new Uint8Array(await crypto.subtle.sign('HMAC', key, data));
  }

  // proof returns the Base64 HMAC over the transcript of this connection.
  async function proof(keyBytes, b) {
    return b64encode(await mac(keyBytes, transcript(b.session, b.hostNonce, b.viewerNonce, b.viewerFP, b.hostFP)));
  }

  function nonce() {
    return b64encode(crypto.getRandomValues(new Uint8Array(32)));
  }

  // What the host signs in its "hello" with its device key: this connection's session, host
  // nonce and both fingerprints, so a greeting recorded elsewhere proves nothing here.
  function hostTranscript(session, hostNonce, viewerFP, hostFP) {
    return enc.encode(['corvane-host-v1', session, hostNonce, viewerFP, hostFP].join('\n'));
  }

  // checkHost tells whether the "hello" proves the device key that the app expects for this
  // host (Base64, as signaling or the LAN greeting handed it over): "verified", "unsigned" (an
  // older host), "nokey" (nothing to check against) or "invalid" (a broken signature, another
  // key, or a greeting of another connection).
  async function checkHost(expectedKey, hello, b) {
    if (!hello || !hello.sig) return 'unsigned';
    let pub;
    let sig;
    try {
      pub = b64decode(expectedKey);
      sig = b64decode(hello.sig);
    } catch (e) {
      return pub ? 'invalid' : 'nokey';
    }
    if (pub.length !== 32) return 'nokey';
    if (sig.length !== 64) return 'invalid';
    try {
      const key = await crypto.subtle.importKey('raw', pub, { name: 'Ed25519' }, false, ['verify']);
      const data = hostTranscript(b.session, hello.nonce || '', b.viewerFP, b.hostFP);
      return (await crypto.subtle.verify({ name: 'Ed25519' }, key, sig, data)) ? 'verified' : 'invalid';
    } catch (e) {
      return 'invalid';
    }
  }

  // A device key as people compare it (on the phone, say): the first 12 bytes of its SHA-256
  // as six groups of four hexadecimal digits; empty for anything that is not a key.
  async function keyFingerprint(keyB64) {
    let pub;
    try {
      pub = b64decode(keyB64);
    } catch (e) {
      return '';
    }
    if (pub.length !== 32) return '';
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', pub));
    const hex = Array.from(d.subarray(0, 12), (x) => x.toString(16).padStart(2, '0')).join('').toUpperCase();
    return hex.match(/.{4}/g).join(' ');
  }

  // Why no secret may go to this host, for the person; empty when the host proved its key.
  function hostProblem(state, peer) {
    switch (state) {
      case 'verified':
        return '';
      case 'unsigned':
        return 'The remote device did not prove that it is ' + peer + ', so no password is sent to it.';
      case 'nokey':
        return 'The key of ' + peer + ' is unknown, so no password is sent to it.';
      default:
        return 'The remote device could not prove that it is ' + peer + ' (its key does not match). No password is sent to it.';
    }
  }

  return { b64encode, b64decode, fingerprintFromSDP, transcript, passwordKey, mac, proof, nonce, hostTranscript, checkHost, hostProblem, keyFingerprint };
})();
window.CorvaneAuth = CorvaneAuth;
