// Control panel page in real Chromium against a stand-in for the control API.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT, startServer, json, launch, artifactDir, waitFor, run } = require('./fixture');

const WEB = path.join(ROOT, 'src', 'gui', 'web');

function baseState() {
  const now = Date.now();
  return {
    id: '123456789',
    id_formatted: '123 456 789',
    key_fingerprint: '630D CD29 66C4 3366 9112 5448',
    server: '',
    server_state: 'online',
    one_time: 'k7m2x9qa',
    has_password: false,
    lan_addrs: ['192.168.1.20', '10.0.0.5'],
    host_supported: true,
    platform: 'darwin',
    screen_permission: true,
    control_permission: true,
    default_servers: ['rs1.corvane.example', 'rs2.corvane.example'],
    connected_via: 'rs1.corvane.example:21116',
    update: { enabled: true, current: '0.6.1 (abc1234, 2026-12-01)', available: '', state: '' },
    settings: {
      server: '',
      allow_requests: true,
      allow_control: true,
      one_time: true,
      lan: true,
      auto_update: true,
      clipboard: true,
      files: true,
      audio: true,
      recent: [
        { target: '987654321', label: '987 654 321', at: new Date(now - 20 * 1000).toISOString() },
        { target: '192.168.1.7', label: '192.168.1.7', at: new Date(now - 5 * 60 * 1000 - 5000).toISOString() },
        { target: '555000111', label: '555 000 111', at: new Date(now - 3 * 3600 * 1000 - 5000).toISOString() },
      ],
    },
    sessions: [
      { id: 's1', peer: '444 555 666', incoming: true, control: true, since: new Date(now - 60000).toISOString() },
      { id: 's2', peer: '777 888 999', incoming: false, control: true, since: new Date(now).toISOString() },
    ],
    requests: [],
    history: [
      {
        peer: '246 813 579',
        key_fingerprint: '1A2B 3C4D 5E6F 7081 92A3 B4C5',
        start: new Date(now - 2 * 3600 * 1000).toISOString(),
        end: new Date(now - 2 * 3600 * 1000 + 25 * 60 * 1000).toISOString(),
        mode: 'control',
        auth: 'approved',
        files: [
          { name: 'report.pdf', size: 1234, sent: false },
          { name: 'photo one.jpg', size: 3 * 1024 * 1024 + 200000, sent: true },
        ],
      },
      {
        peer: '192.168.1.7',
        address: '192.168.1.7',
        start: new Date(now - 30 * 3600 * 1000).toISOString(),
        end: new Date(now - 29 * 3600 * 1000).toISOString(),
        mode: 'view',
        auth: 'one_time',
        files: [],
      },
    ],
    version: '0.6.1 (abc1234, 2026-12-01)',
    service: { supported: false, installed: false, mode: false },
    autostart: false,
  };
}

// FakeAPI plays the control API server: it keeps a state, answers the routes, records every
// call and pushes the state down the open event streams.
class FakeAPI {
  constructor(state) {
    this.state = state;
    this.calls = [];
    this.streams = new Set();
    this.override = new Map(); // "METHOD path" -> (body) => [status, value]
    this.streamOpens = 0;
    this.rev = 0; // as the service counts its changes: every push is a newer state
  }

  // The state as sent: stamped with the count of changes so far.
  snap() {
    return { ...this.state, rev: this.rev };
  }

  push() {
    this.rev++;
    const line = 'data: ' + JSON.stringify(this.snap()) + '\n\n';
    for (const res of this.streams) res.write(line);
  }

