#!/usr/bin/python3
# The viewer step of scripts/vm-test.sh, inside the VM: two copies of the installed app (the
# host's user and the viewer's) run with a Chromium that also opens a DevTools port, and this
# drives their own pages as a person would: the viewer's panel connects to the host's ID, the
# host's panel lets it view, and the viewer's page must show decoded video.
# (The viewer asks with the page's own "ask for access" button; the host's user answers in the
# panel's list of requests.)
#
#   vm-test-viewer.py HOST_DEVTOOLS_PORT VIEWER_DEVTOOLS_PORT SECONDS
#
# Prints "decoded N frames WxH" and exits 0, or says what it saw last and exits 1.
import base64
import json
import os
import socket
import struct
import sys
import time
import urllib.request


class Page:
    """The Chrome DevTools protocol on one page target, over a plain WebSocket."""

    def __init__(self, ws_url):
        hostport, path = ws_url[len("ws://"):].split("/", 1)
        host, port = hostport.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("no WebSocket: " + head.decode(errors="replace"))
        self.next_id = 0

    def _recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("DevTools connection closed")
        return data

    def _read(self, n):
        while len(self.buf) < n:
            self.buf += self._recv()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, obj):
        data = json.dumps(obj).encode()
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _message(self):
        msg = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            data = self._read(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            op = b0 & 0x0F
            if op == 8:
                raise EOFError("DevTools connection closed")
            if op in (9, 10):
                continue
            msg += data
            if b0 & 0x80:
                return json.loads(msg)

    def call(self, method, params=None):
        self.next_id += 1
        mine = self.next_id
        self._send({"id": mine, "method": method, "params": params or {}})
        while True:
            m = self._message()
            if m.get("id") == mine:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m["result"]

    def eval(self, expr):
        r = self.call("Runtime.evaluate",
                      {"expression": expr, "awaitPromise": True, "returnByValue": True})
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expr[:60]}: {r['exceptionDetails'].get('text')}")
        return r["result"].get("value")


def panel(port, deadline):
    """The app's page (on its loopback control server) of the browser at that DevTools port."""
    last = None
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
                for t in json.load(r):
                    if t.get("type") == "page" and t.get("url", "").startswith("http://127.0.0.1:"):
                        return Page(t["webSocketDebuggerUrl"]), t["url"]
                    last = t.get("url")
        except (OSError, ValueError) as e:
            last = str(e)
        time.sleep(2)
    raise RuntimeError(f"no page of the app's on DevTools port {port} (last: {last})")


class App:
    """The app's page in one browser; finds the page again when its connection drops (the
    page is replaced when it moves to another origin, and the browser is slow to settle under
    emulation)."""

    def __init__(self, port, deadline):
        self.port, self.deadline = port, deadline
        self.page, self.url = panel(port, deadline)

    def _again(self, what):
        for _ in range(5):
            try:
                return what(self.page)
            except (OSError, EOFError) as e:
                print(f"vm-test: DevTools port {self.port}: {e}; finding the page again", flush=True)
                time.sleep(2)
                self.page, self.url = panel(self.port, self.deadline)
        return what(self.page)

    def eval(self, expr):
        return self._again(lambda p: p.eval(expr))

    def call(self, method, params=None):
        return self._again(lambda p: p.call(method, params))


def api(page, method, path, body=None):
    opts = {"method": method}
    if body is not None:
        opts.update(headers={"Content-Type": "application/json"}, body=json.dumps(body))
    return page.eval(f"fetch({json.dumps(path)}, {json.dumps(opts)}).then(r => r.json())")


def main():
    host_port, viewer_port, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    deadline = time.time() + seconds
    host = App(host_port, deadline)
    viewer = App(viewer_port, deadline)
    origin = viewer.url.split("/", 3)
    origin = origin[0] + "//" + origin[2]
    host_id = ""
    while not host_id and time.time() < deadline:
        host_id = (api(host, "GET", "/api/state") or {}).get("id", "")
        if not host_id:
            time.sleep(2)
    if not host_id:
        raise RuntimeError("the host never got an ID from the server")
    print(f"vm-test: host ID {host_id}", flush=True)
    reply = {}
    while time.time() < deadline:
        reply = api(viewer, "POST", "/api/connect", {"target": host_id}) or {}
        if reply.get("url"):
            break
        print(f"vm-test: connect: {reply}", flush=True)
        time.sleep(3)
    if not reply.get("url"):
        raise RuntimeError(f"the viewer could not connect: {reply}")
    viewer.call("Page.navigate", {"url": origin + reply["url"]})
    seen, allowed = None, set()
    while time.time() < deadline:
        state = api(host, "GET", "/api/state") or {}
        if os.environ.get("VMTEST_DEBUG"):
            print(f"debug: requests={state.get('requests')} sessions={state.get('sessions')}", flush=True)
        for req in state.get("requests", []):
            if req["id"] not in allowed:
                api(host, "POST", f"/api/requests/{req['id']}", {"decision": "view"})
                allowed.add(req["id"])
                print(f"vm-test: the host's user lets {req.get('peer')} view", flush=True)
        try:
            # The viewer's person asks to be let in, once the page offers it.
            if viewer.eval("""(() => {
              const form = document.getElementById('auth');
              const b = document.getElementById('auth-request');
              const hint = document.getElementById('auth-hint');
              if (!form || form.hidden || !b || b.hidden || b.disabled) return false;
              if (hint && hint.textContent.startsWith('Asking')) return false;
              if (window.vmTestAsked && Date.now() - window.vmTestAsked < 10000) return false;
              window.vmTestAsked = Date.now();
              b.click();
              return true;
            })()"""):
                print("vm-test: the viewer asks the host's user for access", flush=True)
            seen = viewer.eval("""(() => {
              const v = document.querySelector('video');
              const q = v && v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
              return { frames: q ? q.totalVideoFrames : 0, w: v ? v.videoWidth : 0,
                       h: v ? v.videoHeight : 0,
                       text: (document.body ? document.body.innerText : '').slice(0, 160) };
            })()""")
        except (RuntimeError, EOFError) as e:  # the page is still loading
            seen = {"error": str(e)}
        if seen and seen.get("frames", 0) > 0 and seen.get("w", 0) > 0:
            print(f"decoded {seen['frames']} frames {seen['w']}x{seen['h']}", flush=True)
            return 0
        time.sleep(2)
    print(f"no decoded frame; the viewer's page last showed: {seen}", flush=True)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # reported as the check's failure
        print(f"vm-test-viewer: {e}", flush=True)
        sys.exit(1)
