// Viewer page in real Chromium: a stand-in bridge (WebSocket in this process) relays signaling
// to a second page that plays the host with a real RTCPeerConnection, so the page's offer,
// channels and authentication run for real. Runs in a network namespace with only loopback.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const crypto = require('node:crypto');
const { ROOT, viewerCSP, startServer, acceptWebSocket, launch, artifactDir, waitFor, run } = require('./fixture');
const touch = require('./viewer_touch');

const WEB = path.join(ROOT, 'src', 'viewer', 'web');
const VECTOR = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests', 'auth', 'testdata', 'handshake_vector.json'), 'utf8'));
const HOSTKEY = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests', 'auth', 'testdata', 'host_signature_vector.json'), 'utf8'));
const MOUNT = '/session/0123456789abcdef0123456789abcdef/';
const SESSION = 'a1b2c3d4e5f60718';
const PASSWORD = 'pässwörd-8chars';
// Inside a namespace with only loopback Chromium gathers no host candidates, so both pages meet
// through a TURN server on 127.0.0.1 that this test starts.
const TURN = [{ urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'p' }];

async function startTurn() {
  const { spawn } = require('node:child_process');
  const os = require('node:os');
  const db = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'ui-turn-')), 'turndb');
  const p = spawn('turnserver', [
    '-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1', '--listening-port=3478',
    '--min-port=50000', '--max-port=50200', '--user=u:p', '--realm=test', '--lt-cred-mech',
    '--allow-loopback-peers', '--no-tls', '--no-dtls', '--no-cli', '--log-file=stdout', '--simple-log',
    '--db=' + db,
  ]);
  let out = '';
  p.stdout.on('data', (d) => (out += d));
  p.stderr.on('data', (d) => (out += d));
  p.on('error', () => {});
  await waitFor(() => /admin thread|exit|error/i.test(out) || p.exitCode !== null, 'turnserver', 20000);
  if (p.exitCode !== null) throw new Error('turnserver did not start: ' + out.slice(-500));
  return p;
}

function fingerprint(sdp) {
  const m = /^a=fingerprint:(\S+) ([0-9A-Fa-f:]+)\s*$/m.exec(sdp.replace(/\r\n/g, '\n'));
  return m[1].toLowerCase() + ' ' + m[2].toUpperCase();
}

function expectedProof(key, hostNonce, viewerNonce, offer, answer) {
  const t = ['corvane-auth-v1', SESSION, hostNonce, viewerNonce, fingerprint(offer), fingerprint(answer)].join('\n');
  return crypto.createHmac('sha256', key).update(Buffer.from(t, 'utf8')).digest('base64');
}

// An Ed25519 private key from its 32-byte seed (Base64).
function edKey(seed) {
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(seed, 'base64')]);
  return crypto.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
}

// SHA-256 of the raw key, first 12 bytes, as six groups of four hexadecimal digits.
function keyFingerprint(b64) {
  const hex = crypto.createHash('sha256').update(Buffer.from(b64, 'base64')).digest('hex').slice(0, 24).toUpperCase();
  return hex.match(/.{4}/g).join(' ');
}

// The hello as a host holding `key` signs it for the connection of this offer and answer.
function signedHello(key, session, offer, answer, hello) {
  const t = ['corvane-host-v1', session, hello.nonce, fingerprint(offer), fingerprint(answer)].join('\n');
  return { ...hello, sig: crypto.sign(null, Buffer.from(t, 'utf8'), key).toString('base64') };
}

// The host side, run inside a page of its own: answers offers with a canvas video track (and,
// with H.sound, a 440 Hz tone) and records what arrives on the data channels.
function hostScript() {
  window.H = {
    pc: null,
    channels: {},
    msgs: { auth: [], input: [], session: [], clipboard: [], files: [] },
    async offer(sdp, hello) {
      if (H.pc) H.pc.close();
      H.channels = {};
      const pc = new RTCPeerConnection({ iceServers: window.TURN });
      H.pc = pc;
      const c = document.createElement('canvas');
      c.width = 320;
      c.height = 180;
      const g = c.getContext('2d');
      let n = 0;
      setInterval(() => {
        g.fillStyle = n++ % 2 ? '#4f6bff' : '#7a5cff';
        g.fillRect(0, 0, 320, 180);
      }, 50);
      const stream = c.captureStream(20);
      pc.ondatachannel = (ev) => {
        const dc = ev.channel;
        H.channels[dc.label] = dc;
        dc.binaryType = 'arraybuffer';
        dc.onmessage = (m) => {
          if (typeof m.data === 'string') {
            H.msgs[dc.label].push(m.data);
          } else {
            const b = new Uint8Array(m.data);
            const id = ((b[0] << 24) >>> 0) + (b[1] << 16) + (b[2] << 8) + b[3];
            H.msgs[dc.label].push(JSON.stringify({ bin: b.length - 4, id }));
          }
        };
        if (dc.label === 'auth') dc.onopen = () => dc.send(JSON.stringify(hello));
      };
      pc.onicecandidate = (ev) => {
        if (ev.candidate) window.toViewer({ kind: 'candidate', candidate: ev.candidate.toJSON() });
      };
      await pc.setRemoteDescription({ type: 'offer', sdp });
      for (const t of stream.getVideoTracks()) pc.addTrack(t, stream);
      if (H.sound) {
        const ac = new AudioContext();
        const osc = ac.createOscillator();
        const dst = ac.createMediaStreamDestination();
        osc.frequency.value = 440;
        osc.connect(dst);
        osc.start();
        pc.addTrack(dst.stream.getAudioTracks()[0], stream);
      }
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      // With H.answerLate, every candidate goes out before the answer does.
      if (H.answerLate) {
        await new Promise((resolve) => {
          const done = () => pc.iceGatheringState === 'complete' && resolve();
          pc.addEventListener('icegatheringstatechange', done);
          done();
        });
      }
      hello = await window.signHello(sdp, pc.localDescription.sdp, hello);
      // (The local description gathered to the end lists the candidates itself; the answer
      // as made has none.)
      // With H.forged, the host first sends messages of its own making.
      for (const f of H.forged || []) window.toViewer(f);
      window.toViewer({ kind: 'answer', sdp: H.answerLate ? answer.sdp : pc.localDescription.sdp });
      return pc.localDescription.sdp;
    },
    candidate(c) {
      if (H.pc) H.pc.addIceCandidate(c).catch(() => {});
    },
    send(label, text) {
      H.channels[label].send(text);
    },
    sendFrame(label, id, n, fill) {
      const b = new Uint8Array(4 + n);
      b[0] = (id >>> 24) & 255;
      b[1] = (id >>> 16) & 255;
      b[2] = (id >>> 8) & 255;
      b[3] = id & 255;
      b.fill(fill, 4);
      H.channels[label].send(b);
    },
    open(label) {
      return !!H.channels[label] && H.channels[label].readyState === 'open';
    },
  };
}

// Harness: the server, the bridge socket, the host page and the viewer page of one test.
class Harness {
  constructor(browser, hello) {
    this.browser = browser;
    this.hello = hello;
    this.bridge = null;
    this.fromViewer = [];
    this.offers = [];
    this.answers = [];
    this.badOrigins = 0;
    this.saves = [];
    this.saveFail = null;
    this.saveDelays = {}; // op -> milliseconds for its next replies, in order
    this.initExtra = {}; // more fields for the bridge's init message
    this.dropOffers = false; // the host page no longer answers (its network is gone)
    // The device key the bridge names, and how the host signs its hello (by default with
    // that key, for this very connection).
    this.peerKey = HOSTKEY.public_key;
    this.signHello = (offer, answer, m) => signedHello(edKey(HOSTKEY.seed), SESSION, offer, answer, m);
    // How the bridge says that key compares with the remembered one (none: a new host).
    this.hostKey = undefined;
  }