  handle(req, res, body, u) {
    const p = u.pathname;
    if (req.method === 'GET' && p === '/api/state') {
      json(res, 200, this.snap());
      return;
    }
    if (req.method === 'GET' && p === '/api/events') {
      this.streamOpens++;
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write('data: ' + JSON.stringify(this.snap()) + '\n\n');
      this.streams.add(res);
      res.on('close', () => this.streams.delete(res));
      return;
    }
    if (req.method === 'GET' && p.startsWith('/session/')) {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>session page</title>');
      return;
    }
    let parsed = null;
    if (body.length) parsed = JSON.parse(body.toString('utf8'));
    const key = req.method + ' ' + p;
    if (req.method !== 'GET') this.calls.push({ key, body: parsed, contentType: req.headers['content-type'] || '' });
    const o = this.override.get(key);
    if (o) {
      const send = ([status, value]) => {
        if (typeof value === 'string') {
          res.writeHead(status, { 'Content-Type': 'text/plain' });
          res.end(value);
        } else json(res, status, value);
      };
      const r = o(parsed);
      if (r && typeof r.then === 'function') r.then(send);
      else send(r);
      return;
    }
    if (key === 'POST /api/settings') {
      for (const [k, v] of Object.entries(parsed)) if (v !== null) this.state.settings[k] = v;
      this.state.server = this.state.settings.server;
      if ('server' in parsed) {
        // A new server: the service starts over, signed in nowhere yet.
        this.state.server_state = 'connecting';
        this.state.connected_via = '';
      }
      json(res, 200, this.snap());
      this.push();
      return;
    }
    if (key.startsWith('POST /api/requests/')) {
      const id = decodeURIComponent(p.slice('/api/requests/'.length));
      this.state.requests = this.state.requests.filter((r) => r.id !== id);
      json(res, 200, this.snap());
      return;
    }
    if (key === 'POST /api/password') {
      this.state.has_password = true;
      json(res, 200, this.snap());
      return;
    }
    if (key === 'DELETE /api/password') {
      this.state.has_password = false;
      json(res, 200, this.snap());
      return;
    }
    if (key === 'POST /api/quit' || key.startsWith('POST /api/permissions/')) {
      json(res, 200, { ok: true });
      return;
    }
    if (key === 'POST /api/connect') {
      json(res, 200, { url: '/session/0123456789abcdef0123456789abcdef/' });
      return;
    }
    json(res, 200, this.snap());
  }

  lastCall(key) {
    const c = this.calls.filter((x) => x.key === key);
    return c[c.length - 1];
  }
}

let browser;
let api;
let srv;

async function openPanel(state, { width = 1100, height = 760, colorScheme = 'light' } = {}) {
  api = new FakeAPI(state);
  srv = await startServer({ webDir: WEB, handle: (req, res, body, u) => api.handle(req, res, body, u) });
  const ctx = await browser.newContext({ viewport: { width, height }, colorScheme });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.url });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/EventSource|ERR_|Failed to load/.test(m.text())) errors.push(new Error(m.text()));
  });
  page.errors = errors;
  await page.goto(srv.url + '/');
  await page.waitForFunction(() => document.getElementById('chip-text').textContent !== 'Starting…');
  return page;
}

async function done(page) {
  assert.deepEqual(page.errors.map(String), []);
  await page.context().close();
  await srv.close();
}

const text = (page, sel) => page.locator(sel).innerText();
const visible = (page, sel) => page.locator(sel).isVisible();

