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

  return { b64encode, b64decode, fingerprintFromSDP, transcript, passwordKey, mac, proof, nonce };
})();
window.CorvaneAuth = CorvaneAuth;