  async start() {
    this.srv = await startServer({
      webDir: WEB,
      mount: MOUNT,
      csp: viewerCSP,
      handle: (req, res, body, u) => {
        if (u.pathname.startsWith(MOUNT + 'save/')) {
          this.onSave(req, res, body, u);
          return;
        }
        if (u.pathname === '/host') {
          res.writeHead(200, { 'Content-Type': 'text/html' });
          res.end('<!doctype html><title>host</title>');
          return;
        }
        return false;
      },
      onUpgrade: (req, socket) => {
        if (req.url !== MOUNT + 'ws' || req.headers.origin !== 'http://' + req.headers.host) {
          this.badOrigins++;
          socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
          return;
        }
        const ws = acceptWebSocket(req, socket);
        this.bridge = ws;
        ws.onMessage((text) =>
          this.onViewer(JSON.parse(text)).catch((e) => {
            if (!this.closed) console.log('relay: ' + e.message);
          })
        );
        ws.send(
          JSON.stringify({ kind: 'init', peer: '123 456 789', peerKey: this.peerKey, hostKey: this.hostKey, session: SESSION, iceServers: [...TURN, { urls: null }], home: '/', clipboard: true, ...this.initExtra })
        );
      },
    });
    const ctx = await this.browser.newContext(this.contextOptions || { viewport: { width: 1100, height: 720 } });
    this.ctx = ctx;
    this.host = await ctx.newPage();
    await this.host.exposeFunction('signHello', (offer, answer, m) => this.signHello(offer, answer, m));
    // The bridge hands the host's signals over in an envelope of their own.
    await this.host.exposeFunction('toViewer', (m) => this.bridge && this.bridge.send(JSON.stringify({ kind: 'signal', data: m })));
    await this.host.goto(this.srv.url + '/host');
    await this.host.evaluate(hostScript);
    await this.host.evaluate((t) => (window.TURN = t), TURN);
    await this.host.evaluate((s) => (H.sound = s), !!this.sound);
    await this.host.evaluate((s) => (H.answerLate = s), !!this.answerLate);
    await this.host.evaluate((f) => (H.forged = f), this.forged || []);
    this.viewer = await ctx.newPage();
    this.errors = [];
    this.viewer.on('pageerror', (e) => this.errors.push(e));
    this.viewer.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) this.errors.push(new Error(m.text()));
    });
    if (process.env.UI_DEBUG) {
      this.viewer.on('console', (m) => console.log('viewer: ' + m.text()));
      this.host.on('console', (m) => console.log('host: ' + m.text()));
    }
    if (this.viewerInit) await this.viewer.addInitScript(this.viewerInit);
    await this.viewer.goto(this.srv.url + MOUNT);
  }

  async onViewer(m) {
    this.fromViewer.push(m);
    if (m.kind === 'offer') {
      this.offers.push(m.sdp);
      if (this.dropOffers) return;
      this.answers.push(await this.host.evaluate(([sdp, hello]) => H.offer(sdp, hello), [m.sdp, this.hello]));
    } else if (m.kind === 'candidate') {
      await this.host.evaluate((c) => H.candidate(c), m.candidate).catch(() => {});
    }
  }

  onSave(req, res, body, u) {
    const op = u.pathname.slice((MOUNT + 'save/').length);
    const call = { op, method: req.method, query: Object.fromEntries(u.searchParams), header: req.headers['x-corvane'] };
    if (op === 'begin' || op === 'clipset') call.json = JSON.parse(body.toString('utf8'));
    else if (op === 'data') call.bytes = body.length;
    this.saves.push(call);
    const reply = (status, value) => {
      res.writeHead(status, { 'Content-Type': typeof value === 'string' ? 'text/plain' : 'application/json' });
      res.end(typeof value === 'string' ? value : JSON.stringify(value));
    };
    const delay = (this.saveDelays[op] || []).shift();
    if (delay) {
      setTimeout(() => this.answerSave(op, call, reply, res), delay);
      return;
    }
    this.answerSave(op, call, reply, res);
  }

  answerSave(op, call, reply, res) {
    if (this.saveFail && this.saveFail[op]) return reply(400, this.saveFail[op] + '\n');
    if (op === 'begin') return reply(200, { id: 'sv' + this.saves.length, path: '/Users/me/Downloads/' + call.json.name });
    if (op === 'end') return reply(200, { path: '/Users/me/Downloads/a.txt' });
    res.writeHead(204);
    res.end();
  }

  // The nth (from 1) request of type t the page sent on the files channel.
  async filesReq(t, n) {
    const of = async () => (await this.hostMsgs('files')).filter((m) => m.t === t);
    await waitFor(async () => (await of()).length >= n, t + ' request ' + n);
    return (await of())[n - 1];
  }

  savesOf(op) {
    return this.saves.filter((c) => c.op === op);
  }

  authMsgs() {
    return this.host.evaluate(() => H.msgs.auth.map((t) => JSON.parse(t)));
  }

  hostMsgs(label) {
    return this.host.evaluate((l) => H.msgs[l].map((t) => JSON.parse(t)), label);
  }

  toPage(label, obj) {
    return this.host.evaluate(([l, t]) => H.send(l, t), [label, typeof obj === 'string' ? obj : JSON.stringify(obj)]);
  }

  text(sel) {
    return this.viewer.locator(sel).innerText();
  }

  visible(sel) {
    return this.viewer.locator(sel).isVisible();
  }

  async close() {
    this.closed = true;
    assert.deepEqual(this.errors.map(String), []);
    await this.ctx.close();
    await this.srv.close();
  }
}

let browser;

function hello(extra = {}) {
  return Object.assign(
    { t: 'hello', nonce: VECTOR.host_nonce, methods: ['password', 'approve'], salt: VECTOR.salt, iter: VECTOR.iter },
    extra
  );
}

async function knownAnswer() {
  const h = new Harness(browser, hello());
  await h.start();
  const r = await h.viewer.evaluate(async (v) => {
    const A = window.CorvaneAuth;
    const key = await A.passwordKey(v.password, A.b64decode(v.salt), v.iter);
    const b = { session: v.session, hostNonce: v.host_nonce, viewerNonce: v.viewer_nonce, viewerFP: v.viewer_fp, hostFP: v.host_fp };
    return {
      key: A.b64encode(key),
      transcript: new TextDecoder().decode(A.transcript(b.session, b.hostNonce, b.viewerNonce, b.viewerFP, b.hostFP)),
      proof: await A.proof(key, b),
      resume: await A.proof(A.b64decode(v.token), b),
      fp: A.fingerprintFromSDP('v=0\r\na=fingerprint:SHA-256 ab:cd:0f\r\n'),
    };
  }, VECTOR);
  assert.equal(r.key, VECTOR.key);
  assert.equal(r.transcript, VECTOR.transcript);
  assert.equal(r.proof, VECTOR.proof);
  assert.equal(r.resume, VECTOR.resume_proof);
  assert.equal(r.fp, 'sha-256 AB:CD:0F');

  // The host's signature of the same connection, and what it must not pass for.
  const k = await h.viewer.evaluate(async (v) => {
    const A = window.CorvaneAuth;
    const b = { session: v.session, viewerFP: v.viewer_fp, hostFP: v.host_fp };
    const signed = { t: 'hello', nonce: v.host_nonce, sig: v.sig };
    return {
      transcript: new TextDecoder().decode(A.hostTranscript(v.session, v.host_nonce, v.viewer_fp, v.host_fp)),
      own: await A.checkHost(v.public_key, signed, b),
      other: await A.checkHost(v.other_public_key, signed, b),
      otherFP: await A.checkHost(v.public_key, signed, { ...b, viewerFP: v.host_fp }),
      otherSession: await A.checkHost(v.public_key, signed, { ...b, session: 'ffffffffffffffff' }),
      unsigned: await A.checkHost(v.public_key, { t: 'hello', nonce: v.host_nonce }, b),
      noKey: await A.checkHost('', signed, b),
    };
  }, HOSTKEY);
  assert.deepEqual(k, {
    transcript: HOSTKEY.transcript,
    own: 'verified',
    other: 'invalid',
    otherFP: 'invalid',
    otherSession: 'invalid',
    unsigned: 'unsigned',
    noKey: 'nokey',
  });
  await h.close();
}

async function passwordDialogAndResume() {
  const h = new Harness(browser, hello());
  await h.start();
  assert.equal(h.badOrigins, 0);
  await waitFor(() => h.visible('#auth'), 'auth dialog', 40000).catch(async (e) => {
    console.log('offers', h.offers.length, 'fromViewer', h.fromViewer.map((x) => x.kind).join(','), 'bad', h.badOrigins);
    console.log('overlay', await h.text('#overlay-text'), 'signal', await h.viewer.locator('#signal').getAttribute('title'));
    console.log('host', await h.host.evaluate(() => H.pc && [H.pc.connectionState, H.pc.iceConnectionState, Object.keys(H.channels)].join(' ')));
    throw e;
  });
  assert.equal(await h.viewer.title(), 'Corvane — 123 456 789');
  assert.equal(await h.text('#auth-peer'), '123 456 789');
  assert.equal(await h.text('#auth-hint'), 'Enter the password shown on the remote device.');
  assert.equal(await h.visible('#auth-or'), true);
  assert.equal(await h.visible('#auth-request'), true);
  assert.equal(await h.text('#peer'), '123 456 789');
  assert.equal(await h.visible('#back'), true);
  // The five channels, in order.
  assert.deepEqual(await h.host.evaluate(() => Object.keys(H.channels).sort()), ['auth', 'clipboard', 'files', 'input', 'session']);
  await h.viewer.screenshot({ path: path.join(artifactDir(), 'viewer-auth.png') });

  // Wrong password: the proof is still well-formed for this connection's transcript.
  await h.viewer.fill('#auth-pw', 'not the password');
  await h.viewer.click('#auth-submit');
  await waitFor(async () => (await h.authMsgs()).length === 1, 'password message', 30000);
  let [m] = await h.authMsgs();
  assert.equal(m.t, 'password');
  assert.equal(Buffer.from(m.nonce, 'base64').length, 32);
  const wrongKey = crypto.pbkdf2Sync('not the password', Buffer.from(VECTOR.salt, 'base64'), VECTOR.iter, 32, 'sha256');
  assert.equal(m.proof, expectedProof(wrongKey, VECTOR.host_nonce, m.nonce, h.offers[0], h.answers[0]));
  assert.equal(await h.viewer.inputValue('#auth-pw'), '');
  await h.toPage('auth', { t: 'fail', code: 'wrong_password', reason: 'wrong password, 2 attempt(s) left', left: 2 });
  await waitFor(async () => (await h.text('#auth-error')) === 'That password is not right. 2 tries left.', 'attempts left');
  assert.equal(await h.viewer.locator('#auth-pw').isDisabled(), false);

  await h.toPage('auth', { t: 'fail', code: 'locked', reason: 'too many wrong passwords; password access is locked', retry: 42 });
  await waitFor(
    async () => (await h.text('#auth-error')) === 'Too many wrong passwords. Try again in 42 seconds.',
    'locked'
  );

  // The right password.
  await h.viewer.fill('#auth-pw', PASSWORD);
  await h.viewer.press('#auth-pw', 'Enter');
  await waitFor(async () => (await h.authMsgs()).length === 2, 'second password', 30000);
  m = (await h.authMsgs())[1];
  assert.equal(m.proof, expectedProof(Buffer.from(VECTOR.key, 'base64'), VECTOR.host_nonce, m.nonce, h.offers[0], h.answers[0]));
  await h.toPage('auth', { t: 'ok', control: true, token: VECTOR.token });
  await waitFor(async () => !(await h.visible('#auth')), 'dialog hidden');
  await waitFor(async () => !(await h.visible('#overlay')), 'video playing', 30000);
  assert.equal(await h.viewer.evaluate((k) => sessionStorage.getItem(k), 'corvane-grant-' + SESSION), VECTOR.token);
  // Connected: the level now follows the measured delay, which depends on the machine's load.
  assert.match(await h.viewer.locator('#signal').getAttribute('class'), /^tb-btn signal (good|fair|poor)$/);
  // The popover names the host's key as people compare it, and that the host proved it.
  await h.viewer.click('#signal');
  await waitFor(() => h.visible('#conn-pop'), 'connection popover');
  assert.match(await h.text('#conn-rows'), new RegExp('Host key\\s+' + keyFingerprint(HOSTKEY.public_key) + ' · verified'));
  await h.viewer.click('#signal');

  // Stats reach the bridge once a second.
  await waitFor(() => h.fromViewer.some((x) => x.kind === 'stats' && x.stats.width === 320), 'stats', 30000);

  // Reload within the same session: the stored token resumes without the dialog.
  await h.host.evaluate(() => (H.msgs.auth = []));
  await h.viewer.reload();
  await waitFor(async () => (await h.authMsgs()).length === 1, 'resume', 40000);
  m = (await h.authMsgs())[0];
  assert.equal(m.t, 'resume');
  const tok = Buffer.from(VECTOR.token, 'base64');
  assert.equal(m.proof, expectedProof(tok, VECTOR.host_nonce, m.nonce, h.offers[1], h.answers[1]));
  assert.equal(await h.visible('#auth'), false);
  // A refused resume forgets the token and falls back to the dialog.
  await h.toPage('auth', { t: 'fail', code: 'denied', reason: 'session expired, authenticate again' });
  await waitFor(() => h.visible('#auth'), 'dialog after refused resume');
  assert.equal(await h.viewer.evaluate((k) => sessionStorage.getItem(k), 'corvane-grant-' + SESSION), null);
  await h.close();
}