async function renders() {
  const st = baseState();
  st.screen_permission = false;
  const page = await openPanel(st);
  assert.equal(await text(page, '#device-id'), '123 456 789');
  assert.equal(await text(page, '#chip-text'), 'Online');
  assert.equal(await page.locator('#chip').getAttribute('title'), 'Connected via rs1.corvane.example:21116');
  assert.equal(await text(page, '#lan-addrs'), '192.168.1.20, 10.0.0.5');
  assert.equal(await text(page, '#key-fp'), '630D CD29 66C4 3366 9112 5448');
  assert.equal(await visible(page, '#no-server'), false);
  assert.equal(await text(page, '#otp-code'), 'k7m2x9qa');
  assert.deepEqual(await page.locator('#pills .pill').allInnerTexts(), [
    'Unattended access off',
    'Access requests on',
    'Remote control allowed',
  ]);
  assert.deepEqual(await page.locator('#pills .pill.on').allInnerTexts(), ['Access requests on', 'Remote control allowed']);
  assert.equal(await visible(page, '#notice-screen'), true);
  assert.equal(await visible(page, '#notice-control'), false);
  // Only incoming sessions are listed.
  assert.deepEqual(await page.locator('#incoming-list li .grow').allInnerTexts(), ['444 555 666 is viewing and controlling']);
  assert.deepEqual(await page.locator('.recent-time').allInnerTexts(), ['just now', '5 min ago', '3 h ago']);
  assert.equal(await page.locator('.recent-row').first().getAttribute('title'), 'Connect to 987 654 321');
  assert.equal(await visible(page, '#empty'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'target');

  await page.screenshot({ path: path.join(artifactDir(), 'panel-light.png') });

  // Disconnect, forget and renew are one call each.
  await page.click('#incoming-list button');
  await page.hover('.recent-row >> nth=1');
  await page.click('.recent-row >> nth=1 >> .remove-btn');
  await page.click('#renew-otp');
  await waitFor(() => api.calls.length >= 3, 'three calls');
  assert.deepEqual(
    api.calls.map((c) => c.key),
    ['POST /api/sessions/s1/disconnect', 'POST /api/recent/forget', 'POST /api/onetime']
  );
  assert.deepEqual(api.calls[1].body, { target: '192.168.1.7' });
  await waitFor(async () => (await text(page, '#toast')) === 'New one-time password', 'renew toast');

  // Pushed state: one-time off hides the code, error state, and copying a placeholder ID.
  api.state.settings.one_time = false;
  api.state.server_state = 'error';
  api.state.server_error = 'dial tcp: connection refused';
  api.state.id_formatted = '';
  api.state.settings.allow_control = false;
  api.state.control_permission = false;
  api.state.has_password = true;
  api.push();
  await waitFor(async () => (await text(page, '#chip-text')) === 'Server unreachable', 'error chip');
  assert.equal(await page.locator('#chip').getAttribute('title'), 'dial tcp: connection refused');
  assert.equal(await visible(page, '#otp-block'), false);
  assert.equal(await visible(page, '#notice-control'), false);
  assert.equal(await text(page, '#device-id'), '— — —');
  assert.equal(await text(page, '#pills .pill >> nth=0'), 'Unattended access on');
  await page.locator('#toast').evaluate((t) => (t.hidden = true));
  await page.click('#copy-id');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await visible(page, '#toast'), false);

  // Other states of the chip.
  for (const [st, lan, want] of [
    ['connecting', true, 'Connecting…'],
    ['off', true, 'Local network only'],
    ['off', false, 'Offline'],
  ]) {
    api.state.server_state = st;
    api.state.settings.lan = lan;
    api.push();
    await waitFor(async () => (await text(page, '#chip-text')) === want, want);
  }

  // A desktop with no screen backend says why, instead of asking for a permission.
  assert.equal(await visible(page, '#notice-desktop'), false);
  api.state.desktop_error = 'this desktop cannot be shared';
  api.state.host_supported = false;
  api.push();
  await waitFor(() => visible(page, '#notice-desktop'), 'desktop notice');
  assert.equal(await text(page, '#desktop-error'), 'this desktop cannot be shared');
  assert.equal(await visible(page, '#notice-screen'), false);
  await done(page);
}

async function darkThemeAndNarrowLayout() {
  const st = baseState();
  st.requests = [];
  let page = await openPanel(st, { colorScheme: 'dark' });
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, 'rgb(13, 16, 23)');
  const card = await page.evaluate(() => getComputedStyle(document.querySelector('.card')).backgroundColor);
  assert.equal(card, 'rgb(21, 26, 36)');
  await page.screenshot({ path: path.join(artifactDir(), 'panel-dark.png') });
  // Two columns when wide, the left one within 300..400 px.
  const wide = await page.evaluate(() => [...document.querySelectorAll('.card')].map((c) => c.getBoundingClientRect().toJSON()));
  assert.ok(wide[1].left > wide[0].right, 'cards side by side');
  assert.ok(wide[0].width >= 300 && wide[0].width <= 400, 'left column width ' + wide[0].width);
  await page.setViewportSize({ width: 700, height: 900 });
  const narrow = await page.evaluate(() => [...document.querySelectorAll('.card')].map((c) => c.getBoundingClientRect().toJSON()));
  assert.equal(narrow[0].left, narrow[1].left);
  assert.ok(narrow[1].top > narrow[0].bottom, 'cards stacked');
  await page.screenshot({ path: path.join(artifactDir(), 'panel-narrow-dark.png'), fullPage: true });
  await done(page);

  // The settings dialog, for a person to look at.
  for (const scheme of ['light', 'dark']) {
    page = await openPanel(baseState(), { colorScheme: scheme });
    await page.click('#gear');
    await page.screenshot({ path: path.join(artifactDir(), 'panel-settings-' + scheme + '.png') });
    await page.locator('#group-access').screenshot({ path: path.join(artifactDir(), 'panel-access-' + scheme + '.png') });
    await done(page);
  }
}

