// What a browser keeps for the web viewer, in IndexedDB: its device key (an Ed25519 key made
// here, its private half never extractable), the device ID the server gave it, and the keys of
// the hosts it has seen (as the application's known hosts).

const DB = 'corvane';
const STORE = 'kv';

function open() {
  return new Promise((resolve, reject) => {
    const r = indexedDB.open(DB, 1);
    r.onupgradeneeded = () => r.result.createObjectStore(STORE);
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error || new Error('IndexedDB'));
  });
}

async function get(key) {
  const db = await open();
  try {
    return await new Promise((resolve, reject) => {
      const r = db.transaction(STORE).objectStore(STORE).get(key);
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
  } finally {
    db.close();
  }
}

async function put(key, value) {
  const db = await open();
  try {
    await new Promise((resolve, reject) => {
      const tx = db.transaction(STORE, 'readwrite');
      tx.objectStore(STORE).put(value, key);
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

function b64(bytes) {
  let s = '';
  for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
  return btoa(s);
}

// The device key: made once, then the same CryptoKey pair every visit.
export async function deviceKey() {
  let pair = await get('key');
  if (!pair || !pair.privateKey || !pair.publicKey) {
    pair = await crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
    await put('key', { privateKey: pair.privateKey, publicKey: pair.publicKey });
  }
  const pub = b64(await crypto.subtle.exportKey('raw', pair.publicKey));
  return {
    publicKey: pub,
    sign: async (text) => b64(await crypto.subtle.sign({ name: 'Ed25519' }, pair.privateKey, new TextEncoder().encode(text))),
  };
}

export const savedID = () => get('id').then((v) => (typeof v === 'string' ? v : ''));
export const saveID = (id) => put('id', id);

// How a host's key compares with the one remembered under its ID, as the bridge reports it.
export async function checkHost(id, key) {
  if (!key) return { state: 'none' };
  const hosts = (await get('hosts')) || {};
  const known = hosts[id];
  if (!known || !known.key) return { state: 'new' };
  if (known.key === key) return { state: 'remembered' };
  return { state: 'changed', name: formatID(id), oldKey: known.key, since: known.since || '' };
}

// Remembers the key the page saw the host prove. A remembered key that differs is replaced
// only when the page names it as the one the person was shown and accepted.
export async function trustHost(id, key, replaces) {
  if (!key) return;
  const hosts = (await get('hosts')) || {};
  const known = hosts[id];
  if (known && known.key && known.key !== key && known.key !== replaces) return;
  if (known && known.key === key) return;
  hosts[id] = { key, since: new Date().toISOString() };
  await put('hosts', hosts);
}

// Device IDs as people type them: spaces, hyphens and no-break spaces anywhere.
export function normalizeID(text) {
  const t = String(text || '').trim().replace(/[ \-\u00a0]/g, '');
  return { id: t, ok: /^[1-9][0-9]{8}$/.test(t) };
}

export function formatID(id) {
  return /^[1-9][0-9]{8}$/.test(id) ? id.slice(0, 3) + ' ' + id.slice(3, 6) + ' ' + id.slice(6) : id;
}