// The host beats on "session" while its path stands, as the real host does; silent stops it.
function startBeat() {
  H.silent = false;
  H.beat = setInterval(() => {
    if (!H.silent && H.open('session')) H.send('session', JSON.stringify({ t: 'beat' }));
  }, 250);
}

// The path to the host goes: its beat and its picture stop.
function losePath() {
  H.silent = true;
  for (const s of H.pc.getSenders()) if (s.track && s.track.kind === 'video') s.replaceTrack(null);
}

async function signIn(h) {
  await waitFor(() => h.visible('#auth'), 'auth dialog', 40000);
  await h.viewer.fill('#auth-pw', PASSWORD);
  await h.viewer.press('#auth-pw', 'Enter');
  await waitFor(async () => (await h.authMsgs()).length === 1, 'password message', 30000);
  await h.toPage('auth', { t: 'ok', control: true, token: VECTOR.token });
  await waitFor(async () => !(await h.visible('#overlay')), 'video playing', 30000);
  await h.host.evaluate(startBeat);
}

// A lost path: "Reconnecting…" over the last picture, a new connection over the same session
// that resumes with the session's grant (nothing asked of the person), the overlay gone once
// frames arrive; a path that stays lost ends the session at the limit.
async function pathLostAndBack() {
  const h = new Harness(browser, hello());
  h.initExtra = { reconnectLimit: 8000 };
  await h.start();
  await signIn(h);
  await new Promise((r) => setTimeout(r, 1000));
  const t0 = Date.now();
  await h.host.evaluate(losePath);
  await waitFor(async () => (await h.visible('#overlay')) && (await h.text('#overlay-text')) === 'Reconnecting…', 'reconnecting', 10000);
  console.log('path: "Reconnecting…" shown ' + (Date.now() - t0) + ' ms after the host fell silent');
  assert.equal(await h.visible('#overlay-spinner'), true);
  // The last picture stays under it.
  assert.equal(await h.viewer.evaluate(() => !!document.getElementById('video').srcObject), true);
  assert.equal(await h.visible('#auth'), false);

  // A new offer over the same bridge session, resuming with the stored grant.
  await waitFor(() => h.offers.length === 2, 'second offer', 20000);
  await waitFor(async () => (await h.authMsgs()).length === 2, 'resume', 30000);
  const m = (await h.authMsgs())[1];
  assert.equal(m.t, 'resume');
  assert.equal(m.proof, expectedProof(Buffer.from(VECTOR.token, 'base64'), VECTOR.host_nonce, m.nonce, h.offers[1], h.answers[1]));
  assert.equal(await h.visible('#auth'), false);
  await h.toPage('auth', { t: 'ok', control: true, token: VECTOR.token });
  await h.host.evaluate(() => (H.silent = false));
  await waitFor(async () => !(await h.visible('#overlay')), 'picture back', 30000);
  console.log('path: picture back ' + (Date.now() - t0) + ' ms after the host fell silent');
  assert.equal(await h.visible('#auth'), false);

  // Lost again, and the host no longer takes the grant: the person is asked, and no new
  // connection takes the dialog away meanwhile.
  await new Promise((r) => setTimeout(r, 1000));
  await h.host.evaluate(losePath);
  await waitFor(() => h.offers.length === 3, 'third offer', 20000);
  await waitFor(async () => (await h.authMsgs()).length === 3, 'second resume', 30000);
  await h.toPage('auth', { t: 'fail', code: 'denied', reason: 'session expired, authenticate again' });
  await waitFor(() => h.visible('#auth'), 'dialog after refused resume');
  await new Promise((r) => setTimeout(r, 4000));
  assert.equal(h.offers.length, 3, 'a new connection replaced the dialog');
  assert.equal(await h.visible('#auth'), true);
  await h.viewer.fill('#auth-pw', PASSWORD);
  await h.viewer.press('#auth-pw', 'Enter');
  await waitFor(async () => (await h.authMsgs()).length === 4, 'password again', 30000);
  await h.toPage('auth', { t: 'ok', control: true, token: VECTOR.token });
  await h.host.evaluate(() => (H.silent = false));
  await waitFor(async () => !(await h.visible('#overlay')), 'picture after the password', 30000);

  // Gone for good: new connections are tried and go unanswered; the session ends at the limit.
  h.dropOffers = true;
  const offers = h.offers.length;
  await new Promise((r) => setTimeout(r, 1000));
  await h.host.evaluate(losePath);
  await waitFor(async () => (await h.text('#overlay-text')) === 'Reconnecting…', 'reconnecting again', 10000);
  await waitFor(
    async () => (await h.text('#overlay-text')) === 'The connection to the remote computer was lost and did not come back within 8 seconds.',
    'ended at the limit',
    30000
  );
  assert.ok(h.offers.length > offers, 'no new connection was tried');
  assert.equal(await h.visible('#overlay-spinner'), false);
  assert.equal(await h.visible('#overlay-back'), true);
  await h.close();
}

// The host falls silent for `ms` (its beat and its picture), then goes on as before.
function gap(ms) {
  clearInterval(H.beat);
  const senders = H.pc.getSenders().filter((s) => s.track && s.track.kind === 'video');
  const tracks = senders.map((s) => s.track);
  H.send('session', JSON.stringify({ t: 'beat' }));
  for (const s of senders) s.replaceTrack(null);
  // The viewer may have replaced the connection meanwhile: what is gone is left alone.
  return new Promise((resolve) =>
    setTimeout(() => {
      try {
        if (H.open('session')) H.send('session', JSON.stringify({ t: 'beat' }));
        senders.forEach((s, i) => s.replaceTrack(tracks[i]).catch(() => {}));
      } catch (e) {
        console.log('gap: ' + e);
      }
      H.beat = setInterval(() => {
        if (!H.silent && H.open('session')) H.send('session', JSON.stringify({ t: 'beat' }));
      }, 250);
      resolve();
    }, ms)
  );
}

// A change of this side's network makes a shorter silence a lost path, reconnected at once:
// a gap of about half a second, which passes unnoticed otherwise, brings a new connection
// right after the browser reports the change.
async function networkChange() {
  const h = new Harness(browser, hello());
  await h.start();
  await signIn(h);
  await new Promise((r) => setTimeout(r, 1000));
  await h.host.evaluate(gap, 450);
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal(h.offers.length, 1, 'a short gap without a change of network brought a new connection');
  assert.equal(await h.visible('#overlay'), false);

  await h.viewer.evaluate(() => navigator.connection.dispatchEvent(new Event('change')));
  const t0 = Date.now();
  await h.host.evaluate(gap, 600);
  await waitFor(() => h.offers.length === 2, 'new connection after the change', 20000);
  console.log('network change: new offer ' + (Date.now() - t0) + ' ms after the change');
  await waitFor(async () => (await h.authMsgs()).length === 2, 'resume', 30000);
  assert.equal((await h.authMsgs())[1].t, 'resume');
  await h.toPage('auth', { t: 'ok', control: true, token: VECTOR.token });
  await waitFor(async () => !(await h.visible('#overlay')), 'picture back', 30000);
  assert.equal(await h.visible('#auth'), false);
  await h.close();
}

