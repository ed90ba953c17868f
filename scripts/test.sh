#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first a normal build, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Any failure fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
jobs=$(nproc)

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { disp=":$n"; break; }
  done
  echo "test: no display; starting Xvfb on $disp"
  # -noreset: otherwise the server resets whenever its last client leaves (between test
  # processes) and refuses new connections meanwhile.
  Xvfb "$disp" -screen 0 1920x1080x24 -nolisten tcp -noreset +extension XTEST +extension RANDR \
    +extension DAMAGE +extension XFIXES +extension XInputExtension >/tmp/corvane-xvfb.log 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$disp
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${disp#:}" ] && break; sleep 0.1; done
fi

build() {  # build <dir> <extra cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build "$root/build/test" -DCMAKE_BUILD_TYPE=Debug
build "$root/build/asan" -DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# LeakSanitizer does not work under ptrace-restricted sandboxes; keep it on when it can run.
# A test that fails is run up to twice more before the run fails: on a shared two-core machine
# a timing-sensitive test can lose a race with the machine itself, and the browser tests run
# beside one another. Every failure's output stays in the log (--output-on-failure), so a
# flaky test is still seen and mended.
retry=(--repeat until-pass:3)
status=0
echo "== sanitizer build =="
(cd "$root/build/asan" && ctest --output-on-failure "${retry[@]}" -j "$jobs" -LE nosan) || status=1
echo "== normal build =="
(cd "$root/build/test" && ctest --output-on-failure "${retry[@]}" -j "$jobs") || status=1
# The packages installed and used on a freshly booted Debian 12 (minutes; only when asked).
if [ "${CORVANE_VM_TEST:-0}" = 1 ]; then
  echo "== packages on a fresh Debian 12 (scripts/vm-test.sh) =="
  "$root/scripts/vm-test.sh" "$root/build/test" || status=1
fi
exit $status
