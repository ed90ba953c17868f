// The save API of the web viewer: what the application writes into the user's folders, the
// browser offers as downloads. A file being received goes to the origin's private file
// system as it arrives (so a large one does not sit in memory) and is handed to the browser's
// downloads once complete; where that storage is missing, the pieces are kept in memory.
// Files received for the clipboard are offered together once all of them are in.

const PREFIX = 'dl-';
// How long a finished file stays in private storage for the browser to copy it out.
const KEEP_MS = 5 * 60 * 1000;

function reply(status, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  return new Response(body, { status, headers: { 'Content-Type': typeof value === 'string' ? 'text/plain' : 'application/json' } });
}

async function privateDir() {
  try {
    if (!navigator.storage || !navigator.storage.getDirectory) return null;
    const dir = await navigator.storage.getDirectory();
    // createWritable is what lets data go to disk piece by piece.
    if (typeof FileSystemFileHandle === 'undefined' || !('createWritable' in FileSystemFileHandle.prototype)) return null;
    return dir;
  } catch (e) {
    return null;
  }
}

// Hands a file to the browser's downloads.
export function offerDownload(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name || 'download';
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), KEEP_MS);
}

export function webSaver() {
  const saves = new Map(); // id -> { name, clip, handle, writer, parts }
  const held = new Map(); // clipboard files done: path -> { file, name }
  let next = 1;
  let dirP = null;
  const dir = () => (dirP = dirP || privateDir().then(async (d) => {
    // Leftovers of an earlier visit.
    if (d && d.keys) {
      try {
        for await (const k of d.keys()) if (k.startsWith(PREFIX)) await d.removeEntry(k).catch(() => {});
      } catch (e) {
        // nothing to tidy
      }
    }
    return d;
  }));

  async function begin({ name, clip }) {
    const id = 's' + next++;
    const s = { name: String(name || 'download').replace(/[\\/]/g, '_'), clip: clip || '', handle: null, writer: null, parts: [] };
    const d = await dir();
    if (d) {
      s.handle = await d.getFileHandle(PREFIX + id, { create: true });
      s.writer = await s.handle.createWritable();
    }
    saves.set(id, s);
    return reply(200, { id });
  }

  async function data(id, off, body) {
    const s = saves.get(id);
    if (!s) return reply(404, 'unknown save');
    if (s.writer) await s.writer.write({ type: 'write', position: Number(off) || 0, data: body });
    else s.parts.push(body);
    return reply(200, {});
  }

  function drop(id) {
    const s = saves.get(id);
    saves.delete(id);
    if (s && s.handle) setTimeout(() => dir().then((d) => d && d.removeEntry(PREFIX + id).catch(() => {})), KEEP_MS);
  }

  async function end(id) {
    const s = saves.get(id);
    if (!s) return reply(404, 'unknown save');
    let file;
    if (s.writer) {
      await s.writer.close();
      file = await s.handle.getFile();
    } else {
      file = new Blob(s.parts);
    }
    drop(id);
    const path = s.clip ? s.clip + '/' + s.name : s.name;
    if (s.clip) held.set(path, { file, name: s.name });
    else offerDownload(file, s.name);
    return reply(200, { path });
  }

  async function abort(id) {
    const s = saves.get(id);
    if (s && s.writer) await s.writer.abort().catch(() => {});
    if (s && s.handle) {
      saves.delete(id);
      const d = await dir();
      if (d) await d.removeEntry(PREFIX + id).catch(() => {});
    } else {
      saves.delete(id);
    }
    return reply(200, {});
  }

  function clipset(paths) {
    for (const p of Array.isArray(paths) ? paths : []) {
      const h = held.get(p);
      held.delete(p);
      if (h) offerDownload(h.file, h.name);
    }
    return reply(200, {});
  }

  return async function save(op, { query = {}, json, body } = {}) {
    try {
      switch (op) {
        case 'begin':
          return await begin(json || {});
        case 'data':
          return await data(query.id, query.off, body);
        case 'end':
          return await end(query.id);
        case 'abort':
          return await abort(query.id);
        case 'clipset':
          return clipset(json && json.paths);
        case 'show':
          return reply(200, {});
        default:
          // Files of this computer are not the page's to read.
          return reply(404, 'Not available in the browser');
      }
    } catch (e) {
      return reply(500, (e && e.message) || 'Saving failed');
    }
  };
}
