#!/usr/bin/env bash
# Makes the screenshots in docs/images: the control panel and its settings in the light and
# the dark theme (taken by the page tests against their stand-in application), and the
# being-viewed bar on a light and on a dark desktop (the bar itself has one look), shown by
# tests/app/bar_shot on an Xvfb of this script's own and grabbed with GStreamer's ximagesrc.
# Usage: scripts/docs-screenshots.sh [build dir]   (default build/test, configured already)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
out=$root/docs/images
work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake --build "$build" --target bar_shot -j4 >/dev/null

# The panel: the page tests write their screenshots to UI_ARTIFACTS.
for c in "renders" "dark theme and narrow layout" "session history"; do
  UI_CASE="$c" UI_ARTIFACTS="$work" node "$root/tests/ui/panel_test.js" >/dev/null
done
cp "$work/panel-light.png" "$out/panel-light.png"
cp "$work/panel-dark.png" "$out/panel-dark.png"
cp "$work/panel-access-light.png" "$out/settings-access-light.png"
cp "$work/panel-access-dark.png" "$out/settings-access-dark.png"
cp "$work/panel-history-light.png" "$out/session-history-light.png"
cp "$work/panel-history-dark.png" "$out/session-history-dark.png"

# The bar, on a display of its own.
for n in $(seq 150 199); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=":$n"; break; }
done
Xvfb "$disp" -screen 0 1280x200x24 -nolisten tcp -noreset +extension RANDR >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${disp#:}" ] && break; sleep 0.1; done
for theme in light:#e8eaed dark:#202124; do
  name=${theme%%:*}
  colour=${theme#*:}
  coproc SHOT { DISPLAY=$disp exec "$build/tests/app/bar_shot" "$colour"; }
  read -r x y w h <&"${SHOT[0]}"
  DISPLAY=$disp gst-launch-1.0 -q ximagesrc display-name="$disp" use-damage=false \
    startx="$x" starty="$y" endx=$((x + w - 1)) endy=$((y + h - 1)) num-buffers=1 \
    ! videoconvert ! pngenc ! filesink location="$out/viewed-bar-$name.png"
  exec {SHOT[1]}>&-
  wait "$SHOT_PID" || true
done
ls -l "$out"