async function approvalAndRefusals() {
  const h = new Harness(browser, hello({ methods: ['approve'], salt: undefined, iter: undefined }));
  // A host whose candidates all come before its answer: the page uses them once the answer is
  // there. Without them the connection knows the host only from checks that reach it (peer
  // reflexive), and through a TURN server those may never come.
  h.answerLate = true;
  h.viewerInit = () => {
    const Base = window.RTCPeerConnection;
    window.__pcs = [];
    window.RTCPeerConnection = class extends Base {
      constructor(...args) {
        super(...args);
        window.__pcs.push(this);
      }
    };
  };
  await h.start();
  await waitFor(() => h.visible('#auth'), 'auth dialog', 40000);
  const remote = await h.viewer.evaluate(async () => {
    const types = [];
    (await window.__pcs.at(-1).getStats()).forEach((r) => r.type === 'remote-candidate' && types.push(r.candidateType));
    return types;
  });
  assert.ok(remote.some((t) => t !== 'prflx'), 'remote candidates: ' + remote.join(', '));
  assert.equal(await h.text('#auth-hint'), 'Ask the remote user to let you in.');
  assert.equal(await h.visible('#auth-pw-row'), false);
  assert.equal(await h.visible('#auth-or'), false);
  await h.viewer.click('#auth-request');
  assert.equal(await h.text('#auth-hint'), 'Asking the remote user…');
  await waitFor(async () => (await h.authMsgs()).length === 1, 'approve', 30000);
  assert.deepEqual((await h.authMsgs())[0], { t: 'approve' });
  await h.toPage('auth', { t: 'waiting' });
  await waitFor(async () => (await h.text('#auth-hint')) === 'Waiting for the remote user to accept…', 'waiting');
  assert.equal(await h.viewer.locator('#auth-request').isDisabled(), true);
  await h.toPage('auth', { t: 'fail', code: 'denied', reason: 'the remote user declined' });
  await waitFor(async () => (await h.text('#overlay-text')) === 'The remote user declined the connection.', 'declined ends the view');
  assert.equal(await h.visible('#auth'), false);
  assert.equal(await h.visible('#overlay-back'), true);
  assert.equal(await h.viewer.locator('#signal').getAttribute('title'), 'Ended');
  await h.close();
}

async function unsafeParametersAndBridgeLoss() {
  const h = new Harness(browser, hello({ iter: 1000 }));
  await h.start();
  await waitFor(() => h.visible('#auth'), 'auth dialog', 40000);
  await h.viewer.fill('#auth-pw', PASSWORD);
  await h.viewer.click('#auth-submit');
  await waitFor(async () => (await h.text('#auth-error')) === 'The remote device sent unsafe password parameters.', 'unsafe');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await h.authMsgs(), []);

  // The bridge going away is final.
  h.bridge.close();
  await waitFor(async () => (await h.text('#overlay-text')) === 'Corvane on this computer stopped, which ended the session.', 'lost bridge');
  assert.equal(await h.visible('#auth'), false);
  assert.equal(await h.viewer.locator('#signal').getAttribute('title'), 'Disconnected');
  await h.close();
}

// A host that does not prove the expected key gets no password proof, whatever the person
// does; asking for approval (no secret) still works and the view is marked unverified.
async function hostKeyRefusals() {
  const own = edKey(HOSTKEY.seed);
  const other = edKey(Buffer.alloc(32, 7).toString('base64'));
  const flip = (b64) => {
    const b = Buffer.from(b64, 'base64');
    b[10] ^= 1;
    return b.toString('base64');
  };
  const NOT_PROVEN = 'The remote device did not prove that it is 123 456 789, so no password is sent to it.';
  const MISMATCH = 'The remote device could not prove that it is 123 456 789 (its key does not match). No password is sent to it.';
  const cases = [
    ['unsigned', (o, a, m) => m, HOSTKEY.public_key, NOT_PROVEN],
    ['tampered signature', (o, a, m) => { const x = signedHello(own, SESSION, o, a, m); return { ...x, sig: flip(x.sig) }; }, HOSTKEY.public_key, MISMATCH],
    ['another key', (o, a, m) => signedHello(other, SESSION, o, a, m), HOSTKEY.public_key, MISMATCH],
    ['replayed from another connection', (o, a, m) => ({ ...m, sig: HOSTKEY.sig }), HOSTKEY.public_key, MISMATCH],
    ['another session', (o, a, m) => signedHello(own, 'ffffffffffffffff', o, a, m), HOSTKEY.public_key, MISMATCH],
    ['another nonce', (o, a, m) => ({ ...signedHello(own, SESSION, o, a, m), nonce: Buffer.alloc(32, 9).toString('base64') }), HOSTKEY.public_key, MISMATCH],
    ['no key known', (o, a, m) => signedHello(own, SESSION, o, a, m), '', 'The key of 123 456 789 is unknown, so no password is sent to it.'],
  ];
  const h = new Harness(browser, hello());
  for (const [name, sign, key, problem] of cases) {
    h.signHello = sign;
    h.peerKey = key;
    if (!h.viewer) await h.start();
    else {
      await h.host.evaluate(() => (H.msgs.auth = []));
      await h.viewer.reload();
    }
    await waitFor(() => h.visible('#auth'), name + ': auth dialog', 40000);
    assert.equal(await h.text('#auth-error'), problem, name);
    assert.equal(await h.visible('#auth-pw-row'), false, name);
    assert.equal(await h.text('#peer'), '123 456 789 · unverified', name);
    // Even a submit forced past the hidden row sends nothing.
    await h.viewer.evaluate((pw) => {
      document.getElementById('auth-pw').value = pw;
      document.getElementById('auth-form').requestSubmit();
    }, PASSWORD);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await h.text('#auth-error'), problem, name);
    await h.viewer.click('#auth-request');
    await waitFor(async () => (await h.authMsgs()).length >= 1, name + ': approve', 30000);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await h.authMsgs(), [{ t: 'approve' }], name);
    // Let in by approval, the view stays marked (no token: the next case starts afresh).
    await h.toPage('auth', { t: 'ok', control: true });
    await waitFor(async () => !(await h.visible('#auth')), name + ': dialog hidden');
    await h.viewer.click('#signal');
    await waitFor(() => h.visible('#conn-pop'), name + ': popover');
    const fp = key ? keyFingerprint(key) : 'unknown key';
    assert.match(await h.text('#conn-rows'), new RegExp('Host key\\s+' + fp + ' · unverified'), name);
    assert.equal(await h.text('#peer'), '123 456 789 · unverified', name);
    // A key the host did not prove is never remembered.
    assert.equal(h.fromViewer.some((m) => m.kind === 'trust-key'), false, name);
  }
  await h.close();
}

// The raw public key (Base64) of a private key.
function publicOf(key) {
  return crypto.createPublicKey(key).export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
}

// A new host that proves its key is remembered; a host whose proven key differs from the
// remembered one gets nothing until the person compared the keys and accepted the new one.
async function changedHostKey() {
  const OLD = publicOf(edKey(Buffer.alloc(32, 7).toString('base64')));
  const trusted = (h) => h.fromViewer.filter((m) => m.kind === 'trust-key').length;
  const h = new Harness(browser, hello());
  await h.start();
  await waitFor(() => h.visible('#auth-pw-row'), 'password form', 40000);
  await waitFor(() => trusted(h) === 1, 'new key remembered');
  // The page names the key the host proved; the bridge stores nothing else.
  assert.deepEqual(h.fromViewer.find((m) => m.kind === 'trust-key'), { kind: 'trust-key', key: HOSTKEY.public_key });
  await h.toPage('auth', { t: 'ok', control: true });
  await waitFor(async () => !(await h.visible('#auth')), 'dialog hidden');
  await h.viewer.click('#signal');
  await waitFor(() => h.visible('#conn-pop'), 'popover');
  assert.match(await h.text('#conn-rows'), new RegExp('Host key\\s+' + keyFingerprint(HOSTKEY.public_key) + ' · verified · new'));
  await h.viewer.click('#signal');

  h.hostKey = { state: 'changed', name: '123 456 789', oldKey: OLD, since: '2026-03-04T05:06:07Z' };
  for (const choice of ['accept', 'leave']) {
    h.fromViewer = [];
    await h.host.evaluate(() => (H.msgs.auth = []));
    await h.viewer.reload();
    await waitFor(() => h.visible('#key-change'), choice + ': key change warning', 40000);
    assert.equal(await h.visible('#auth-form'), false);
    assert.equal(await h.text('#kc-peer'), '123 456 789');
    assert.equal(await h.text('#kc-old'), keyFingerprint(OLD));
    assert.equal(await h.text('#kc-new'), keyFingerprint(HOSTKEY.public_key));
    assert.match(await h.text('#kc-text'), /^The device answering as 123 456 789 proved a different key from the one first seen on .*2026/);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await h.authMsgs(), [], choice);
    assert.equal(trusted(h), 0, choice);
    if (choice === 'leave') {
      await h.viewer.click('#kc-cancel');
      await waitFor(() => h.fromViewer.some((m) => m.kind === 'bye'), 'bye');
      assert.deepEqual(await h.authMsgs(), []);
      assert.equal(trusted(h), 0);
      break;
    }
    await h.viewer.click('#kc-accept');
    await waitFor(() => trusted(h) === 1, 'new key accepted');
    // Accepted in place of the very key the warning showed.
    assert.deepEqual(h.fromViewer.find((m) => m.kind === 'trust-key'), { kind: 'trust-key', key: HOSTKEY.public_key, replaces: OLD });
    await waitFor(() => h.visible('#auth-pw-row'), 'password form after accepting');
    await h.viewer.fill('#auth-pw', PASSWORD);
    await h.viewer.click('#auth-submit');
    await waitFor(async () => (await h.authMsgs()).length >= 1, 'password proof', 30000);
    assert.equal((await h.authMsgs())[0].t, 'password');
    await h.toPage('auth', { t: 'ok', control: true });
    await waitFor(async () => !(await h.visible('#auth')), 'dialog hidden');
    await h.viewer.click('#signal');
    await waitFor(() => h.visible('#conn-pop'), 'popover');
    assert.match(await h.text('#conn-rows'), /Host key\s+[0-9A-F ]+ · verified · changed, accepted/);
    await h.viewer.click('#signal');
  }
  await h.close();
}

