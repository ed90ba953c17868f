// What the benchmark's Node scripts share: headless Chromium started the way this machine
// needs it, and a page served from an intercepted https address (Web Crypto needs a secure
// context) that logs to standard error.
'use strict';
const { chromium } = require('playwright-core');

exports.launch = (extraArgs = []) => chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding', ...extraArgs,
  ],
});

// Opens `html` at https://<host>/; page messages go to standard error prefixed with `label`,
// and the page's calls of window[<expose name>](o) reach `expose`'s functions.
exports.openPage = async (browser, { host, html, label, expose = {}, viewport }) => {
  const page = await browser.newPage(viewport ? { viewport } : {});
  page.on('console', (m) => process.stderr.write(label + ': ' + m.text() + '\n'));
  page.on('pageerror', (e) => process.stderr.write(label + ' error: ' + e + '\n'));
  for (const [name, fn] of Object.entries(expose)) await page.exposeFunction(name, fn);
  const url = 'https://' + host + '/';
  await page.route(url, (r) => r.fulfill({ contentType: 'text/html', body: html }));
  await page.goto(url);
  return page;
};