async function togglesCallAndFlipBack() {
  const page = await openPanel(baseState());
  await page.click('#gear');
  const cb = (key) => page.locator('#settings-dialog input[data-key="' + key + '"]');
  assert.equal(await cb('allow_control').isChecked(), true);
  assert.equal(await cb('clipboard').isDisabled(), false);
  // Curtain mode is off until the user allows it.
  assert.equal(await cb('curtain').isChecked(), false);
  assert.equal(await cb('curtain').isDisabled(), false);
  await page.click('label:has(input[data-key="curtain"])');
  await waitFor(() => {
    const c = api.lastCall('POST /api/settings');
    return c && c.body.curtain === true;
  }, 'curtain setting call');
  assert.deepEqual(api.lastCall('POST /api/settings').body, { curtain: true });

  await page.click('label:has(input[data-key="allow_control"])');
  await waitFor(() => api.lastCall('POST /api/settings'), 'settings call');
  assert.deepEqual(api.lastCall('POST /api/settings').body, { allow_control: false });
  assert.match(api.lastCall('POST /api/settings').contentType, /application\/json/);
  await waitFor(() => cb('clipboard').isDisabled(), 'clipboard disabled without control');
  assert.equal(await cb('files').isDisabled(), true);
  assert.equal(await cb('curtain').isDisabled(), true);
  assert.equal(await text(page, '#pills .pill >> nth=2'), 'View only');

  // Sharing the sound needs no control: its toggle stays usable and saves on its own.
  assert.equal(await cb('audio').isDisabled(), false);
  assert.equal(await cb('audio').isChecked(), true);
  assert.equal(await page.locator('label:has(input[data-key="audio"]) .title').textContent(),
    "Share this computer's sound");
  await page.click('label:has(input[data-key="audio"])');
  await waitFor(() => {
    const c = api.lastCall('POST /api/settings');
    return c && c.body.audio === false;
  }, 'sound setting call');
  assert.deepEqual(api.lastCall('POST /api/settings').body, { audio: false });

  // A failing call puts the toggle back and tells the user the server's text.
  api.override.set('POST /api/settings', () => [400, { error: 'settings: disk full' }]);
  await page.click('label:has(input[data-key="lan"])');
  await waitFor(async () => (await text(page, '#toast')) === 'settings: disk full', 'error toast');
  assert.equal(await cb('lan').isChecked(), true);

  // A failure without an error text names the status.
  api.override.set('POST /api/settings', () => [502, 'bad gateway']);
  await page.click('label:has(input[data-key="one_time"])');
  await waitFor(async () => (await text(page, '#toast')) === 'Request failed (502)', 'status toast');
  assert.equal(await cb('one_time').isChecked(), true);

  // A reply still on its way when a newer state came down the event stream does not put the
  // older state back (it was read before the server went offline).
  let release;
  const held = new Promise((r) => (release = r));
  api.override.set('POST /api/settings', async () => {
    const before = api.snap();
    await held;
    return [200, before];
  });
  await page.click('label:has(input[data-key="one_time"])');
  await waitFor(() => api.calls.filter((c) => c.key === 'POST /api/settings').length >= 5, 'held call');
  api.state.server_state = 'error';
  api.state.server_error = 'The server cannot be reached.';
  api.push();
  await waitFor(async () => (await text(page, '#chip-text')) === 'Server unreachable', 'pushed state');
  release();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(await text(page, '#chip-text'), 'Server unreachable');
  api.override.delete('POST /api/settings');

  // Autostart: failure flips back with the message in red.
  api.override.set('POST /api/autostart', () => [400, { error: 'not available on this system' }]);
  await page.click('label:has(#autostart)');
  await waitFor(async () => (await text(page, '#autostart-msg')) === 'not available on this system', 'autostart msg');
  assert.equal(await page.locator('#autostart').isChecked(), false);
  assert.equal(await page.locator('#autostart').isDisabled(), false);
  assert.deepEqual(api.lastCall('POST /api/autostart').body, { enabled: true });
  await done(page);
}

