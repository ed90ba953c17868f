// How the page reaches its signaling session and what lies outside the browser. Two kinds:
// the application's bridge (bridge.js: a WebSocket to the Corvane process, which holds the
// signaling session, the clipboard and the save API) and the web viewer's own (web.js:
// signing in and signaling straight over the signaling server's WebSocket, with the browser's
// clipboard and downloads). The page speaks to both in the same words.
//
// A transport has:
//   start(page)   begins; page.receive(m) takes its messages, one object each:
//                   {kind:"init", session, peer, peerKey, hostKey, iceServers, relay, home, clipboard}
//                   {kind:"signal", data}   what the host sent (an answer or a candidate); the
//                                           host's payload only ever travels inside "data"
//                   {kind:"ended", reason}  {kind:"signaling", state:"lost"}  {kind:"clip", data}
//                 and page.closed(text) says the transport is gone for good.
//   send(m)       the page's messages: offer, candidate (sent on to the host as they are), bye,
//                 clip, clip-open, clip-forget, trust-key, stats.
//   save(op, o)   the save API (begin, data, end, abort, show, clipset, read): a Promise of a
//                 fetch Response.
//   pasteKey(ev, down)  optional: takes over the paste shortcut (returns true) where the local
//                 clipboard must be read before the key reaches the host.
//   filesToClipboard  whether files saved for the clipboard land on this computer's clipboard
//                 (else they are offered as downloads).

import { bridgeTransport } from './bridge.js';
import { webTransport } from './web.js';

export function pickTransport() {
  const m = document.querySelector('meta[name="corvane-transport"]');
  return m && m.content === 'web' ? webTransport() : bridgeTransport();
}
