// The file panel: browsing the remote computer, downloads and uploads with their transfer
// rows, and the files copied through the clipboard.

import { $, S, el, isMac, saveCall, saveJSON, sendOn, showFile, toBridge, toast } from './common.js';

export const Files = (() => {
  const FRAME = 32768;
  const READ_BLOCK = 1048576;
  const HIGH_WATER = 4194304;
  const LOW_WATER = 1048576;
  const FLUSH_SIZE = 1048576;
  const FLUSH_DELAY = 100;
  const CLIP_DIR = '@clip/';
  // The most a host can make this computer take through one clipboard copy, as much as the
  // host itself accepts from us.
  const CLIP_LIMIT = 4294967296;
  const SVG = 'http://www.w3.org/2000/svg';
  const ICONS = {
    dir: 'M2 5.5A1.5 1.5 0 0 1 3.5 4h4.6l1.8 2h6.6A1.5 1.5 0 0 1 18 7.5v7a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 2 14.5z',
    file: 'M5 2.5h6.5L15 6v11.5H5zM11 2.5V6.5h4',
  };

  let counter = 1;
  const handlers = new Map();
  const downloads = new Map();
  let ready = false;
  let folder = '';
  let sep = '/';
  let places = null;
  let parent = '';
  let clipGen = 0;
  let parked = null;

  function channel() {
    return S.dc.files;
  }

  function open() {
    return !$('file-panel').hidden;
  }

  function request(msg, onReply) {
    const dc = channel();
    if (!dc || dc.readyState !== 'open') throw new Error('File transfer is not connected');
    const id = counter++;
    handlers.set(id, onReply);
    dc.send(JSON.stringify(Object.assign({}, msg, { id })));
    return id;
  }

  // call sends a request and resolves with its first reply; "err" rejects.
  function call(msg) {
    return new Promise((resolve, reject) => {
      try {
        const id = request(msg, (m) => {
          handlers.delete(id);
          if (m.t === 'err') reject(new Error(m.msg || 'failed'));
          else resolve(m);
        });
      } catch (e) {
        reject(e);
      }
    });
  }

  function sendText(msg) {
    const dc = channel();
    if (dc && dc.readyState === 'open') dc.send(JSON.stringify(msg));
  }

  function onMessage(data) {
    if (typeof data !== 'string') {
      onFrame(new Uint8Array(data));
      return;
    }
    let m;
    try {
      m = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (!m || typeof m !== 'object') return;
    if (m.t === 'ready' && m.id === undefined) {
      ready = true;
      renderButton();
      if (open()) loadHome();
      if (parked) {
        const p = parked;
        parked = null;
        runCopy(p.msg, p.from);
      }
      return;
    }
    const h = handlers.get(m.id);
    if (h) h(m);
  }

  function onClose() {
    ready = false;
    parked = null;
    const waiting = [...handlers.values()];
    handlers.clear();
    for (const h of waiting) h({ t: 'err', msg: 'Connection closed' });
    renderButton();
    closePanel();
  }

  function renderButton() {
    const b = $('files-btn');
    b.disabled = !ready;
    b.title = ready ? 'Files' : 'File transfer is not available (needs remote control, and the remote side must allow it)';
  }

  // ---- Panel ----

  function place() {
    const p = $('file-panel');
    const top = document.body.classList.contains('fs') ? 0 : $('toolbar').getBoundingClientRect().bottom;
    p.style.top = top + 8 + 'px';
  }

  function openPanel() {
    if (!ready) return;
    $('file-panel').hidden = false;
    place();
    if (!places) loadHome();
  }

  function closePanel() {
    $('file-panel').hidden = true;
  }

  function join(dir, name) {
    if (!dir) return name;
    return dir.endsWith(sep) ? dir + name : dir + sep + name;
  }

  // The folder and file icons, drawn rather than taken from an emoji font that may be missing.
  function icon(kind) {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 20 20');
    svg.setAttribute('width', '16');
    svg.setAttribute('height', '16');
    svg.setAttribute('aria-hidden', 'true');
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', ICONS[kind]);
    if (kind === 'dir') {
      path.setAttribute('fill', 'currentColor');
    } else {
      path.setAttribute('fill', 'none');
      path.setAttribute('stroke', 'currentColor');
      path.setAttribute('stroke-width', '1.5');
      path.setAttribute('stroke-linejoin', 'round');
    }
    svg.append(path);
    const box = el('span', 'fp-icon ' + kind);
    box.append(svg);
    return box;
  }

  function size(n) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let v = n;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    const text = i === 0 || v >= 100 ? String(Math.round(v)) : v.toFixed(1);
    return text + ' ' + units[i];
  }

  function renderPlaces() {
    const box = $('fp-places');
    box.replaceChildren(
      ...(places || []).map((pl) => {
        const b = el('button', 'place' + (pl.path === folder ? ' on' : ''), pl.name);
        b.type = 'button';
        b.title = pl.path;
        b.addEventListener('click', () => list(pl.path));
        return b;
      })
    );
  }

  async function loadHome() {
    try {
      const r = await call({ t: 'home' });
      sep = r.sep || '/';
      places = Array.isArray(r.places) ? r.places : [];
      renderPlaces();
      if (!folder) await list(r.home || '');
    } catch (e) {
      $('fp-list').replaceChildren(el('li', 'fp-empty error', e.message));
    }
  }

  async function list(path) {
    const ul = $('fp-list');
    ul.replaceChildren(el('li', 'fp-empty', 'Loading…'));
    $('fp-more').hidden = true;
    let r;
    try {
      r = await call({ t: 'ls', path });
    } catch (e) {
      ul.replaceChildren(el('li', 'fp-empty error', e.message));
      return;
    }
    folder = r.path || path;
    parent = r.parent || '';
    $('fp-path').textContent = '\u200e' + folder;
    $('fp-path').title = folder;
    $('fp-up').disabled = !parent;
    renderPlaces();
    const entries = Array.isArray(r.entries) ? r.entries : [];
    if (entries.length === 0) {
      ul.replaceChildren(el('li', 'fp-empty', 'This folder is empty.'));
    } else {
      ul.replaceChildren(
        ...entries.map((e) => {
          const li = el('li', 'fp-entry' + (e.d ? ' dir' : ''));
          li.append(icon(e.d ? 'dir' : 'file'), el('span', 'fp-name', e.n));
          const full = join(folder, e.n);
          if (e.d) {
            li.addEventListener('click', () => list(full));
          } else {
            li.append(el('span', 'fp-size', size(e.s || 0)));
            const b = el('button', 'fp-dl', 'Download');
            b.type = 'button';
            b.addEventListener('click', (ev) => {
              ev.stopPropagation();
              download(full, e.n, e.s || 0).catch(() => {});
            });
            li.append(b);
            li.addEventListener('dblclick', () => download(full, e.n, e.s || 0).catch(() => {}));
          }
          return li;
        })
      );
    }
    $('fp-more').hidden = !r.more;
  }

  function refresh() {
    if (folder) list(folder);
    else loadHome();
  }

  // ---- Transfer rows ----

  function row(name, up, onCancel) {
    const li = el('li', 'tr-row');
    const head = el('div', 'tr-head');
    head.append(el('span', 'tr-name', (up ? '↑ ' : '↓ ') + name));
    const btn = el('button', 'tr-btn', 'Cancel');
    btn.type = 'button';
    let btnAction = onCancel;
    btn.addEventListener('click', () => btnAction && btnAction());
    head.append(btn);
    const track = el('div', 'tr-track');
    const bar = el('div', 'tr-bar');
    track.append(bar);
    const foot = el('div', 'tr-foot');
    const left = el('span', 'tr-bytes', 'Waiting…');
    const right = el('span', 'tr-status', '');
    foot.append(left, right);
    li.append(head, track, foot);
    $('fp-transfers').prepend(li);
    let finished = false;
    return {
      progress(done, total) {
        if (finished) return;
        left.textContent = size(done) + ' of ' + size(total);
        bar.style.width = (total > 0 ? Math.min(100, (done / total) * 100) : 100) + '%';
      },
      status(text) {
        if (!finished) right.textContent = text;
      },
      finish(ok, text, show) {
        if (finished) return;
        finished = true;
        li.classList.add(ok ? 'ok' : 'bad');
        right.textContent = text;
        if (ok) bar.style.width = '100%';
        if (show) {
          btn.textContent = 'Show';
          btn.title = 'Show in folder';
          btnAction = show;
        } else {
          btn.textContent = '✕';
          btn.title = 'Remove from list';
          btnAction = () => li.remove();
        }
      },
    };
  }

  const silentRow = { progress() {}, status() {}, finish() {} };

  // ---- Download ----

  // budget, for clipboard copies: { left } bytes the whole copy may still bring.
  function download(path, name, expected, { silent = false, batch = '', onProgress = null, superseded = null, budget = null } = {}) {
    return new Promise((resolve, reject) => {
      const d = {
        id: 0,
        row: null,
        saveId: '',
        queue: [],
        queued: 0,
        written: 0,
        size: expected,
        ended: false,
        writing: false,
        failed: false,
        timer: 0,
        received: 0,
        onProgress,
      };
      const fail = (msg) => {
        if (d.failed) return;
        d.failed = true;
        clearTimeout(d.timer);
        downloads.delete(d.id);
        handlers.delete(d.id);
        sendText({ t: 'cancel', id: d.id });
        if (d.saveId) saveCall('abort', { query: { id: d.saveId } }).catch(() => {});
        d.row.finish(false, msg);
        reject(new Error(msg));
      };
      d.row = silent ? silentRow : row(name, false, () => fail('Canceled'));
      // A copy replaced by a newer one stops at once: its folder is gone.
      const stale = () => {
        if (superseded && superseded()) fail('Replaced by a newer copy');
        return d.failed;
      };
      const write = async () => {
        if (d.writing || stale() || !d.saveId) return;
        d.writing = true;
        clearTimeout(d.timer);
        d.timer = 0;
        try {
          while (d.queued > 0 && !stale()) {
            const parts = d.queue;
            const n = d.queued;
            d.queue = [];
            d.queued = 0;
            await saveCall('data', { query: { id: d.saveId, off: d.written }, body: new Blob(parts) });
            d.written += n;
            d.row.progress(d.written, d.size);
            if (d.onProgress) d.onProgress(n);
          }
          if (d.ended && d.queued === 0 && !d.failed) {
            const r = await saveJSON('end', { query: { id: d.saveId } });
            downloads.delete(d.id);
            handlers.delete(d.id);
            d.failed = true; // nothing more may happen to it
            d.row.finish(true, 'Saved to ' + r.path, () => showFile(r.path));
            resolve(r.path);
          }
        } catch (e) {
          d.writing = false;
          fail(e.message);
          return;
        }
        d.writing = false;
        if (d.queued >= FLUSH_SIZE || (d.ended && !d.failed)) write();
      };
      d.push = (bytes) => {
        if (stale()) return;
        d.received += bytes.length;
        if (d.received > d.size) {
          fail('The remote computer sent more than it announced');
          return;
        }
        d.queue.push(bytes);
        d.queued += bytes.length;
        if (d.queued >= FLUSH_SIZE) {
          write();
        } else if (!d.timer) {
          d.timer = setTimeout(() => {
            d.timer = 0;
            write();
          }, FLUSH_DELAY);
        }
      };
      try {
        d.id = request({ t: 'get', path }, async (m) => {
          if (d.failed) return;
          if (m.t === 'err') {
            fail(m.msg || 'failed');
          } else if (m.t === 'meta') {
            if (stale()) return;
            d.size = typeof m.size === 'number' && m.size >= 0 ? m.size : d.size;
            if (budget) {
              if (d.size > budget.left) {
                fail('The copied files are larger than 4 GB');
                return;
              }
              budget.left -= d.size;
            }
            d.row.progress(0, d.size);
            try {
              const r = await saveJSON('begin', { json: { name: m.name || name, size: d.size, clip: batch, pull: '' } });
              if (d.failed) {
                saveCall('abort', { query: { id: r.id } }).catch(() => {});
                return;
              }
              d.saveId = r.id;
              write();
            } catch (e) {
              fail(e.message);
            }
          } else if (m.t === 'end') {
            d.ended = true;
            write();
          }
        });
        downloads.set(d.id, d);
      } catch (e) {
        d.row.finish(false, e.message);
        reject(e);
      }
    });
  }

  function onFrame(bytes) {
    if (bytes.length < 4) return;
    const id = ((bytes[0] << 24) >>> 0) + (bytes[1] << 16) + (bytes[2] << 8) + bytes[3];
    const d = downloads.get(id);
    if (!d || d.failed) return;
    d.push(bytes.slice(4));
  }

  // ---- Upload ----

  function waitLow(dc) {
    return new Promise((resolve) => {
      const done = () => {
        dc.removeEventListener('bufferedamountlow', done);
        dc.removeEventListener('close', done);
        resolve();
      };
      dc.addEventListener('bufferedamountlow', done);
      dc.addEventListener('close', done);
    });
  }

  // source: { name, size, read(off, n) -> Promise<Uint8Array> }
  async function upload(source, dir, { silent = false, onProgress = null, superseded = null } = {}) {
    let canceled = false;
    const r = silent ? silentRow : row(source.name, true, () => cancel());
    let id = 0;
    const cancel = () => {
      if (canceled) return;
      canceled = true;
      if (id) {
        handlers.delete(id);
        sendText({ t: 'cancel', id });
      }
      r.finish(false, 'Canceled');
    };
    let pending = null;
    const next = () => {
      const p = new Promise((resolve, reject) => {
        pending = { resolve, reject };
      });
      // A reply nobody waits for any more (the send loop already failed) is not an error.
      p.catch(() => {});
      return p;
    };
    let waiter = next();
    try {
      id = request({ t: 'put', dir, name: source.name, size: source.size }, (m) => {
        const p = pending;
        waiter = next();
        if (m.t === 'err') p.reject(new Error(m.msg || 'failed'));
        else p.resolve(m);
      });
      await waiter;
      const dc = channel();
      let off = 0;
      r.progress(0, source.size);
      while (off < source.size) {
        const block = await source.read(off, Math.min(READ_BLOCK, source.size - off));
        if (block.length === 0) throw new Error('The file got shorter while sending');
        for (let i = 0; i < block.length; i += FRAME) {
          if (canceled) throw new Error('Canceled');
          if (superseded && superseded()) {
            sendText({ t: 'cancel', id });
            handlers.delete(id);
            throw new Error('Replaced by a newer copy');
          }
          if (!dc || dc.readyState !== 'open') throw new Error('Connection closed');
          while (dc.bufferedAmount > HIGH_WATER) await waitLow(dc);
          const piece = block.subarray(i, Math.min(block.length, i + FRAME));
          const frame = new Uint8Array(4 + piece.length);
          frame[0] = (id >>> 24) & 255;
          frame[1] = (id >>> 16) & 255;
          frame[2] = (id >>> 8) & 255;
          frame[3] = id & 255;
          frame.set(piece, 4);
          dc.send(frame);
        }
        off += block.length;
        r.progress(off, source.size);
        if (onProgress) onProgress(block.length);
      }
      sendText({ t: 'done', id });
      r.status('Finishing…');
      const fin = await waiter;
      handlers.delete(id);
      r.finish(true, 'Saved to ' + fin.path);
      if (!silent && open() && folder && fin.path && parentOf(fin.path) === folder) list(folder);
      return fin.path;
    } catch (e) {
      handlers.delete(id);
      if (!canceled) r.finish(false, e.message);
      throw e;
    }
  }

  function parentOf(path) {
    const i = path.lastIndexOf(sep);
    if (i < 0) return '';
    const p = path.slice(0, i);
    return p === '' ? sep : p;
  }

  function fileSource(file) {
    return {
      name: file.name,
      size: file.size,
      read: async (off, n) => new Uint8Array(await file.slice(off, off + n).arrayBuffer()),
    };
  }

  function localSource(f) {
    return {
      name: f.name,
      size: f.size,
      read: async (off, n) => {
        const res = await saveCall('read', { method: 'GET', query: { path: f.path, off, n } });
        return new Uint8Array(await res.arrayBuffer());
      },
    };
  }

  function sendFiles(files, dir) {
    if (!ready) return;
    for (const f of files) upload(fileSource(f), dir).catch(() => {});
  }

  // ---- Copied files ----

  function label(n) {
    return n === 1 ? '1 file' : n + ' files';
  }

  function skippedNote(m) {
    return m.skipped ? ' (' + m.skipped + ' folder(s) or too large, not copied)' : '';
  }

  function forget(from) {
    if (from === 'local') toBridge({ kind: 'clip-forget' });
    else sendOn('clipboard', '{"t":"clipforget"}');
  }

  function onClipFiles(text, from) {
    let m;
    try {
      m = JSON.parse(text);
    } catch (e) {
      return;
    }
    const files = Array.isArray(m.files) ? m.files : [];
    const clipOn = $('perm-clip').checked;
    if (files.length === 0) {
      if (m.skipped && clipOn) {
        toast("Folders can't be copied through the clipboard yet; copy the files inside, or use Files", { error: true });
      }
      return;
    }
    if (ready && clipOn) {
      runCopy(m, from);
      return;
    }
    const dc = channel();
    if (clipOn && dc && (dc.readyState === 'connecting' || dc.readyState === 'open')) {
      parked = { msg: m, from };
      return;
    }
    forget(from);
    if (!clipOn) return;
    if (!S.hostTakesFiles) {
      toast(
        "The remote computer can't take copied files: it needs Corvane 0.5.0 or newer, with clipboard sharing and file transfer allowed",
        { error: true }
      );
    } else {
      toast("Copied files can't be pasted on the other computer: file transfer isn't allowed in this session", { error: true });
    }
  }

  async function runCopy(m, from) {
    const gen = ++clipGen;
    const batch = 'b' + Date.now().toString(36) + gen;
    const files = m.files;
    const lbl = label(files.length);
    const total = files.reduce((a, f) => a + (f.size || 0), 0);
    let doneBytes = 0;
    const pct = () => (total === 0 ? 100 : Math.floor((doneBytes / total) * 100));
    const superseded = () => gen !== clipGen;
    const head = from === 'local' ? 'Copying ' + lbl + ' to the remote clipboard… ' : 'Copying ' + lbl + ' from the remote clipboard… ';
    const t = toast(head + '0%', { progress: 0, sticky: true });
    const onProgress = (n) => {
      doneBytes += n;
      if (!superseded()) t.set(head + pct() + '%', pct());
    };
    const ready1 = lbl.charAt(0).toUpperCase() + lbl.slice(1) + ' ready: ';
    try {
      const paths = [];
      if (from === 'local') {
        for (const f of files) {
          if (superseded()) return;
          paths.push(await upload(localSource(f), CLIP_DIR + batch, { silent: true, onProgress, superseded }));
        }
        if (superseded()) return;
        await call({ t: 'clipset', paths });
        t.set(ready1 + 'paste on the remote computer with ' + (S.remoteOS === 'darwin' ? 'Cmd+V' : 'Ctrl+V') + skippedNote(m), 100);
      } else {
        if (total > CLIP_LIMIT) throw new Error('The copied files are larger than 4 GB');
        const budget = { left: CLIP_LIMIT };
        for (const f of files) {
          if (superseded()) return;
          paths.push(await download(f.path, f.name, f.size || 0, { silent: true, batch, onProgress, superseded, budget }));
        }
        if (superseded()) return;
        await saveCall('clipset', { json: { paths } });
        // A browser has no way to put files on its computer's clipboard: they are downloads.
        const where = S.transport.filesToClipboard ? 'paste here with ' + (isMac ? 'Cmd+V' : 'Ctrl+V') : 'saved as downloads';
        t.set(ready1 + where + skippedNote(m), 100);
      }
      t.done(4000);
    } catch (e) {
      if (superseded()) return;
      forget(from);
      const what = from === 'local' ? 'Copying to the remote clipboard failed: ' : 'Copying from the remote clipboard failed: ';
      toast(what + e.message + skippedNote(m), { error: true });
    }
  }

  // ---- Drag and drop ----

  function wire() {
    $('files-btn').addEventListener('click', () => (open() ? closePanel() : openPanel()));
    $('fp-close').addEventListener('click', closePanel);
    $('fp-refresh').addEventListener('click', refresh);
    $('fp-up').addEventListener('click', () => parent && list(parent));
    $('fp-send').addEventListener('click', () => $('fp-input').click());
    $('fp-input').addEventListener('change', () => {
      const files = [...$('fp-input').files];
      $('fp-input').value = '';
      sendFiles(files, folder);
    });
    window.addEventListener('resize', place);
    let depth = 0;
    const hasFiles = (ev) => ev.dataTransfer && [...ev.dataTransfer.types].includes('Files');
    const clear = () => {
      depth = 0;
      $('drop-hint').hidden = true;
      $('file-panel').classList.remove('drop');
    };
    window.addEventListener('dragenter', (ev) => {
      if (!hasFiles(ev)) return;
      ev.preventDefault();
      depth++;
      if (open()) $('file-panel').classList.add('drop');
      else $('drop-hint').hidden = false;
    });
    window.addEventListener('dragover', (ev) => {
      if (!hasFiles(ev)) return;
      ev.preventDefault();
      ev.dataTransfer.dropEffect = ready ? 'copy' : 'none';
    });
    window.addEventListener('dragleave', (ev) => {
      if (!hasFiles(ev)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) clear();
    });
    window.addEventListener('drop', (ev) => {
      ev.preventDefault();
      const inPanel = open() && ev.target.closest && ev.target.closest('#file-panel');
      clear();
      if (!ready || !ev.dataTransfer) return;
      const files = [...ev.dataTransfer.files];
      if (files.length) sendFiles(files, inPanel ? folder : '');
    });
  }

  return { LOW_WATER, onMessage, onClose, onClipFiles, place, wire, close: closePanel, download, upload, size };
})();