async function requestDialogDecides() {
  const st = baseState();
  const now = Date.now();
  st.requests = [
    { id: 'aaaaaaaaaaaaaaaa', peer: '111 222 333', expires: new Date(now + 60000).toISOString() },
    { id: 'bbbbbbbbbbbbbbbb', peer: '999 000 111', expires: new Date(now + 110000).toISOString() },
  ];
  const page = await openPanel(st);
  await waitFor(() => visible(page, '#request-dialog'), 'request dialog');
  assert.equal(await text(page, '#request-title'), '111 222 333 wants to connect');
  // Half of the two minutes is left.
  const share = await page.evaluate(() => parseFloat(document.getElementById('countdown-bar').style.width));
  assert.ok(share > 30 && share <= 50, 'countdown ' + share);
  await page.screenshot({ path: path.join(artifactDir(), 'panel-request.png') });

  await page.click('button[data-decision="view"]');
  await waitFor(() => api.lastCall('POST /api/requests/aaaaaaaaaaaaaaaa'), 'decision');
  assert.deepEqual(api.lastCall('POST /api/requests/aaaaaaaaaaaaaaaa').body, { decision: 'view' });
  // The reply no longer lists it: the one behind it is shown with its own peer.
  await waitFor(async () => (await text(page, '#request-title')) === '999 000 111 wants to connect', 'second request');

  // A request that vanished (expired) in a pushed state closes the dialog.
  api.state.requests = [];
  api.push();
  await waitFor(async () => !(await visible(page, '#request-dialog')), 'dialog closed');

  // A decision the server refuses is toasted.
  api.state.requests = [{ id: 'cccccccccccccccc', peer: '222 333 444', expires: new Date(Date.now() + 200000).toISOString() }];
  api.override.set('POST /api/requests/cccccccccccccccc', () => [400, { error: 'request no longer pending' }]);
  api.push();
  await waitFor(() => visible(page, '#request-dialog'), 'third request');
  assert.equal(await page.evaluate(() => document.getElementById('countdown-bar').style.width), '100%');
  await page.click('button[data-decision="control"]');
  await waitFor(async () => (await text(page, '#toast')) === 'request no longer pending', 'decision error');
  assert.deepEqual(api.lastCall('POST /api/requests/cccccccccccccccc').body, { decision: 'control' });
  await done(page);
}

async function connectShowsErrors() {
  const page = await openPanel(baseState());
  // Empty address: no call.
  await page.click('#connect-btn');
  assert.equal(api.calls.length, 0);

  let release;
  const gate = new Promise((r) => (release = r));
  api.override.set('POST /api/connect', () => [400, { error: 'The remote device is offline.' }]);
  await page.fill('#target', '  111 222 333 ');
  // Hold the reply to see the busy button.
  const origHandle = api.handle.bind(api);
  api.handle = (req, res, body, u) => {
    if (u.pathname === '/api/connect') gate.then(() => origHandle(req, res, body, u));
    else origHandle(req, res, body, u);
  };
  await page.press('#target', 'Enter');
  await waitFor(async () => (await text(page, '#connect-btn')) === 'Connecting', 'busy label');
  assert.equal(await page.locator('#connect-btn').isDisabled(), true);
  assert.equal(await visible(page, '#connect-btn .spinner'), true);
  release();
  await waitFor(async () => (await text(page, '#connect-error')) === 'The remote device is offline.', 'connect error');
  await page.screenshot({ path: path.join(artifactDir(), 'panel-connect-error.png') });
  assert.equal(await text(page, '#connect-btn'), 'Connect');
  assert.equal(await visible(page, '#connect-btn .spinner'), false);
  assert.deepEqual(api.lastCall('POST /api/connect').body, { target: '111 222 333' });

  // Typing clears the error line.
  await page.type('#target', '4');
  assert.equal(await text(page, '#connect-error'), '');

  // A recent entry connects with its label and the window goes to the session page.
  api.override.delete('POST /api/connect');
  await page.click('.recent-row >> nth=0 >> .recent-label');
  await page.waitForURL(/\/session\/0123456789abcdef0123456789abcdef\/$/);
  assert.deepEqual(api.lastCall('POST /api/connect').body, { target: '987 654 321' });
  await done(page);
}