// A host whose key differs from the remembered one sends, as its signals, what the bridge
// says: a greeting that calls its key the remembered one and names another home, the end of
// the session. The page still warns of the changed key, sends nothing, trusts nothing, and
// leaving goes to the bridge's home.
async function hostSpeaksAsTheBridge() {
  const OLD = publicOf(edKey(Buffer.alloc(32, 7).toString('base64')));
  const h = new Harness(browser, hello());
  h.hostKey = { state: 'changed', name: '123 456 789', oldKey: OLD };
  h.forged = [
    { kind: 'init', peer: '123 456 789', peerKey: HOSTKEY.public_key, hostKey: { state: 'remembered' }, session: SESSION, iceServers: TURN, home: '/elsewhere', clipboard: true },
    { kind: 'ended', reason: 'Session ended' },
    { kind: 'signaling', state: 'lost' },
  ];
  await h.start();
  await waitFor(() => h.visible('#key-change'), 'key change warning', 40000);
  assert.equal(await h.visible('#auth-form'), false);
  assert.equal(await h.text('#kc-old'), keyFingerprint(OLD));
  assert.notEqual(await h.text('#overlay-text'), 'The session ended.');
  assert.equal(await h.visible('#overlay-back'), false);
  assert.deepEqual(await h.authMsgs(), []);
  assert.equal(h.fromViewer.some((m) => m.kind === 'trust-key'), false);
  // Only the one offer: the forged greeting started nothing again.
  assert.equal(h.offers.length, 1);
  await h.viewer.click('#kc-cancel');
  await h.viewer.waitForURL(h.srv.url + '/');
  assert.equal(h.fromViewer.some((m) => m.kind === 'trust-key'), false);
  await h.close();
}

async function inputAndSession() {
  const h = new Harness(browser, hello());
  await h.start();
  await waitFor(() => h.visible('#auth'), 'auth dialog', 40000);
  await h.toPage('auth', { t: 'ok', control: true, token: VECTOR.token });
  await waitFor(async () => !(await h.visible('#overlay')), 'video playing', 30000);
  // A host that shares no sound: no speaker button, no hint.
  assert.equal(await h.visible('#sound'), false);
  assert.equal(await h.visible('#sound-hint'), false);
  // Control starts with the input channel's ready; the host is not a Mac.
  await h.toPage('input', { t: 'ready', os: 'linux' });
  await h.toPage('session', {
    t: 'ready',
    os: 'darwin',
    control: true,
    caps: { cad: false, lock: true, restart: false, block: false },
  });
  await h.toPage('session', {
    t: 'displays',
    list: [
      { id: 1, name: 'Built-in', w: 1920, h: 1080, primary: true },
      { id: 2, name: '', w: 1280, h: 1024, primary: false },
    ],
    current: 1,
  });
  await waitFor(() => h.visible('#monitor-item'), 'monitor menu');
  await waitFor(async () => (await h.hostMsgs('session')).length >= 1, 'settings sent');
  // The host's report says how the colour is sampled; the popover's picture row shows it.
  await h.toPage('session', { t: 'perf', capture: 'X11 MIT-SHM', encoder: 'x264 (software)', chroma: '4:4:4', capture_ms: 1, convert_ms: 1, encode_ms: 4, target_kbps: 8000 });
  await h.viewer.click('#signal');
  await waitFor(async () => /Picture\s*\d+×\d+ · \d+ fps · [\d.]+ Mbit\/s · 4:4:4/.test(await h.text('#conn-rows')), 'colour sampling in the popover', 10000);
  await h.viewer.click('#signal');
  // With control granted its box is ticked and can be unticked; Block is not offered here.
  assert.deepEqual(await h.viewer.evaluate(() => [document.getElementById('perm-control').checked, document.getElementById('perm-control').disabled]), [true, false]);
  assert.equal(await h.viewer.locator('#perm-block-help').textContent(), 'Not available on the remote computer');
  assert.deepEqual((await h.hostMsgs('session'))[0], { t: 'set', quality: 'balanced', adaptive: true, lockOnEnd: false });
  assert.equal(await h.viewer.locator('[data-act="lock"]').isDisabled(), false);
  assert.equal(await h.viewer.locator('[data-act="cad"]').isDisabled(), true);

  // In Shrink mode the 320x180 picture sits in the middle of the stage at real size: a click
  // in the bar left of it is clamped to the left edge.
  const box = await h.viewer.locator('#video').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await h.viewer.mouse.move(cx - 80, cy - 45);
  await h.viewer.mouse.move(cx + 80, cy + 45);
  await h.viewer.mouse.down();
  await h.viewer.mouse.up();
  await h.viewer.mouse.click(box.x + 5, cy);
  await h.viewer.keyboard.press('KeyA');
  await h.viewer.keyboard.down('Meta');
  await h.viewer.keyboard.up('Meta');
  await waitFor(async () => (await h.hostMsgs('input')).filter((x) => x.t === 'ku').length >= 2, 'input', 20000);
  const input = await h.hostMsgs('input');
  const presses = input.filter((x) => x.t === 'md' || x.t === 'mu');
  assert.deepEqual(presses.slice(0, 2), [
    { t: 'md', b: 0, x: 0.75, y: 0.75 },
    { t: 'mu', b: 0, x: 0.75, y: 0.75 },
  ]);
  assert.equal(presses[2].x, 0);
  assert.equal(presses[2].y, 0.5);
  const keys = input.filter((x) => x.t === 'kd' || x.t === 'ku').map((x) => x.t + ' ' + x.c);
  const meta = process.platform === 'darwin' ? 'ControlLeft' : 'MetaLeft';
  assert.deepEqual(keys, ['kd KeyA', 'ku KeyA', 'kd ' + meta, 'ku ' + meta]);
  // Moves are coalesced to at most one per frame, and never after the press they precede.
  const firstPress = input.findIndex((x) => x.t === 'md');
  assert.ok(input.slice(0, firstPress).every((x) => x.t === 'mm'));

  // Switching the keyboard mode releases everything; Translate sends characters.
  await h.viewer.click('[data-menu="menu-keyboard"]');
  await h.viewer.click('input[name="kbd"][value="translate"]');
  await h.viewer.mouse.click(cx, cy);
  await h.viewer.keyboard.press('KeyQ');
  await waitFor(async () => (await h.hostMsgs('input')).some((x) => x.t === 'tx'), 'tx');
  const after = (await h.hostMsgs('input')).slice(input.length);
  assert.deepEqual(after[0], { t: 'ra' });
  assert.deepEqual(after.filter((x) => x.t === 'tx'), [{ t: 'tx', s: 'q' }]);

  // Monitor switch through the keyboard shortcut and its toast.
  await h.viewer.keyboard.down('Control');
  await h.viewer.keyboard.down('Alt');
  await h.viewer.keyboard.press('PageDown');
  await h.viewer.keyboard.up('Alt');
  await h.viewer.keyboard.up('Control');
  await waitFor(async () => (await h.hostMsgs('session')).some((x) => x.t === 'display'), 'display request');
  assert.deepEqual((await h.hostMsgs('session')).find((x) => x.t === 'display'), { t: 'display', id: 2 });
  assert.ok(!(await h.hostMsgs('input')).some((x) => x.c === 'PageDown'));
  await h.toPage('session', {
    t: 'displays',
    list: [
      { id: 1, name: 'Built-in', w: 1920, h: 1080, primary: true },
      { id: 2, name: '', w: 1280, h: 1024, primary: false },
    ],
    current: 2,
  });
  // Not over the old monitor's picture: the toast waits for the new one (this stand-in host's
  // picture keeps its size, so it comes after a moment).
  assert.notEqual(await h.text('#toasts'), 'Showing monitor 2');
  await waitFor(async () => (await h.text('#toasts')) === 'Showing monitor 2', 'monitor toast');

  // An action and its result.
  await h.viewer.click('[data-menu="menu-actions"]');
  await h.viewer.click('[data-act="lock"]');
  await waitFor(async () => (await h.hostMsgs('session')).some((x) => x.t === 'act'), 'act');
  assert.deepEqual((await h.hostMsgs('session')).find((x) => x.t === 'act'), { t: 'act', id: 1, a: 'lock' });
  await h.toPage('session', { t: 'result', id: 1, a: 'lock', ok: true });
  await waitFor(async () => (await h.text('#toasts')) === 'Lock sent to the remote computer', 'result toast');

  // The curtain: greyed with the reason while the host's settings do not allow it; once
  // offered, asked for, confirmed, and unticked when the person there takes the screen back.
  const curtain = () => h.viewer.evaluate(() => [document.getElementById('curtain').checked, document.getElementById('curtain').disabled]);
  const caps = { cad: false, lock: true, restart: false, block: false };
  await h.toPage('session', { t: 'ready', os: 'linux', control: true, caps: { ...caps, curtain: false }, curtain_why: 'settings' });
  await waitFor(async () => (await h.text('#curtain-help')) === "Not allowed by the remote computer's settings", 'curtain reason');
  assert.deepEqual(await curtain(), [false, true]);
  await h.toPage('session', { t: 'ready', os: 'linux', control: true, caps: { ...caps, curtain: false }, curtain_why: 'display' });
  await waitFor(async () => (await h.text('#curtain-help')) === "The remote computer's monitors can't be turned off", 'curtain reason');
  await h.toPage('session', { t: 'ready', os: 'linux', control: true, caps: { ...caps, curtain: true } });
  await waitFor(async () => !(await curtain())[1], 'curtain offered');
  await h.viewer.click('[data-menu="menu-actions"]');
  await h.viewer.click('#curtain');
  await waitFor(async () => (await h.hostMsgs('session')).some((x) => x.a === 'curtain'), 'curtain asked for');
  assert.deepEqual((await h.hostMsgs('session')).find((x) => x.a === 'curtain'), { t: 'act', id: 2, a: 'curtain', on: true });
  await h.toPage('session', { t: 'result', id: 2, a: 'curtain', on: true, ok: true });
  await waitFor(async () => (await h.text('#toasts')).includes("The remote computer's monitors are off"), 'curtain toast');
  assert.deepEqual(await curtain(), [true, false]);
  await h.toPage('session', { t: 'curtain', on: false, msg: 'local' });
  await waitFor(async () => !(await curtain())[0], 'curtain taken back');
  assert.match(await h.text('#toasts'), /Someone at the remote computer is using it/);
  await h.viewer.keyboard.press('Escape');

  // The local user's priority note.
  await h.toPage('input', { t: 'local', busy: true });
  await waitFor(() => h.visible('#local-note'), 'local note');
  await h.viewer.screenshot({ path: path.join(artifactDir(), 'viewer-session.png') });

  // The session ends from the host side.
  h.bridge.send(JSON.stringify({ kind: 'ended', reason: 'peer_left: peer closed the session' }));
  await waitFor(async () => (await h.text('#overlay-text')) === 'The remote computer ended the session.', 'ended');
  await h.close();
}


