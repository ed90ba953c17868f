// Runs a test page in headless Chromium for the end-to-end tests and connects it to the test
// through JSON lines: the page's window.toTest(obj) writes a line on stdout; a line on stdin
// goes to the page's window.fromTest(obj), except {type:"eval",id,js}, which evaluates js in
// the page (awaiting a promise) and answers {type:"reply",id,value} or {type:"reply",id,error}.
// With `main`, the driver runs main(page), prints {type:"result",state} and exits; without
// it, the driver runs until stdin closes. {type:"error",message} reports a failure.
'use strict';
const { chromium } = require('playwright-core');
const readline = require('readline');

const out = (o) => {
  try { process.stdout.write(JSON.stringify(o) + '\n'); } catch (e) { /* the test went away */ }
};
process.stdout.on('error', () => process.exit(3));

async function run({ page: html, main, timeoutMs }) {
  const limit = Number(process.env.E2E_TIMEOUT_MS || timeoutMs || 80000);
  let browser, page;
  const timer = setTimeout(async () => {
    let snap = null;
    try { snap = await page.evaluate(() => window.snapshot && window.snapshot()); } catch (e) { /* page gone */ }
    out({ type: 'error', message: 'timed out', state: snap });
    if (browser) await browser.close().catch(() => {});
    process.exit(2);
  }, limit);
  try {
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [
        '--no-sandbox', '--disable-gpu', '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
        '--no-first-run', '--disable-background-networking', '--disable-component-update',
        '--disable-sync',
      ],
    });
    page = await browser.newPage();
    page.on('console', (m) => process.stderr.write('page: ' + m.text() + '\n'));
    page.on('pageerror', (e) => process.stderr.write('page error: ' + e + '\n'));
    await page.exposeFunction('toTest', (o) => out(o));
    // Web Crypto needs a secure context: serve the page from an intercepted https address.
    await page.route('https://viewer.test/', (r) => r.fulfill({ contentType: 'text/html', body: html }));
    await page.goto('https://viewer.test/');
    const rl = readline.createInterface({ input: process.stdin });
    let stopped = false;
    const stop = async () => {
      if (stopped) return;
      stopped = true;
      clearTimeout(timer);
      rl.close();
      await browser.close().catch(() => {});
      process.exit(0);
    };
    rl.on('line', (line) => {
      let m;
      try { m = JSON.parse(line); } catch (e) { return; }
      if (m.type === 'eval') {
        page.evaluate(m.js).then(
            (v) => out({ type: 'reply', id: m.id, value: v === undefined ? null : v }),
            (e) => out({ type: 'reply', id: m.id, error: String((e && e.message) || e) }));
        return;
      }
      page.evaluate((msg) => window.fromTest(msg), m)
        .catch((e) => process.stderr.write('fromTest failed: ' + e + '\n'));
    });
    rl.on('close', stop);
    if (main) {
      const state = await main(page);
      out({ type: 'result', state });
      await stop();
    }
  } catch (e) {
    out({ type: 'error', message: String((e && e.stack) || e) });
    if (browser) await browser.close().catch(() => {});
    process.exit(1);
  }
}

module.exports = { run };