async function settingsDialog() {
  const st = baseState();
  st.default_servers = [];
  st.settings.recent = undefined;
  st.update = { enabled: true, current: '0.6.1', available: '0.7.0', state: 'error', error: '' };
  const page = await openPanel(st);
  // No server of any kind: the dialog opens by itself, with the form ready.
  await waitFor(() => visible(page, '#settings-dialog'), 'settings open at start');
  assert.equal(await visible(page, '#no-server'), true);
  assert.equal(await visible(page, '#empty'), true);
  assert.equal(await text(page, '#default-list'), 'None built in');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'server-input');
  assert.equal(await text(page, '#update-status'), 'Update to 0.7.0 failed: unknown error');
  assert.equal(await visible(page, '#update-now'), true);
  assert.equal(await text(page, '#pw-submit'), 'Set password');
  assert.equal(await visible(page, '#pw-remove'), false);
  assert.equal(await page.locator('label:has(#autostart) .help').textContent(),
    'Opens Corvane when you log in to this computer.');

  // Empty server: a message, no call.
  await page.click('#server-form button');
  assert.equal(await text(page, '#server-msg'), 'Enter a server address, or choose Default servers.');
  assert.equal(api.calls.length, 0);
  await page.fill('#server-input', ' rs.example.com ');
  await page.click('#server-form button');
  await waitFor(async () => (await text(page, '#server-msg')) === 'Saved. Connecting…', 'saved');
  assert.deepEqual(api.lastCall('POST /api/settings').body, { server: 'rs.example.com' });
  // The message follows the connection instead of saying "Connecting…" for good.
  api.state.server_state = 'online';
  api.state.connected_via = 'rs.example.com:21116';
  api.push();
  await waitFor(async () => (await text(page, '#server-msg')) === 'Saved. Connected via rs.example.com:21116.', 'online');
  assert.equal(await visible(page, '#no-server'), false);
  await page.check('#server-default');
  await waitFor(async () => (await text(page, '#server-msg')) === 'Using the default servers. Connecting…', 'defaults');
  assert.deepEqual(api.lastCall('POST /api/settings').body, { server: '' });
  api.state.server_state = 'error';
  api.state.server_error = 'The server address could not be found.';
  api.push();
  await waitFor(async () => (await text(page, '#server-msg')) === 'Using the default servers. The server address could not be found.', 'error');
  assert.ok(await page.locator('#server-msg').evaluate((m) => m.classList.contains('bad')));
  api.state.server_state = 'online';
  api.state.server_error = '';
  api.push();
  assert.equal(await visible(page, '#server-form'), false);
  await page.check('#server-custom');
  assert.equal(await visible(page, '#server-form'), true);
  assert.equal(api.calls.length, 2);

  // Password checks before any call, then the call.
  for (const [a, b, want] of [
    ['short', 'short', 'Use at least 8 characters.'],
    ['longenough1', 'longenough2', "The passwords don't match."],
  ]) {
    await page.fill('#pw1', a);
    await page.fill('#pw2', b);
    await page.click('#pw-submit');
    assert.equal(await text(page, '#pw-msg'), want);
  }
  assert.equal(api.calls.length, 2);
  await page.fill('#pw2', 'longenough1');
  await page.click('#pw-submit');
  await waitFor(async () => (await text(page, '#pw-msg')) === 'Password saved.', 'password saved');
  assert.deepEqual(api.lastCall('POST /api/password').body, { password: 'longenough1' });
  assert.equal(await page.inputValue('#pw1'), '');
  assert.equal(await text(page, '#pw-submit'), 'Change password');
  await page.click('#pw-remove');
  await waitFor(() => visible(page, '#confirm-dialog'), 'remove question');
  assert.equal(await text(page, '#confirm-title'), 'Remove the permanent password?');
  await page.click('#confirm-ok');
  await waitFor(async () => (await text(page, '#pw-msg')) === 'Password removed.', 'removed');
  api.override.set('POST /api/password', () => [400, { error: 'password must be at least 8 characters' }]);
  await page.fill('#pw1', 'abcdefgh');
  await page.fill('#pw2', 'abcdefgh');
  await page.click('#pw-submit');
  await waitFor(async () => (await text(page, '#pw-msg')) === 'password must be at least 8 characters', 'server refusal');
  assert.ok(await page.locator('#pw-msg').evaluate((m) => m.classList.contains('bad')));

  // A copy the package manager updates says so, and offers neither the switch nor the button.
  const before = api.state.update;
  api.state.update = { enabled: false, current: '0.6.1', available: '', state: '', reason: 'Corvane was installed with apt; updates come from there.' };
  api.push();
  await waitFor(async () => (await text(page, '#update-status')) === 'Corvane was installed with apt; updates come from there.', 'packaged');
  assert.equal(await visible(page, '#group-updates'), true);
  assert.equal(await visible(page, '#group-updates label.toggle'), false);
  assert.equal(await visible(page, '#update-now'), false);
  api.state.update = before;
  api.push();
  await waitFor(() => visible(page, '#update-now'), 'update button back');

  // Update now, then Escape closes; the backdrop closes too.
  await page.click('#update-now');
  await waitFor(() => api.lastCall('POST /api/update/install'), 'update call');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#settings-dialog'), false);
  await page.click('#add-server');
  assert.equal(await visible(page, '#settings-dialog'), true);
  await page.mouse.click(5, 5);
  assert.equal(await visible(page, '#settings-dialog'), false);

  // Quit asks first, in the page itself: no browser dialog (it would be titled with our
  // loopback address). Escape and Cancel keep Corvane running; only Quit quits.
  const nativeDialogs = [];
  page.on('dialog', (d) => {
    nativeDialogs.push(d.message());
    d.dismiss();
  });
  await page.click('#gear');
  await page.click('#quit');
  await waitFor(() => visible(page, '#confirm-dialog'), 'quit question');
  assert.equal(await text(page, '#confirm-title'), 'Quit Corvane?');
  await page.screenshot({ path: path.join(artifactDir(), 'panel-quit.png') });
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#confirm-dialog'), false);
  assert.equal(await visible(page, '#settings-dialog'), true, 'Escape answered the question only');
  await page.click('#quit');
  await page.click('#confirm-cancel');
  assert.equal(api.lastCall('POST /api/quit'), undefined);
  await page.click('#quit');
  await page.click('#confirm-ok');
  await waitFor(() => api.lastCall('POST /api/quit'), 'quit');
  assert.deepEqual(nativeDialogs, []);
  await done(page);
}