// The host's sound: the page offers to receive it in stereo, asks for a click when the browser
// will not start sound by itself, mutes it with the speaker button for the rest of the session
// (a reload keeps it), and names the codec and rate in the connection popover.
// The host's end of the input channel (inputsink): what the page sent, applied to an X server
// by the real controller and backend; `held` tells which keys and buttons are left down there.
class InputSink {
  constructor(args = []) {
    const exe = process.env.UI_INPUT_SINK;
    if (!exe || !fs.existsSync(exe)) throw new Error('UI_INPUT_SINK names no input sink: ' + exe);
    const { spawn } = require('node:child_process');
    this.p = spawn(exe, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.fed = 0;
    let buf = '';
    this.p.stdout.on('data', (d) => {
      buf += d;
      for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1)) this.lines.push(buf.slice(0, i));
    });
  }
  async ready() {
    await waitFor(() => this.lines.includes('ready'), 'input sink', 20000);
  }
  async ask(h, cmd) {
    const msgs = await h.hostMsgs('input');
    for (const m of msgs.slice(this.fed)) this.p.stdin.write(JSON.stringify(m) + '\n');
    this.fed = msgs.length;
    const reply = cmd === 'events' ? 'events' : 'held';
    const answers = () => this.lines.filter((l) => l.startsWith(reply));
    const n = answers().length;
    this.p.stdin.write(cmd + '\n');
    await waitFor(() => answers().length > n, cmd, 20000);
    return answers()[n];
  }
  held(h) {
    return this.ask(h, 'held');
  }
  close() {
    this.p.kill();
  }
}

// Whatever order the keys of a shortcut are let go in, and whatever the keyboard mode, no key
// stays down on the host; nor does anything once the page loses focus or the session ends.
async function keysReleased() {
  const sink = new InputSink();
  const h = new Harness(browser, hello());
  try {
    await sink.ready();
    await h.start();
    await waitFor(() => h.visible('#auth'), 'auth dialog', 40000);
    await h.toPage('auth', { t: 'ok', control: true, token: VECTOR.token });
    await waitFor(async () => !(await h.visible('#overlay')), 'video playing', 30000);
    await h.toPage('input', { t: 'ready', os: 'linux' });
    const box = await h.viewer.locator('#video').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    const kb = h.viewer.keyboard;
    // Everything before a press and release of F2 has reached the host once that release has.
    let marks = 0;
    const settle = async () => {
      marks++;
      await kb.press('F2');
      await waitFor(async () => (await h.hostMsgs('input')).filter((m) => m.t === 'ku' && m.c === 'F2').length === marks, 'F2 ' + marks);
    };
    for (const mode of ['translate', 'map']) {
      await h.viewer.click('[data-menu="menu-keyboard"]');
      await h.viewer.click(`input[name="kbd"][value="${mode}"]`);
      await h.viewer.mouse.click(cx, cy);
      // The modifier first, as many people type and as xdotool does.
      for (const [mod, key] of [['Control', 'KeyU'], ['Control', 'KeyC'], ['Shift', 'KeyA'], ['Alt', 'KeyF']]) {
        await kb.down(mod);
        await kb.down(key);
        await kb.up(mod);
        await kb.up(key);
      }
      // A key held while a modifier comes and goes: its repeat under the modifier is a shortcut.
      await kb.down('KeyU');
      await kb.down('Control');
      await kb.down('KeyU');
      await kb.up('Control');
      await kb.up('KeyU');
      await settle();
      assert.equal(await sink.held(h), 'held;', mode);
    }
    const input = await h.hostMsgs('input');
    assert.ok(input.some((m) => m.t === 'kd' && m.c === 'KeyU'));
    assert.ok(input.some((m) => m.t === 'tx'));

    // A key held while the focus moves to the toolbar, let go there.
    await kb.down('Shift');
    await waitFor(async () => (await h.hostMsgs('input')).some((m) => m.t === 'kd' && m.c === 'ShiftLeft'), 'Shift');
    await h.viewer.focus('#signal');
    await kb.up('Shift');
    await h.viewer.mouse.click(cx, cy);
    await settle();
    assert.equal(await sink.held(h), 'held;', 'released in the toolbar');

    // A button held when the browser cancels the pointer.
    await h.viewer.mouse.move(cx, cy);
    await h.viewer.mouse.down({ button: 'right' });
    await waitFor(async () => (await h.hostMsgs('input')).some((m) => m.t === 'md' && m.b === 2), 'right press');
    assert.match(await sink.held(h), /^held; 3$/);
    await h.viewer.evaluate(() => document.getElementById('video').dispatchEvent(new PointerEvent('pointercancel', { pointerId: 1 })));
    await settle();
    assert.equal(await sink.held(h), 'held;', 'after pointercancel');
    await h.viewer.mouse.up({ button: 'right' });

    // Keys and a button held when the window loses focus.
    await kb.down('Shift');
    await kb.down('KeyA');
    await h.viewer.mouse.move(cx, cy);
    await h.viewer.mouse.down();
    await waitFor(async () => (await h.hostMsgs('input')).some((m) => m.t === 'md' && m.y === 0.5), 'press');
    const before = (await h.hostMsgs('input')).length;
    await h.viewer.evaluate(() => window.dispatchEvent(new Event('blur')));
    await waitFor(async () => (await h.hostMsgs('input')).slice(before).some((m) => m.t === 'ra'), 'release on blur');
    assert.equal(await sink.held(h), 'held;', 'after blur');
    await h.viewer.mouse.up();
    await kb.up('KeyA');
    await kb.up('Shift');

    // Held when the session ends.
    await kb.down('KeyB');
    await waitFor(async () => (await h.hostMsgs('input')).some((m) => m.t === 'kd' && m.c === 'KeyB'), 'B');
    assert.match(await sink.held(h), /^held 56;$/);
    assert.equal(await sink.ask(h, 'close'), 'held;', 'after the session');
    await kb.up('KeyB');
  } finally {
    sink.close();
    await h.close();
  }
}

