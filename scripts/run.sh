#!/usr/bin/env bash
# Installs what is missing, builds, and starts Corvane (with a local signaling server when
# one is built). On a machine with no display, starts Xvfb first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/run" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/run" -j "$(nproc)"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  echo "run: no display found; starting Xvfb on :77 (view it with a VNC server or take screenshots)"
  Xvfb :77 -screen 0 1920x1080x24 -nolisten tcp >/tmp/corvane-xvfb-run.log 2>&1 &
  pids+=($!)
  export DISPLAY=:77
  sleep 1
fi
if [ -x "$root/build/run/src/server/corvane-signal" ]; then
  if ! (exec 3<>/dev/tcp/127.0.0.1/21116) 2>/dev/null; then
    echo "run: starting a local signaling server on 127.0.0.1:21116"
    "$root/build/run/src/server/corvane-signal" --listen 127.0.0.1:21116 &
    pids+=($!)
  fi
fi
"$root/build/run/src/app/corvane"