// The host's user hears of what a viewer did: each new notice once, as a toast; those
// already there when the page opened are not shown again.
async function noticesToastOnce() {
  const st = baseState();
  st.notices = [{ id: 4, text: 'Old news.', at: new Date().toISOString() }];
  const page = await openPanel(st);
  await waitFor(() => api.streamOpens >= 1, 'stream');
  assert.equal(await visible(page, '#toast'), false);
  api.state.notices = [
    ...st.notices,
    { id: 5, text: '555 000 111 typed a wrong password.', at: new Date().toISOString() },
  ];
  api.push();
  await waitFor(async () => (await text(page, '#toast')) === '555 000 111 typed a wrong password.', 'notice');
  // A later state with the same notices does not repeat it.
  await page.evaluate(() => {
    document.getElementById('toast').hidden = true;
  });
  api.push();
  await api.push();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await visible(page, '#toast'), false);
  api.state.notices.push(
    { id: 6, text: '555 000 111 copied \u201ca.txt\u201d from this computer.', at: new Date().toISOString() },
    { id: 7, text: '555 000 111 copied \u201cb.txt\u201d from this computer.', at: new Date().toISOString() }
  );
  api.push();
  await waitFor(
    async () => (await text(page, '#toast')) === '555 000 111 copied \u201cb.txt\u201d from this computer. (and 1 more)',
    'two notices'
  );
  await done(page);
}