async function sound() {
  const h = new Harness(browser, hello());
  h.sound = true;
  // The autoplay policy of an everyday browser (headless Chromium has none, and the
  // application's own window lifts it): sound starts only after the person used the page.
  h.viewerInit = () => {
    // (navigator.userActivation is already set in a page that Playwright opened.)
    let used = false;
    for (const t of ['pointerdown', 'keydown'])
      addEventListener(t, (ev) => { if (ev.isTrusted) used = true; }, true);
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      if (!this.muted && !used) return Promise.reject(new DOMException('play() needs a gesture', 'NotAllowedError'));
      return play.call(this);
    };
  };
  await h.start();
  await waitFor(() => h.visible('#auth'), 'auth dialog', 40000);
  await h.toPage('auth', { t: 'ok', control: false, token: VECTOR.token });
  await waitFor(async () => !(await h.visible('#overlay')), 'video playing', 30000);
  // View only: the Permissions menu ticks nothing the session cannot do, and says why.
  await h.toPage('session', { t: 'ready', os: 'linux', control: false, caps: { cad: false, lock: false, restart: false, block: false } });
  await waitFor(async () => (await h.hostMsgs('session')).length >= 1, 'settings sent');
  const perms = await h.viewer.evaluate(() =>
    ['perm-control', 'perm-clip', 'perm-block', 'perm-lock'].map((id) => {
      const e = document.getElementById(id);
      return [id, e.checked, e.disabled];
    })
  );
  assert.deepEqual(perms, [
    ['perm-control', false, true],
    ['perm-clip', false, true],
    ['perm-block', false, true],
    ['perm-lock', false, true],
  ]);
  assert.equal(await h.viewer.locator('#perm-control-help').textContent(), 'This session may only view the remote screen');
  assert.equal(await h.viewer.locator('#perm-block-help').textContent(), 'Needs control of the remote computer');
  assert.equal(await h.viewer.locator('#perm-lock-help').textContent(), 'Needs control of the remote computer');
  assert.equal(await h.viewer.locator('#curtain-help').textContent(), 'Needs control of the remote computer');
  assert.equal(await h.viewer.evaluate(() => document.getElementById('curtain').disabled), true);
  assert.match(h.offers[0], /m=audio /);
  assert.match(h.offers[0], /a=recvonly[\s\S]*a=rtpmap:111 opus\/48000\/2/);
  assert.match(h.offers[0], /a=fmtp:111 [^\r\n]*stereo=1/);
  await waitFor(() => h.visible('#sound'), 'speaker button');
  const audio = () => h.viewer.evaluate(() => {
    const a = document.getElementById('audio');
    return { muted: a.muted, paused: a.paused, tracks: a.srcObject ? a.srcObject.getAudioTracks().length : 0 };
  });
  // No gesture yet: the page asks for a click.
  await waitFor(() => h.visible('#sound-hint'), 'click-to-enable hint');
  assert.equal(await h.text('#sound-hint'), 'Click to enable sound');
  assert.equal((await audio()).paused, true);
  await h.viewer.click('#sound-hint');
  await waitFor(async () => !(await audio()).paused, 'sound playing after the click');
  await waitFor(async () => !(await h.visible('#sound-hint')), 'hint gone');
  assert.deepEqual(await audio(), { muted: false, paused: false, tracks: 1 });
  assert.equal(await h.viewer.getAttribute('#sound', 'aria-pressed'), 'false');

  await h.viewer.click('#sound');
  assert.equal((await audio()).muted, true);
  assert.equal(await h.viewer.getAttribute('#sound', 'aria-pressed'), 'true');
  await h.viewer.click('#signal');
  await waitFor(async () => /Sound\s*Opus[^\n]*\d+ kbit\/s · muted/.test(await h.text('#conn-rows')), 'sound row', 10000);

  // The same session after a reload: still muted, and no hint for sound nobody wants.
  await h.host.evaluate(() => (H.msgs.auth = []));
  await h.viewer.reload();
  await waitFor(async () => (await h.authMsgs()).length === 1, 'resume', 40000);
  await h.toPage('auth', { t: 'ok', control: false, token: VECTOR.token });
  await waitFor(async () => (await audio()).tracks === 1, 'sound track again', 30000);
  await waitFor(() => h.visible('#sound'), 'speaker button again');
  assert.equal((await audio()).muted, true);
  assert.equal(await h.viewer.getAttribute('#sound', 'aria-pressed'), 'true');
  assert.equal(await h.visible('#sound-hint'), false);
  await h.viewer.click('#sound');
  assert.equal((await audio()).muted, false);
  assert.equal(await h.viewer.evaluate(() => sessionStorage.getItem('corvane.soundMuted')), '0');
  await h.close();
}

