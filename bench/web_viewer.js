// The browser side of web_bench: the web viewer as a person uses it, from a fresh browser
// profile each run (a new context: no device key, no cache, no remembered hosts). JSON lines:
//   to us    {type:"run", run, url, id, code}   open url, wait until the page has signed in,
//            type the host's ID, connect, type the code, until the first decoded frame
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

async function run(browser, m) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    page.on('pageerror', (e) => process.stderr.write('viewer error: ' + e + '\n'));
    await page.addInitScript(COLLECT_PCS);
    const steps = {};
    const t0 = Date.now();
    const mark = (k) => (steps[k] = Date.now() - t0);
    await page.goto(m.url);
    mark('loaded');
    await page.waitForSelector('#ws-connect:not([disabled])', { timeout: 30000 });
    mark('signedIn');
    await page.fill('#ws-target', m.id);
    await page.click('#ws-connect');
    await page.waitForSelector('#auth-pw', { state: 'visible', timeout: 30000 });
    mark('dialog');
    await page.fill('#auth-pw', m.code);
    await page.press('#auth-pw', 'Enter');
    mark('codeSent');
    // The host's "ok": the dialog goes away.
    await page.waitForSelector('#auth', { state: 'hidden', timeout: 30000 });
    mark('granted');
    await page.waitForFunction(
      async () => {
        for (const pc of window.__pcs) {
          let n = 0;
          (await pc.getStats()).forEach((r) => {
            if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded || 0;
          });
          if (n > 0) return true;
        }
        return false;
      },
      null,
      { timeout: 30000, polling: 5 }
    );
    mark('frame');
    return { ms: steps.frame, steps };
  } finally {
    await context.close().catch(() => {});
  }
}

(async () => {
  const browser = await launch();
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('close', async () => {
    await browser.close().catch(() => {});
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
      out(Object.assign({ type: 'result', run: m.run }, await run(browser, m)));
    } catch (e) {
      out({ type: 'error', run: m.run, message: String((e && e.stack) || e) });
    }
  });
  out({ type: 'ready' });
})().catch((e) => {
  out({ type: 'error', message: String((e && e.stack) || e) });
  process.exit(1);
});
