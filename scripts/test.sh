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
# beside one another. A test that passed only on a rerun still has a race to mend: the run ends
# with a list of them, each with its first failure.
retry=(--repeat until-pass:3)
status=0

# ctest_in <build dir> <ctest args...>: runs ctest there, keeping its console output beside
# LastTest.log for the list below.
ctest_in() {
  local dir=$1; shift
  mkdir -p "$dir/Testing"
  (cd "$dir" && ctest --output-on-failure "${retry[@]}" "$@" 2>&1 | tee "$dir/Testing/console.log")
}

# reruns <build label> <build dir>: a line for every test that failed and then passed on a
# rerun: its name, how it ended (from the console) and its first failure line (from the
# failed attempt's output in LastTest.log).
reruns() {
  local label=$1 dir=$2
  local log="$dir/Testing/Temporary/LastTest.log" console="$dir/Testing/console.log"
  [ -f "$log" ] || return 0
  awk -v label="$label" '
    FNR == 1 { file++ }
    file == 1 {
      # "  1/9 Test  #3: name ......***Failed    1.00 sec" (attempts are numbered alike)
      if (match($0, /Test +#[0-9]+: /) && index($0, "***")) {
        rest = substr($0, RSTART + RLENGTH)
        name = rest; sub(/ \.+.*$/, "", name); sub(/ +\*\*\*.*$/, "", name)
        how = substr(rest, index(rest, "***") + 3); sub(/ .*$/, "", how)
        if (!(name in ended)) ended[name] = how
      }
      next
    }
    /^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, "Testing: ") + 9); out = 0; first = ""; last = ""; next }
    /^Output:$/ { out = 1; getline; next }
    out && /^<end of output>$/ { out = 0; next }
    out {
      if (first == "" && $0 ~ /Failure|FAILED|[Ee]rror|Assertion|not ok|Sanitizer|terminate|Aborted|Timeout/) first = $0
      if ($0 ~ /[^ \t]/) last = $0
      next
    }
    /^Test Passed\./ { if ((name in failed) && !(name in listed)) { listed[name] = 1; order[++n] = name } next }
    /^Test (Failed|Not Run)/ {
      if (!(name in failed)) failed[name] = first != "" ? first : (last != "" ? last : "(no output)")
    }
    END {
      for (i = 1; i <= n; i++) {
        t = order[i]
        printf "  %s: %s (%s): %s\n", label, t, (t in ended) ? ended[t] : "Failed", failed[t]
      }
    }' "$console" "$log"
}

echo "== sanitizer build =="
ctest_in "$root/build/asan" -j "$jobs" -LE nosan || status=1
echo "== normal build =="
ctest_in "$root/build/test" -j "$jobs" || status=1
# The packages installed and used on a freshly booted Debian 12 (minutes; only when asked).
if [ "${CORVANE_VM_TEST:-0}" = 1 ]; then
  echo "== packages on a fresh Debian 12 (scripts/vm-test.sh) =="
  "$root/scripts/vm-test.sh" "$root/build/test" || status=1
fi

flaky=$(reruns sanitizer "$root/build/asan"; reruns normal "$root/build/test")
echo "== passed only on a rerun =="
if [ -n "$flaky" ]; then echo "$flaky"; else echo "  none"; fi
exit $status