// The sessions that ended are listed under their heading, newest first, with how each got
// in, from where, its key and the files that moved; an empty history shows no heading.
async function sessionHistory() {
  const page = await openPanel(baseState());
  assert.equal(await text(page, '#history .label'), 'Recent sessions to this computer');
  assert.deepEqual(
    await page.locator('#history-list > li .history-who').allInnerTexts(),
    ['246 813 579 controlled', '192.168.1.7 viewed']
  );
  assert.deepEqual(await page.locator('#history-list > li .history-details').allInnerTexts(), [
    'Allowed by you \u00b7 through the server \u00b7 key 1A2B 3C4D 5E6F 7081 92A3 B4C5',
    'One-time password \u00b7 from 192.168.1.7',
  ]);
  assert.deepEqual(await page.locator('#history-list > li >> nth=0 >> .history-files li').allInnerTexts(), [
    'Received report.pdf (1.2 KB)',
    'Sent photo one.jpg (3.2 MB)',
  ]);
  assert.equal(await page.locator('#history-list > li >> nth=1 >> .history-files').count(), 0);
  const when = await text(page, '#history-list > li >> nth=0 >> .history-time');
  assert.match(when, /\u2013/, 'start and end: ' + when);
  await page.locator('#history').screenshot({ path: path.join(artifactDir(), 'panel-history-light.png') });

  // A session that ends is added at the top; names are text, never markup.
  api.state.history.unshift({
    peer: '<img src=x onerror=alert(1)>',
    start: new Date().toISOString(),
    end: new Date().toISOString(),
    mode: 'view',
    auth: 'password',
    files: [{ name: '<b>x</b>.txt', size: -1, sent: false }],
  });
  api.push();
  await waitFor(async () => (await page.locator('#history-list > li').count()) === 3, 'new session listed');
  assert.equal(await text(page, '#history-list > li >> nth=0 >> .history-peer'), '<img src=x onerror=alert(1)>');
  assert.equal(await text(page, '#history-list > li >> nth=0 >> .history-files li'), 'Received <b>x</b>.txt (size unknown)');
  assert.equal(await page.locator('#history-list img, #history-list b:not(.history-peer)').count(), 0);

  api.state.history = [];
  api.push();
  await waitFor(async () => !(await visible(page, '#history')), 'empty history hidden');
  await done(page);

  const dark = await openPanel(baseState(), { colorScheme: 'dark' });
  await dark.locator('#history').screenshot({ path: path.join(artifactDir(), 'panel-history-dark.png') });
  await done(dark);
}

// A viewer whose network went away stays listed as reconnecting, with its Disconnect, and
// goes back to what it does once its path is back; the session leaves the list when it ends.
async function sessionReconnecting() {
  const page = await openPanel(baseState());
  const rows = () => page.locator('#incoming-list li .grow').allInnerTexts();
  assert.deepEqual(await rows(), ['444 555 666 is viewing and controlling']);
  api.state.sessions[0].reconnecting = true;
  api.push();
  await waitFor(async () => (await rows())[0] === '444 555 666 is reconnecting\u2026', 'reconnecting shown');
  assert.equal(await page.locator('#incoming-list li.reconnecting').count(), 1);
  assert.equal(await visible(page, '#incoming-list li.reconnecting button'), true);
  await page.locator('#incoming').screenshot({ path: path.join(artifactDir(), 'panel-reconnecting.png') });
  api.state.sessions[0].reconnecting = false;
  api.push();
  await waitFor(async () => (await rows())[0] === '444 555 666 is viewing and controlling', 'back');
  assert.equal(await page.locator('#incoming-list li.reconnecting').count(), 0);
  api.state.sessions = api.state.sessions.filter((x) => !x.incoming);
  api.push();
  await waitFor(async () => !(await visible(page, '#incoming')), 'ended session gone');
  await done(page);
}

async function eventStreamReconnects() {
  const page = await openPanel(baseState());
  await waitFor(() => api.streamOpens >= 1, 'stream');
  const t0 = Date.now();
  srv.dropConnections();
  api.state.id_formatted = '321 321 321';
  await waitFor(async () => (await text(page, '#device-id')) === '321 321 321', 'state after reconnect');
  assert.ok(Date.now() - t0 >= 1400, 'reconnected after the pause');
  assert.equal(api.streamOpens, 2);
  await done(page);
}

(async () => {
  browser = await launch();
  let failed = 1;
  try {
    failed = await run([
      ['renders', renders],
      ['dark theme and narrow layout', darkThemeAndNarrowLayout],
      ['toggles call and flip back', togglesCallAndFlipBack],
      ['request dialog decides', requestDialogDecides],
      ['connect shows errors', connectShowsErrors],
      ['settings dialog', settingsDialog],
      ['event stream reconnects', eventStreamReconnects],
      ['session history', sessionHistory],
      ['session reconnecting', sessionReconnecting],
      ['notices toast once', noticesToastOnce],
    ]);
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})();
