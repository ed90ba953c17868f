// The transport of the application's own viewer window: one WebSocket to the Corvane process
// (its bridge), which holds the signaling session; the save API is the process's, under this
// page's path.

function bridgeURL() {
  const u = new URL('ws', window.location.href);
  u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';
  u.search = '';
  u.hash = '';
  return u.toString();
}

export function bridgeTransport() {
  let ws = null;
  return {
    filesToClipboard: true,
    start(page) {
      ws = new WebSocket(bridgeURL());
      ws.onmessage = (ev) => {
        let m;
        try {
          m = JSON.parse(ev.data);
        } catch (e) {
          return;
        }
        if (m && typeof m === 'object') page.receive(m);
      };
      ws.onclose = () => page.closed('Corvane on this computer stopped, which ended the session.');
    },
    send(msg) {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
    },
    async save(op, { query, json, body, method = 'POST' } = {}) {
      let url = 'save/' + op;
      if (query) url += '?' + new URLSearchParams(query).toString();
      const headers = { 'X-Corvane': '1' };
      let payload = body;
      if (json !== undefined) {
        headers['Content-Type'] = 'application/json';
        payload = JSON.stringify(json);
      }
      return fetch(url, { method, headers, body: method === 'GET' ? undefined : payload, credentials: 'same-origin' });
    },
  };
}
