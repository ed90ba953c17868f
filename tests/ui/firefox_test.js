// The web viewer in Debian's Firefox ESR, driven over WebDriver BiDi (puppeteer-core with the
// installed binary): a fresh profile signs in to a real corvane-signal over TLS, connects by
// ID to a real Corvane host with its one-time code, decodes its picture as VP8 (this Firefox
// has no H.264 without a plug-in from the internet), and a click lands on the host's X server.
// Runs in a network namespace of its own, laid out as for web_test.js.
// Arguments: corvane, corvane-signal, xprobe.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT, artifactDir, waitFor } = require('./fixture');
const { killAll, setScratch, startWebHost } = require('./hosts');

const [CORVANE, SIGNAL, XPROBE] = process.argv.slice(2);
const FIREFOX = '/usr/bin/firefox-esr';
const HOST_SCREEN = [1024, 640];
const LONG = 60000;

const T0 = Date.now();
function log(msg) {
  console.log(((Date.now() - T0) / 1000).toFixed(1).padStart(6) + 's ' + msg);
}

// The page's own text of an element.
const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim()).catch(() => '');
const visible = (page, sel) =>
  page.$eval(sel, (e) => !e.closest('[hidden]') && e.getClientRects().length > 0).catch(() => false);

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-firefox-'));
  setScratch(tmp);
  const playwright = path.join(ROOT, 'node_modules', 'playwright-core');
  const puppeteerDir = path.join(ROOT, 'node_modules', 'puppeteer-core');
  for (const f of [playwright, puppeteerDir, '/usr/bin/chromium', FIREFOX, CORVANE, SIGNAL, XPROBE]) {
    if (!f || !fs.existsSync(f)) {
      console.log('skipped: missing ' + f);
      return 77;
    }
  }
  const { chromium } = require(playwright);
  const puppeteer = require(puppeteerDir);
  let browser = null;
  try {
    const { host, probe, hostID, otp, origin } = await startWebHost({
      corvane: CORVANE, signal: SIGNAL, xprobe: XPROBE, chromium, addr: '192.0.2.1', port: 8443, screen: HOST_SCREEN, long: LONG });
    log('host ' + hostID);

    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: FIREFOX,
      headless: true,
      acceptInsecureCerts: true,
      userDataDir: path.join(tmp, 'firefox-profile'),
      extraPrefsFirefox: {
        // Plain address candidates: nothing in the namespace answers mDNS names.
        'media.peerconnection.ice.obfuscate_host_addresses': false,
        'media.autoplay.default': 0,
        'media.autoplay.blocking_policy': 0,
      },
    });
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e && e.message)));
    if (process.env.UI_DEBUG) page.on('console', (m) => log('page: ' + m.text()));
    await page.evaluateOnNewDocument(() => {
      const Base = window.RTCPeerConnection;
      window.__pcs = [];
      window.RTCPeerConnection = class extends Base {
        constructor(...args) {
          super(...args);
          window.__pcs.push(this);
        }
      };
    });

    await page.goto(origin + '/');
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    // What this Firefox can decode: the reason the host must offer more than H.264.
    const codecs = await page.evaluate(() => RTCRtpReceiver.getCapabilities('video').codecs.map((c) => c.mimeType));
    log('codecs ' + [...new Set(codecs)].join(' '));
    const myID = await waitFor(async () => {
      const t = await text(page, '#ws-self');
      return /^\d{3} \d{3} \d{3}$/.test(t) ? t : null;
    }, 'browser ID', LONG);
    assert.notEqual(myID, hostID);
    log('signed in as ' + myID);

    await page.type('#ws-target', hostID);
    await page.click('#ws-connect');
    // A host that cannot send a codec this browser decodes ends the session at the offer.
    await waitFor(async () => {
      if (await visible(page, '#auth-pw')) return true;
      if (await visible(page, '#overlay-back')) throw new Error('the host ended the session: ' + (await text(page, '#overlay-text')));
      return false;
    }, 'password dialog', LONG);
    assert.equal(await text(page, '#auth-peer'), hostID);
    await page.type('#auth-pw', await otp());
    await page.keyboard.press('Enter');
    const video = await waitFor(
      () =>
        page.evaluate(async () => {
          const pc = window.__pcs.at(-1);
          if (!pc) return null;
          const stats = await pc.getStats();
          let v = null;
          stats.forEach((r) => {
            if (r.type === 'inbound-rtp' && r.kind === 'video' && r.framesDecoded > 0) v = r;
          });
          if (!v) return null;
          const codec = v.codecId && stats.get(v.codecId);
          const el = document.getElementById('video');
          return el.videoWidth > 0 ? { codec: codec ? codec.mimeType : '', w: el.videoWidth, h: el.videoHeight, decoded: v.framesDecoded } : null;
        }),
      'decoded picture',
      LONG
    );
    assert.equal(video.codec.toLowerCase(), 'video/vp8');
    assert.deepEqual([video.w, video.h], HOST_SCREEN);
    log('picture ' + video.w + 'x' + video.h + ' as ' + video.codec);
    await page.screenshot({ path: path.join(artifactDir(), 'firefox-session.png') });

    await waitFor(() => page.evaluate(() => document.body.classList.contains('controlling')), 'control', LONG);
    const rect = await page.evaluate(() => {
      const el = document.getElementById('video');
      const r = el.getBoundingClientRect();
      const s = Math.min(r.width / el.videoWidth, r.height / el.videoHeight, 1);
      return { x: r.left + (r.width - el.videoWidth * s) / 2, y: r.top + (r.height - el.videoHeight * s) / 2, s };
    });
    const at = [HOST_SCREEN[0] / 4, HOST_SCREEN[1] / 4];
    await page.mouse.click(rect.x + at[0] * rect.s, rect.y + at[1] * rect.s);
    const press = await waitFor(() => probe.events('press ')[0], 'click on the host screen', LONG);
    const [, button, px, py] = press.split(' ').map(Number);
    assert.equal(button, 1);
    assert.ok(Math.abs(px - at[0]) <= 2 && Math.abs(py - at[1]) <= 2, 'click landed at ' + press);
    log('click arrived: ' + press);
    assert.deepEqual(errors, []);
    await host.quit();
    return 0;
  } finally {
    if (browser) await browser.close().catch(() => {});
    killAll();
  }
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.log('FAIL ' + (e && e.stack ? e.stack : e));
    killAll();
    process.exit(1);
  }
);
