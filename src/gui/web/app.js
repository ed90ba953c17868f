// Corvane control panel. The page holds no logic of its own: it keeps the last state object
// the control API sent, rebuilds itself from it, and turns every user action into one call.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);

  const REQUEST_LIFETIME_MS = 120000;
  const STREAM_RETRY_MS = 1500;
  const TOAST_MS = 1800;
  const PLACEHOLDER_ID = '— — —';

  let state = null;
  let shownRequest = '';
  let settingsOpen = false;
  let editingServer = false;
  let autostartBusy = false;
  let toastTimer = 0;
  let events = null;

  // ---- API -------------------------------------------------------------------------------

  // Every call goes through here: a failed status becomes an error with the server's text, and
  // any reply that carries a state is applied at once.
  async function api(method, path, body) {
    const opts = { method, headers: {}, credentials: 'same-origin' };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    const res = await fetch(path, opts);
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (!res.ok) {
      const msg = data && typeof data.error === 'string' && data.error ? data.error : 'Request failed (' + res.status + ')';
      throw new Error(msg);
    }
    if (data && typeof data === 'object' && 'id' in data) applyState(data);
    return data;
  }

  // Replies and the event stream arrive on different connections: a reply that was on its
  // way while a newer state came down the stream must not put the older one back.
  let lastRev = null;

  function applyState(s) {
    if (typeof s.rev === 'number') {
      if (lastRev !== null && s.rev < lastRev) return;
      lastRev = s.rev;
    }
    state = s;
    render();
    showNotices();
  }

  // What happened to this computer that its user should hear of (a wrong password, a file
  // taken or put here): each new notice once, as a toast. Those already there when the page
  // opened are old news.
  let lastNotice = null;

  function showNotices() {
    const ns = list(state.notices).filter((n) => n && typeof n.id === 'number' && typeof n.text === 'string');
    const newest = ns.reduce((m, n) => Math.max(m, n.id), 0);
    if (lastNotice === null) {
      lastNotice = newest;
      return;
    }
    const fresh = ns.filter((n) => n.id > lastNotice);
    lastNotice = Math.max(lastNotice, newest);
    if (fresh.length === 1) toast(fresh[0].text);
    else if (fresh.length > 1) toast(fresh[fresh.length - 1].text + ' (and ' + (fresh.length - 1) + ' more)');
  }

  function list(v) {
    return Array.isArray(v) ? v : [];
  }

  function settings() {
    return (state && state.settings) || {};
  }

  // ---- Event stream ----------------------------------------------------------------------

  function openEvents() {
    if (events) events.close();
    const es = new EventSource('/api/events');
    events = es;
    // A stream opens with the current state, whatever was counted before (a restarted service
    // counts from zero again).
    lastRev = null;
    es.onmessage = (ev) => {
      let s;
      try {
        s = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (s && typeof s === 'object' && 'id' in s) applyState(s);
    };
    es.onerror = () => {
      // The browser's own retry would follow the server's timing; we want a steady 1.5 s.
      es.close();
      if (events === es) events = null;
      setTimeout(() => {
        if (!events) openEvents();
      }, STREAM_RETRY_MS);
    };
  }

  // ---- Rendering -------------------------------------------------------------------------

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function render() {
    if (!state) return;
    const st = settings();
    renderChip(st);

    const idText = state.id_formatted || '';
    $('device-id').textContent = idText || PLACEHOLDER_ID;

    const defaults = list(state.default_servers);
    $('no-server').hidden = !!st.server || defaults.length > 0;

    $('key-line').hidden = !state.key_fingerprint;
    $('key-fp').textContent = state.key_fingerprint || '';

    const lan = list(state.lan_addrs);
    $('lan-line').hidden = !(st.lan && lan.length > 0);
    $('lan-addrs').textContent = lan.join(', ');

    const otpShown = !!st.one_time && !!state.one_time;
    $('otp-block').hidden = !otpShown;
    if (otpShown) $('otp-code').textContent = state.one_time;

    // A desktop with no screen backend is not a permission to grant: say why instead.
    $('notice-desktop').hidden = !state.desktop_error;
    $('desktop-error').textContent = state.desktop_error || '';
    $('notice-screen').hidden = !!state.desktop_error || state.screen_permission !== false;
    $('notice-control').hidden = !(st.allow_control && state.control_permission === false);

    renderPills(st);
    renderIncoming();
    renderHistory();
    renderRecent(st);
    renderRequest();
    if (settingsOpen) renderSettings();
    renderServerMsg();
    $('version').textContent = state.version || '';
    $('desktop').textContent = state.desktop ? '· ' + state.desktop : '';
  }

  function renderChip(st) {
    const chip = $('chip');
    let cls = 'warn';
    let text;
    switch (state.server_state) {
      case 'online':
        cls = 'ok';
        text = 'Online';
        break;
      case 'connecting':
        cls = 'warn';
        text = 'Connecting…';
        break;
      case 'error':
        cls = 'bad';
        text = 'Server unreachable';
        break;
      default:
        if (st.lan) {
          cls = 'warn';
          text = 'Local network only';
        } else {
          cls = 'bad';
          text = 'Offline';
        }
    }
    chip.className = 'chip ' + cls;
    $('chip-text').textContent = text;
    if (state.server_error) chip.title = state.server_error;
    else if (state.connected_via) chip.title = 'Connected via ' + state.connected_via;
    else chip.title = '';
  }

  function renderPills(st) {
    const pills = [
      [!!state.has_password, 'Unattended access on', 'Unattended access off'],
      [!!st.allow_requests, 'Access requests on', 'Access requests off'],
      [!!st.allow_control, 'Remote control allowed', 'View only'],
    ];
    const box = $('pills');
    box.replaceChildren(
      ...pills.map(([on, yes, no]) => el('span', on ? 'pill on' : 'pill', on ? yes : no))
    );
  }

  function renderIncoming() {
    const rows = list(state.sessions).filter((s) => s && s.incoming);
    const ul = $('incoming-list');
    ul.replaceChildren(
      ...rows.map((s) => {
        const li = el('li', 'row session-row');
        const text = el('span', 'grow');
        // A viewer whose network went away stays listed while it is waited for.
        const doing = s.reconnecting ? 'is reconnecting…' : s.control ? 'is viewing and controlling' : 'is viewing';
        text.append(el('b', '', s.peer || ''), ' ' + doing);
        if (s.reconnecting) li.classList.add('reconnecting');
        const btn = el('button', 'small-btn', 'Disconnect');
        btn.type = 'button';
        btn.addEventListener('click', () => {
          api('POST', '/api/sessions/' + encodeURIComponent(s.id) + '/disconnect').catch((e) => toast(e.message));
        });
        li.append(text, btn);
        return li;
      })
    );
    $('incoming').hidden = rows.length === 0;
  }

  const AUTH_TEXT = { approved: 'Allowed by you', password: 'Password', one_time: 'One-time password' };

  function fileSize(n) {
    if (typeof n !== 'number' || n < 0) return 'size unknown';
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + ' MB';
    return (n / 1024 / 1024 / 1024).toFixed(1) + ' GB';
  }

  function span(start, end) {
    const a = new Date(Date.parse(start));
    const b = new Date(Date.parse(end));
    if (isNaN(a)) return '';
    const time = (d) => d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    let text = a.toLocaleDateString() + ' ' + time(a);
    if (!isNaN(b)) {
      text += '–' + (b.toDateString() === a.toDateString() ? time(b) : b.toLocaleDateString() + ' ' + time(b));
    }
    return text;
  }

  // Who came in, when, how and what they moved: the sessions that ended, newest first.
  function renderHistory() {
    const rows = list(state.history).filter((h) => h && typeof h.peer === 'string');
    const ul = $('history-list');
    ul.replaceChildren(
      ...rows.map((h) => {
        const li = el('li', 'history-row');
        const head = el('div', 'history-head');
        const who = el('span', 'history-who');
        who.append(el('b', 'history-peer', h.peer), ' ' + (h.mode === 'control' ? 'controlled' : 'viewed'));
        head.append(who, el('span', 'muted small history-time', span(h.start, h.end)));
        const details = [AUTH_TEXT[h.auth] || 'Unknown sign-in'];
        details.push(h.address ? 'from ' + h.address : 'through the server');
        if (h.key_fingerprint) details.push('key ' + h.key_fingerprint);
        li.append(head, el('div', 'muted small history-details', details.join(' · ')));
        const files = list(h.files).filter((f) => f && typeof f.name === 'string');
        if (files.length) {
          const fl = el('ul', 'history-files');
          fl.append(
            ...files.map((f) =>
              el('li', 'small', (f.sent ? 'Sent ' : 'Received ') + f.name + ' (' + fileSize(f.size) + ')')
            )
          );
          li.append(fl);
        }
        return li;
      })
    );
    $('history').hidden = rows.length === 0;
  }

  function since(at) {
    const t = Date.parse(at);
    if (isNaN(t)) return '';
    const secs = Math.floor((Date.now() - t) / 1000);
    if (secs < 60) return 'just now';
    if (secs < 3600) return Math.floor(secs / 60) + ' min ago';
    if (secs < 86400) return Math.floor(secs / 3600) + ' h ago';
    return new Date(t).toLocaleDateString();
  }

  function renderRecent(st) {
    const entries = list(st.recent);
    const ul = $('recent-list');
    ul.replaceChildren(
      ...entries.map((r) => {
        const li = el('li', 'row recent-row');
        li.title = 'Connect to ' + r.label;
        li.tabIndex = 0;
        const icon = el('span', 'recent-icon');
        icon.innerHTML =
          '<svg viewBox="0 0 64 64" width="20" height="20" aria-hidden="true"><rect x="6" y="10" width="52" height="34" rx="5" fill="none" stroke="currentColor" stroke-width="5"/><path d="M24 54h16M32 44v10" stroke="currentColor" stroke-width="5" stroke-linecap="round"/></svg>';
        const label = el('span', 'grow recent-label', r.label || '');
        // The host's key as first seen, to compare with what its panel shows.
        if (r.key_fingerprint) {
          li.title += '\nKey ' + r.key_fingerprint;
          label.append(el('span', 'muted small recent-key', 'key ' + r.key_fingerprint));
        }
        const when = el('span', 'muted small recent-time', since(r.at));
        const rm = el('button', 'icon-btn remove-btn', '✕');
        rm.type = 'button';
        rm.title = 'Remove from list';
        rm.setAttribute('aria-label', 'Remove from list');
        rm.addEventListener('click', (ev) => {
          ev.stopPropagation();
          api('POST', '/api/recent/forget', { target: r.target }).catch((e) => toast(e.message));
        });
        const go = () => {
          $('target').value = r.label || '';
          connect();
        };
        li.addEventListener('click', go);
        li.addEventListener('keydown', (ev) => {
          if (ev.key === 'Enter') go();
        });
        li.append(icon, label, when, rm);
        return li;
      })
    );
    $('recent').hidden = entries.length === 0;
    $('empty').hidden = entries.length > 0;
  }

  // ---- Request dialog --------------------------------------------------------------------

  function firstRequest() {
    const reqs = state ? list(state.requests) : [];
    return reqs.length ? reqs[0] : null;
  }

  function renderRequest() {
    const req = firstRequest();
    const dlg = $('request-dialog');
    if (!req) {
      dlg.hidden = true;
      shownRequest = '';
      return;
    }
    if (req.id !== shownRequest) {
      shownRequest = req.id;
      $('request-peer').textContent = req.peer || '';
      dlg.hidden = false;
      window.focus();
    }
    updateCountdown();
  }

  function updateCountdown() {
    const req = firstRequest();
    if (!req) return;
    const left = Date.parse(req.expires) - Date.now();
    let share = isNaN(left) ? 0 : left / REQUEST_LIFETIME_MS;
    share = Math.max(0, Math.min(1, share));
    $('countdown-bar').style.width = (share * 100).toFixed(2) + '%';
  }

  function decide(decision) {
    const id = shownRequest;
    if (!id) return;
    api('POST', '/api/requests/' + encodeURIComponent(id), { decision }).catch((e) => toast(e.message));
  }

  // ---- Connect ---------------------------------------------------------------------------

  function setConnecting(on) {
    const btn = $('connect-btn');
    btn.disabled = on;
    btn.querySelector('.btn-label').textContent = on ? 'Connecting' : 'Connect';
    btn.querySelector('.spinner').hidden = !on;
  }

  async function connect() {
    const input = $('target');
    const target = input.value.trim();
    if (!target) {
      input.focus();
      return;
    }
    setConnecting(true);
    $('connect-error').textContent = '';
    try {
      const r = await api('POST', '/api/connect', { target });
      if (!r || typeof r.url !== 'string') throw new Error('Request failed (200)');
      window.location.href = r.url;
    } catch (e) {
      $('connect-error').textContent = e.message;
      setConnecting(false);
    }
  }

  // ---- Settings dialog -------------------------------------------------------------------

  function setMsg(id, text, bad) {
    const m = $(id);
    m.textContent = text || '';
    m.classList.toggle('bad', !!bad);
  }

  function openSettings() {
    settingsOpen = true;
    const st = settings();
    // Without a built-in list the only way to get an ID is a server of one's own, so its
    // form opens straight away.
    editingServer = !st.server && state !== null && list(state.default_servers).length === 0;
    $('server-input').value = st.server || '';
    serverSaved = null;
    setMsg('server-msg', '');
    setMsg('pw-msg', '');
    $('settings-dialog').hidden = false;
    renderSettings();
    if (!st.server) $('server-input').focus();
  }

  function closeSettings() {
    settingsOpen = false;
    editingServer = false;
    $('settings-dialog').hidden = true;
  }

  function renderSettings() {
    if (!state) return;
    const st = settings();
    document.querySelectorAll('#settings-dialog input[data-key]').forEach((cb) => {
      cb.checked = !!st[cb.dataset.key];
    });
    const noControl = !st.allow_control;
    for (const key of ['clipboard', 'files', 'curtain']) {
      const cb = document.querySelector('#settings-dialog input[data-key="' + key + '"]');
      cb.disabled = noControl;
      cb.closest('.toggle').classList.toggle('disabled', noControl);
    }

    const defaults = list(state.default_servers);
    $('default-list').textContent = defaults.length ? defaults.join(', ') : 'None built in';
    const custom = !!st.server;
    $('server-custom').checked = custom || editingServer;
    $('server-default').checked = !custom && !editingServer;
    $('server-form').hidden = !(custom || editingServer);

    $('pw-status').textContent = state.has_password
      ? 'A permanent password is set. Anyone with this device\'s address and the password can connect without approval.'
      : 'Set a permanent password to reach this computer when nobody is in front of it.';
    $('pw-submit').textContent = state.has_password ? 'Change password' : 'Set password';
    $('pw-remove').hidden = !state.has_password;

    const hasAutostart = 'autostart' in state;
    $('group-startup').hidden = !hasAutostart;
    if (hasAutostart && !autostartBusy) $('autostart').checked = !!state.autostart;

    renderUpdate();
    $('version').textContent = state.version || '';
    $('desktop').textContent = state.desktop ? '· ' + state.desktop : '';
  }

  function renderUpdate() {
    const u = state.update || {};
    const group = $('group-updates');
    group.hidden = !u.enabled && !u.reason;
    group.querySelector('label.toggle').hidden = !u.enabled;
    if (!u.enabled) {
      // Another party updates this copy (the package manager): say so, offer nothing.
      $('update-status').textContent = u.reason || '';
      $('update-status').classList.remove('bad');
      $('update-now').hidden = true;
      return;
    }
    let text;
    let bad = false;
    if (!u.available) text = 'Corvane ' + (u.current || '') + ' is up to date.';
    else if (u.state === 'downloading') text = 'Downloading version ' + u.available + '…';
    else if (u.state === 'ready') text = 'Version ' + u.available + ' is ready; it installs when nobody is connected.';
    else if (u.state === 'installing') text = 'Installing version ' + u.available + '… Corvane will restart.';
    else if (u.state === 'error') {
      text = 'Update to ' + u.available + ' failed: ' + (u.error || 'unknown error');
      bad = true;
    } else text = 'Version ' + u.available + ' is available.';
    const line = $('update-status');
    line.textContent = text;
    line.classList.toggle('bad', bad);
    $('update-now').hidden = !(u.available && u.state !== 'installing' && u.state !== 'downloading');
  }

  // After a server change the message under it follows the connection: "Connecting…" only
  // until the service is online or has given up, not for as long as the dialog stays open.
  let serverSaved = null; // the text saved with, while its outcome is being shown

  async function saveServer(value, okText, msgId) {
    setMsg(msgId, '');
    serverSaved = null;
    try {
      serverSaved = okText.replace(/ Connecting…$/, '');
      await api('POST', '/api/settings', { server: value });
      renderServerMsg();
    } catch (e) {
      serverSaved = null;
      setMsg(msgId, e.message, true);
    }
  }

  function renderServerMsg() {
    if (serverSaved === null || !state) return;
    switch (state.server_state) {
      case 'online':
        setMsg('server-msg', serverSaved + ' Connected' + (state.connected_via ? ' via ' + state.connected_via : '') + '.');
        break;
      case 'error':
        setMsg('server-msg', serverSaved + ' ' + (state.server_error || 'The server cannot be reached.'), true);
        break;
      default:
        setMsg('server-msg', serverSaved + ' Connecting…');
    }
  }

  async function toggleSetting(cb) {
    const key = cb.dataset.key;
    const value = cb.checked;
    try {
      await api('POST', '/api/settings', { [key]: value });
    } catch (e) {
      cb.checked = !value;
      toast(e.message);
    }
  }

  async function submitPassword() {
    const p1 = $('pw1').value;
    const p2 = $('pw2').value;
    if (p1.length < 8) {
      setMsg('pw-msg', 'Use at least 8 characters.', true);
      return;
    }
    if (p1 !== p2) {
      setMsg('pw-msg', "The passwords don't match.", true);
      return;
    }
    setMsg('pw-msg', '');
    const btn = $('pw-submit');
    btn.disabled = true;
    try {
      await api('POST', '/api/password', { password: p1 });
      $('pw1').value = '';
      $('pw2').value = '';
      setMsg('pw-msg', 'Password saved.');
    } catch (e) {
      setMsg('pw-msg', e.message, true);
    } finally {
      btn.disabled = false;
    }
  }

  // ---- Confirmation --------------------------------------------------------------------

  // Our own question in the page: the browser's confirm box would be titled with the page's
  // loopback address and look like a web site asking. Resolves true for the OK button, false
  // for Cancel, Escape or a click beside the sheet.
  let confirmAnswer = null;

  function askConfirm(title, textContent, okLabel) {
    if (confirmAnswer) confirmAnswer(false);
    $('confirm-title').textContent = title;
    $('confirm-text').textContent = textContent;
    $('confirm-ok').textContent = okLabel;
    $('confirm-dialog').hidden = false;
    $('confirm-cancel').focus();
    return new Promise((resolve) => {
      confirmAnswer = (yes) => {
        confirmAnswer = null;
        $('confirm-dialog').hidden = true;
        resolve(yes);
      };
    });
  }

  function answerConfirm(yes) {
    if (confirmAnswer) confirmAnswer(yes);
  }

  async function removePassword() {
    const yes = await askConfirm(
      'Remove the permanent password?',
      'Unattended access will stop working until you set a new one.',
      'Remove password'
    );
    if (!yes) return;
    try {
      await api('DELETE', '/api/password');
      setMsg('pw-msg', 'Password removed.');
    } catch (e) {
      toast(e.message);
    }
  }

  async function changeAutostart() {
    const cb = $('autostart');
    const value = cb.checked;
    autostartBusy = true;
    cb.disabled = true;
    setMsg('autostart-msg', '');
    try {
      await api('POST', '/api/autostart', { enabled: value });
      setMsg('autostart-msg', '');
    } catch (e) {
      cb.checked = !value;
      setMsg('autostart-msg', e.message, true);
    } finally {
      autostartBusy = false;
      cb.disabled = false;
    }
  }

  // ---- Clipboard and toast ---------------------------------------------------------------

  async function copyText(text) {
    text = (text || '').trim();
    if (!text || text.startsWith('—')) return;
    let done = false;
    try {
      if (navigator.clipboard && navigator.clipboard.writeText) {
        await navigator.clipboard.writeText(text);
        done = true;
      }
    } catch (e) {
      done = false;
    }
    if (!done) {
      const ta = document.createElement('textarea');
      ta.value = text;
      ta.setAttribute('readonly', '');
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.append(ta);
      ta.select();
      try {
        document.execCommand('copy');
      } catch (e) {
        // Nothing more to try; the toast still tells the user what was meant.
      }
      ta.remove();
    }
    toast('Copied');
  }

  function toast(text) {
    const t = $('toast');
    t.textContent = text;
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      t.hidden = true;
    }, TOAST_MS);
  }

  // ---- Keyboard --------------------------------------------------------------------------

  // The native window has no Edit menu (so Command shortcuts reach a remote computer in a
  // session); in our own text fields we perform the usual editing shortcuts ourselves.
  function editShortcut(ev) {
    if (!ev.metaKey || ev.ctrlKey || ev.altKey) return;
    const t = ev.target;
    if (!(t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement)) return;
    const k = ev.key.toLowerCase();
    const cmd = { a: 'selectAll', c: 'copy', x: 'cut', v: 'paste', z: 'undo' }[k];
    if (!cmd) return;
    ev.preventDefault();
    if (cmd === 'selectAll') {
      t.select();
    } else if (cmd === 'paste' && navigator.clipboard && navigator.clipboard.readText) {
      navigator.clipboard.readText().then(
        (txt) => document.execCommand('insertText', false, txt),
        () => document.execCommand('paste')
      );
    } else {
      document.execCommand(cmd);
    }
  }

  // ---- Wiring ----------------------------------------------------------------------------

  function wire() {
    $('gear').addEventListener('click', openSettings);
    $('add-server').addEventListener('click', (ev) => {
      ev.preventDefault();
      openSettings();
    });
    $('settings-close').addEventListener('click', closeSettings);
    $('settings-dialog').addEventListener('mousedown', (ev) => {
      if (ev.target === $('settings-dialog')) closeSettings();
    });
    $('confirm-ok').addEventListener('click', () => answerConfirm(true));
    $('confirm-cancel').addEventListener('click', () => answerConfirm(false));
    $('confirm-dialog').addEventListener('mousedown', (ev) => {
      if (ev.target === $('confirm-dialog')) answerConfirm(false);
    });
    document.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && confirmAnswer) {
        answerConfirm(false);
        return;
      }
      if (ev.key === 'Escape' && settingsOpen) {
        closeSettings();
        return;
      }
      editShortcut(ev);
    });

    $('copy-id').addEventListener('click', () => copyText($('device-id').textContent));
    $('copy-otp').addEventListener('click', () => copyText($('otp-code').textContent));
    $('renew-otp').addEventListener('click', () => {
      api('POST', '/api/onetime').then(
        () => toast('New one-time password'),
        (e) => toast(e.message)
      );
    });
    document.querySelectorAll('[data-perm]').forEach((b) => {
      b.addEventListener('click', () => {
        api('POST', '/api/permissions/' + b.dataset.perm).catch((e) => toast(e.message));
      });
    });

    $('connect-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      connect();
    });
    $('target').addEventListener('input', () => {
      $('connect-error').textContent = '';
    });

    document.querySelectorAll('[data-decision]').forEach((b) => {
      b.addEventListener('click', () => decide(b.dataset.decision));
    });

    $('server-custom').addEventListener('change', () => {
      editingServer = true;
      $('server-form').hidden = false;
      $('server-input').focus();
    });
    $('server-default').addEventListener('change', () => {
      editingServer = false;
      $('server-input').value = '';
      $('server-form').hidden = true;
      saveServer('', 'Using the default servers. Connecting…', 'server-msg');
    });
    $('server-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const v = $('server-input').value.trim();
      if (!v) {
        setMsg('server-msg', 'Enter a server address, or choose Default servers.', true);
        return;
      }
      saveServer(v, 'Saved. Connecting…', 'server-msg');
    });

    document.querySelectorAll('#settings-dialog input[data-key]').forEach((cb) => {
      cb.addEventListener('change', () => toggleSetting(cb));
    });
    $('autostart').addEventListener('change', changeAutostart);
    $('pw-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      submitPassword();
    });
    $('pw-remove').addEventListener('click', removePassword);
    $('update-now').addEventListener('click', () => {
      api('POST', '/api/update/install').then(
        () => toast('Updating…'),
        (e) => toast(e.message)
      );
    });
    $('quit').addEventListener('click', async () => {
      const yes = await askConfirm(
        'Quit Corvane?',
        'This computer will be unreachable until you open Corvane again.',
        'Quit'
      );
      if (yes) api('POST', '/api/quit').catch(() => {});
    });
  }

  function start() {
    wire();
    $('target').focus();
    setInterval(updateCountdown, 1000);
    api('GET', '/api/state').then(
      (s) => {
        if (s && !s.server && list(s.default_servers).length === 0) openSettings();
      },
      () => {}
    );
    openEvents();
  }

  start();
})();