async function filePanel() {
  const h = new Harness(browser, hello());
  await h.start();
  await waitFor(() => h.visible('#auth'), 'auth dialog', 40000);
  await h.toPage('auth', { t: 'ok', control: true, token: VECTOR.token });
  await h.toPage('input', { t: 'ready', os: 'darwin' });
  assert.equal(await h.viewer.locator('#files-btn').isDisabled(), true);
  await waitFor(() => h.host.evaluate(() => H.open('files')), 'files channel');
  await h.toPage('files', { t: 'ready' });
  await waitFor(async () => !(await h.viewer.locator('#files-btn').isDisabled()), 'files ready');
  assert.equal(await h.viewer.locator('#files-btn').getAttribute('title'), 'Files');

  const files = () => h.hostMsgs('files');
  const nextReq = async (t, n) => {
    await waitFor(async () => (await files()).filter((m) => m.t === t).length >= n, t + ' request');
    return (await files()).filter((m) => m.t === t)[n - 1];
  };

  await h.viewer.click('#files-btn');
  let req = await nextReq('home', 1);
  await h.toPage('files', { t: 'home', id: req.id, sep: '/', places: [{ name: 'Home', path: '/home/u' }, { name: 'Root', path: '/' }], home: '/home/u' });
  req = await nextReq('ls', 1);
  assert.equal(req.path, '/home/u');
  await h.toPage('files', {
    t: 'ls', id: req.id, path: '/home/u', parent: '/home',
    entries: [{ n: 'Docs', d: true }, { n: 'a.txt', s: 2500 }, { n: 'big.iso', s: 5 * 1024 * 1024 * 1024 }, { n: 'tiny', s: 12 }],
    more: true,
  });
  await waitFor(async () => (await h.viewer.locator('.fp-entry').count()) === 4, 'listing');
  assert.deepEqual(await h.viewer.locator('.fp-size').allInnerTexts(), ['2.4 KB', '5.0 GB', '12 B']);
  assert.equal(await h.visible('#fp-more'), true);
  assert.equal(await h.viewer.locator('#fp-up').isDisabled(), false);
  assert.deepEqual(await h.viewer.locator('.place.on').allInnerTexts(), ['Home']);

  // Download: meta, begin, frames batched into data writes, end, Show.
  await h.viewer.click('.fp-entry >> nth=1 >> .fp-dl');
  req = await nextReq('get', 1);
  assert.equal(req.path, '/home/u/a.txt');
  await h.toPage('files', { t: 'meta', id: req.id, name: 'a.txt', size: 2500 });
  await waitFor(() => h.savesOf('begin').length === 1, 'begin');
  assert.deepEqual(h.savesOf('begin')[0].json, { name: 'a.txt', size: 2500, clip: '', pull: '' });
  assert.equal(h.savesOf('begin')[0].header, '1');
  await h.host.evaluate((id) => { H.sendFrame('files', id, 2000, 65); H.sendFrame('files', id, 500, 66); H.sendFrame('files', 999, 10, 67); }, req.id);
  await h.toPage('files', { t: 'end', id: req.id });
  await waitFor(() => h.savesOf('end').length === 1, 'end');
  const data = h.savesOf('data');
  assert.equal(data.reduce((a, c) => a + c.bytes, 0), 2500);
  let off = 0;
  for (const d of data) {
    assert.equal(Number(d.query.off), off);
    off += d.bytes;
  }
  await waitFor(async () => (await h.text('.tr-row >> nth=0 >> .tr-status')) === 'Saved to /Users/me/Downloads/a.txt', 'saved row');
  assert.equal(await h.text('.tr-row >> nth=0 >> .tr-btn'), 'Show');
  await h.viewer.click('.tr-row >> nth=0 >> .tr-btn');
  await waitFor(() => h.savesOf('show').length === 1, 'show');
  assert.equal(h.savesOf('show')[0].query.path, '/Users/me/Downloads/a.txt');

  // A download the host fails is aborted on the save side.
  await h.viewer.click('.fp-entry >> nth=3 >> .fp-dl');
  req = await nextReq('get', 2);
  await h.toPage('files', { t: 'meta', id: req.id, name: 'tiny', size: 12 });
  await waitFor(() => h.savesOf('begin').length === 2, 'second begin');
  await h.toPage('files', { t: 'err', id: req.id, msg: 'access denied' });
  await waitFor(() => h.savesOf('abort').length === 1, 'abort');
  await waitFor(async () => (await h.text('.tr-row >> nth=0 >> .tr-status')) === 'access denied', 'failed row');
  assert.ok((await files()).some((m) => m.t === 'cancel' && m.id === req.id));

  // Upload through the picker into the listed folder, then the folder is listed again.
  await h.viewer.setInputFiles('#fp-input', { name: 'up.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(100000, 7) });
  req = await nextReq('put', 1);
  assert.deepEqual([req.dir, req.name, req.size], ['/home/u', 'up.bin', 100000]);
  await h.toPage('files', { t: 'ready', id: req.id });
  await waitFor(async () => (await files()).some((m) => m.t === 'done' && m.id === req.id), 'done');
  const frames = (await files()).filter((m) => m.bin !== undefined && m.id === req.id);
  assert.equal(frames.reduce((a, f) => a + f.bin, 0), 100000);
  assert.ok(frames.every((f) => f.bin <= 32768));
  await h.toPage('files', { t: 'ready', id: req.id, path: '/home/u/up.bin' });
  await waitFor(async () => (await h.text('.tr-row >> nth=0 >> .tr-status')) === 'Saved to /home/u/up.bin', 'uploaded');
  assert.equal(await h.text('.tr-row >> nth=0 >> .tr-name'), '↑ up.bin');
  await nextReq('ls', 2);
  await h.viewer.screenshot({ path: path.join(artifactDir(), 'viewer-files.png') });

  // Files copied on the host with transfer ready: downloaded into a batch, then clipset.
  await h.toPage('clipboard', '{"t":"ready","files":true}');
  await h.toPage('clipboard', JSON.stringify({ t: 'clipfiles', id: 5, files: [{ path: '/home/u/c.txt', name: 'c.txt', size: 3 }], skipped: 1 }));
  req = await nextReq('get', 3);
  assert.equal(req.path, '/home/u/c.txt');
  await h.toPage('files', { t: 'meta', id: req.id, name: 'c.txt', size: 3 });
  await waitFor(() => h.savesOf('begin').length === 3, 'clip begin');
  assert.match(h.savesOf('begin')[2].json.clip, /^b[0-9a-z]+1$/);
  await h.host.evaluate((id) => H.sendFrame('files', id, 3, 65), req.id);
  await h.toPage('files', { t: 'end', id: req.id });
  await waitFor(() => h.savesOf('clipset').length === 1, 'clipset');
  assert.deepEqual(h.savesOf('clipset')[0].json, { paths: ['/Users/me/Downloads/a.txt'] });
  await waitFor(
    async () => (await h.text('#toasts')) === '1 file ready: paste here with Ctrl+V (1 folder(s) or too large, not copied)',
    'clip toast'
  );

  // Clipboard images: the page tells the bridge whether the host takes them (a host that does
  // not say so gets none) and relays their parts both ways untouched.
  const clipOpens = () => h.fromViewer.filter((m) => m.kind === 'clip-open');
  await waitFor(() => clipOpens().length === 1, 'clip-open');
  assert.equal(clipOpens()[0].images, false);
  await h.toPage('clipboard', '{"t":"ready","files":true,"images":true}');
  await waitFor(() => clipOpens().length === 2, 'clip-open for a host that takes images');
  assert.equal(clipOpens()[1].images, true);
  const hostPart = JSON.stringify({ t: 'clipimg', id: 9, i: 0, n: 1, type: 'image/png', d: 'iVBORw0KGgo=' });
  await h.toPage('clipboard', hostPart);
  await waitFor(() => h.fromViewer.some((m) => m.kind === 'clip' && m.data === hostPart), 'image part to the bridge');
  const localPart = { t: 'clipimg', id: 3, i: 0, n: 1, type: 'image/gif', d: 'R0lGODlh' };
  h.bridge.send(JSON.stringify({ kind: 'clip', data: '{"t":"clipcaps","images":true}' }));
  h.bridge.send(JSON.stringify({ kind: 'clip', data: JSON.stringify(localPart) }));
  await waitFor(async () => (await h.hostMsgs('clipboard')).some((m) => m.t === 'clipimg'), 'image part to the host');
  assert.deepEqual(
    (await h.hostMsgs('clipboard')).filter((m) => m.t === 'clipcaps' || m.t === 'clipimg'),
    [{ t: 'clipcaps', images: true }, localPart]
  );

  // The channel closing fails what waits and disables the button.
  await h.viewer.click('#fp-refresh');
  await nextReq('ls', 3);
  await h.host.evaluate(() => H.channels.files.close());
  await waitFor(() => h.viewer.locator('#files-btn').isDisabled(), 'button disabled');
  assert.equal(await h.visible('#file-panel'), false);
  await h.close();
}

// What went wrong in the file panel once: icons that need an emoji font, a flush that stopped
// after a slow write, a send on a channel that had just gone, and clipboard copies that wrote
// whatever the host declared, even after a newer copy replaced them.
async function filePanelFaults() {
  const h = new Harness(browser, hello());
  await h.start();
  await waitFor(() => h.visible('#auth'), 'auth dialog', 40000);
  await h.toPage('auth', { t: 'ok', control: true, token: VECTOR.token });
  await h.toPage('input', { t: 'ready', os: 'linux' });
  await waitFor(() => h.host.evaluate(() => H.open('files')), 'files channel');
  await h.toPage('files', { t: 'ready' });
  await waitFor(async () => !(await h.viewer.locator('#files-btn').isDisabled()), 'files ready');
  const sent = async (pred) => (await h.hostMsgs('files')).some(pred);

  await h.viewer.click('#files-btn');
  let req = await h.filesReq('home', 1);
  await h.toPage('files', { t: 'home', id: req.id, sep: '/', places: [], home: '/home/u' });
  req = await h.filesReq('ls', 1);
  await h.toPage('files', { t: 'ls', id: req.id, path: '/home/u', entries: [{ n: 'Docs', d: true }, { n: 'a.bin', s: 30 }] });
  await waitFor(async () => (await h.viewer.locator('.fp-entry').count()) === 2, 'listing');
  assert.equal(await h.viewer.locator('.fp-icon svg').count(), 2);
  assert.deepEqual(await h.viewer.locator('.fp-icon').allInnerTexts(), ['', '']);

  // Data that arrives while a slow write runs, and data after it, is still written.
  h.saveDelays.data = [1500];
  await h.viewer.click('.fp-entry >> nth=1 >> .fp-dl');
  req = await h.filesReq('get', 1);
  await h.toPage('files', { t: 'meta', id: req.id, name: 'a.bin', size: 30 });
  await waitFor(() => h.savesOf('begin').length === 1, 'begin');
  await h.host.evaluate((id) => H.sendFrame('files', id, 10, 65), req.id);
  await waitFor(() => h.savesOf('data').length === 1, 'first write');
  await h.host.evaluate((id) => H.sendFrame('files', id, 10, 66), req.id);
  await waitFor(() => h.savesOf('data').length === 2, 'second write');
  await new Promise((r) => setTimeout(r, 300));
  await h.host.evaluate((id) => H.sendFrame('files', id, 10, 67), req.id);
  await waitFor(() => h.savesOf('data').reduce((a, c) => a + c.bytes, 0) === 30, 'all data written', 5000);
  await h.toPage('files', { t: 'end', id: req.id });
  await waitFor(() => h.savesOf('end').length === 1, 'end');

  // The channel is gone by the time a put is sent: its row says so instead of waiting.
  await h.viewer.evaluate(() => {
    const d = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, 'readyState');
    Object.defineProperty(RTCDataChannel.prototype, 'readyState', {
      configurable: true,
      get() {
        return this.label === 'files' && window.filesGone ? 'closing' : d.get.call(this);
      },
    });
    window.filesGone = true;
  });
  await h.viewer.setInputFiles('#fp-input', { name: 'up.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(10, 7) });
  await waitFor(async () => (await h.text('.tr-row >> nth=0 >> .tr-status')) === 'File transfer is not connected', 'failed put row');
  await h.viewer.evaluate(() => (window.filesGone = false));

  // Clipboard copies from the host: at most 4 GiB, announced or declared.
  await h.toPage('clipboard', '{"t":"ready","files":true}');
  const gets = async () => (await h.hostMsgs('files')).filter((m) => m.t === 'get').length;
  const getsBefore = await gets();
  await h.toPage('clipboard', JSON.stringify({ t: 'clipfiles', id: 5, files: [{ path: '/home/u/big', name: 'big', size: 5 * 2 ** 30 }] }));
  await waitFor(async () => (await h.text('#toasts')).includes('larger than 4 GB'), 'too large toast');
  assert.equal(await gets(), getsBefore);
  await h.toPage('clipboard', JSON.stringify({ t: 'clipfiles', id: 6, files: [{ path: '/home/u/liar', name: 'liar', size: 3 }] }));
  req = await h.filesReq('get', getsBefore + 1);
  await h.toPage('files', { t: 'meta', id: req.id, name: 'liar', size: 5 * 2 ** 30 });
  await waitFor(() => sent((m) => m.t === 'cancel' && m.id === req.id), 'cancel of the oversized copy');
  assert.equal(h.savesOf('begin').length, 1);

  // A copy replaced by a newer one stops between chunks and gives up its file.
  await h.toPage('clipboard', JSON.stringify({ t: 'clipfiles', id: 7, files: [{ path: '/home/u/old', name: 'old', size: 100 }] }));
  const old = await h.filesReq('get', getsBefore + 2);
  await h.toPage('files', { t: 'meta', id: old.id, name: 'old', size: 100 });
  await waitFor(() => h.savesOf('begin').length === 2, 'old begin');
  const oldSave = 'sv' + (h.saves.indexOf(h.savesOf('begin')[1]) + 1);
  await h.host.evaluate((id) => H.sendFrame('files', id, 10, 65), old.id);
  await h.toPage('clipboard', JSON.stringify({ t: 'clipfiles', id: 8, files: [{ path: '/home/u/new', name: 'new', size: 3 }] }));
  const fresh = await h.filesReq('get', getsBefore + 3);
  await h.host.evaluate((id) => H.sendFrame('files', id, 10, 66), old.id);
  await waitFor(() => sent((m) => m.t === 'cancel' && m.id === old.id), 'cancel of the replaced copy');
  await waitFor(() => h.savesOf('abort').some((c) => c.query.id === oldSave), 'abort of the replaced file');
  await h.toPage('files', { t: 'meta', id: fresh.id, name: 'new', size: 3 });
  await waitFor(() => h.savesOf('begin').length === 3, 'new begin');
  await h.host.evaluate((id) => H.sendFrame('files', id, 3, 67), fresh.id);
  await h.toPage('files', { t: 'end', id: fresh.id });
  await waitFor(() => h.savesOf('clipset').length === 1, 'clipset of the new copy');
  assert.equal(h.savesOf('data').filter((c) => c.query.id === oldSave).reduce((a, c) => a + c.bytes, 0) <= 10, true);
  await h.close();
}

// What the touch cases (viewer_touch.js) need of this file.
function touchEnv() {
  return { Harness, InputSink, browser, hello, token: VECTOR.token };
}

(async () => {
  browser = await launch(['--allow-loopback-in-peer-connection']);
  let failed = 1;
  let turn = null;
  try {
    if (process.env.UI_CASE !== 'known answer') turn = await startTurn();
    failed = await run([
      ['known answer', knownAnswer],
      ['password dialog and resume', passwordDialogAndResume],
      ['path lost and back', pathLostAndBack],
      ['network change', networkChange],
      ['approval and refusals', approvalAndRefusals],
      ['host key refusals', hostKeyRefusals],
      ['changed host key', changedHostKey],
      ['host speaks as the bridge', hostSpeaksAsTheBridge],
      ['unsafe parameters and bridge loss', unsafeParametersAndBridgeLoss],
      ['input and session', inputAndSession],
      ['keys released', keysReleased],
      ['file panel', filePanel],
      ['sound', sound],
      ['file panel faults', filePanelFaults],
      ['touch gestures', () => touch.touchGestures(touchEnv())],
      ['small screens', () => touch.smallScreens(touchEnv())],
    ]);
  } finally {
    await browser.close();
    if (turn) turn.kill();
  }
  process.exit(failed ? 1 : 0);
})();
