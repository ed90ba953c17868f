// The browser side of web_bench: the web viewer as a person uses it, from a fresh browser
// profile each run (a new context: no device key, no cache, no remembered hosts). JSON lines:
//   to us    {type:"run", run, url, id, code, browser}   open url, wait until the page has
//            signed in, type the host's ID, connect, type the code, until the first decoded
//            frame; browser "chromium" (playwright-core) or "firefox" (Debian's Firefox ESR
//            over WebDriver BiDi, puppeteer-core)
//   from us  {type:"ready"}, {type:"result", run, ms, steps}, {type:"error", run, message}
// ms runs from just before the address is opened to the first inbound-rtp report with
// framesDecoded > 0 (polled every 5 ms); steps are the times (ms from the same start) of:
// page loaded, signed in, the password dialog (host's hello), code typed, access granted,
// first frame.
'use strict';
const readline = require('node:readline');
const { launch } = require('./bench_browser');

const out = (o) => {
  try {
    process.stdout.write(JSON.stringify(o) + '\n');
  } catch (e) {
    // the benchmark is gone
  }
};
process.stdout.on('error', () => process.exit(3));

const COLLECT_PCS = () => {
  const Orig = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = function (...a) {
    const pc = new Orig(...a);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Orig.prototype;
  Object.setPrototypeOf(window.RTCPeerConnection, Orig);
};

const FRAME = async () => {
  for (const pc of window.__pcs) {
    let n = 0;
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded || 0;
    });
    if (n > 0) return true;
  }
  return false;
};

// The steps of one visit; `ui` hides what differs between the two drivers.
async function visit(ui, m) {
  const steps = {};
  const t0 = Date.now();
  const mark = (k) => (steps[k] = Date.now() - t0);
  await ui.goto(m.url);
  mark('loaded');
  await ui.waitEnabled('#ws-connect');
  mark('signedIn');
  await ui.type('#ws-target', m.id);
  await ui.click('#ws-connect');
  await ui.waitVisible('#auth-pw');
  mark('dialog');
  await ui.type('#auth-pw', m.code);
  await ui.enter('#auth-pw');
  mark('codeSent');
  // The host's "ok": the dialog goes away.
  await ui.waitHidden('#auth');
  mark('granted');
  await ui.waitFrame();
  mark('frame');
  return { ms: steps.frame, steps };
}

async function runChromium(browser, m) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    page.on('pageerror', (e) => process.stderr.write('viewer error: ' + e + '\n'));
    await page.addInitScript(COLLECT_PCS);
    return await visit(
      {
        goto: (u) => page.goto(u),
        waitEnabled: (sel) => page.waitForSelector(sel + ':not([disabled])', { timeout: 30000 }),
        waitVisible: (sel) => page.waitForSelector(sel, { state: 'visible', timeout: 30000 }),
        waitHidden: (sel) => page.waitForSelector(sel, { state: 'hidden', timeout: 30000 }),
        type: (sel, t) => page.fill(sel, t),
        click: (sel) => page.click(sel),
        enter: (sel) => page.press(sel, 'Enter'),
        waitFrame: () => page.waitForFunction(FRAME, null, { timeout: 30000, polling: 5 }),
      },
      m
    );
  } finally {
    await context.close().catch(() => {});
  }
}

let firefox = null;
async function runFirefox(m) {
  if (!firefox) {
    const puppeteer = require('puppeteer-core');
    firefox = await puppeteer.launch({
      browser: 'firefox',
      executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr',
      headless: true,
      extraPrefsFirefox: {
        // Loopback candidates: the benchmark's namespace has nothing else.
        'media.peerconnection.ice.loopback': true,
        'media.peerconnection.ice.obfuscate_host_addresses': false,
        'media.autoplay.default': 0,
      },
    });
  }
  // A user context of its own: nothing stored from the runs before.
  const context = await firefox.createBrowserContext();
  try {
    const page = await context.newPage();
    page.on('pageerror', (e) => process.stderr.write('viewer error: ' + e + '\n'));
    await page.evaluateOnNewDocument(COLLECT_PCS);
    return await visit(
      {
        goto: (u) => page.goto(u),
        waitEnabled: (sel) => page.waitForSelector(sel + ':not([disabled])', { timeout: 30000 }),
        waitVisible: (sel) => page.waitForSelector(sel, { visible: true, timeout: 30000 }),
        waitHidden: (sel) => page.waitForSelector(sel, { hidden: true, timeout: 30000 }),
        type: (sel, t) => page.type(sel, t),
        click: (sel) => page.click(sel),
        enter: () => page.keyboard.press('Enter'),
        waitFrame: () =>
          page.waitForFunction(FRAME, { timeout: 30000, polling: 5 }).catch(async (e) => {
            const d = await page.evaluate(async () => {
              const o = { pcs: (window.__pcs || []).length, stats: [] };
              for (const pc of window.__pcs || []) (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp') o.stats.push(r); });
              return JSON.stringify(o);
            });
            process.stderr.write('diag: ' + d + '\n');
            throw e;
          }),
      },
      m
    );
  } finally {
    await context.close().catch(() => {});
  }
}

(async () => {
  const browser = await launch();
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('close', async () => {
    await browser.close().catch(() => {});
    if (firefox) await firefox.close().catch(() => {});
    process.exit(0);
  });
  rl.on('line', async (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch (e) {
      return;
    }
    if (m.type !== 'run') return;
    try {
      const r = m.browser === 'firefox' ? await runFirefox(m) : await runChromium(browser, m);
      out(Object.assign({ type: 'result', run: m.run }, r));
    } catch (e) {
      out({ type: 'error', run: m.run, message: String((e && e.stack) || e) });
    }
  });
  out({ type: 'ready' });
})().catch((e) => {
  out({ type: 'error', message: String((e && e.stack) || e) });
  process.exit(1);
});
