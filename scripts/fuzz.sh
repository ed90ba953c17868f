#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# in build/fuzz) and runs each for the given seconds (default 60), starting from its seed
# corpus, N targets at a time (default 1). Prints one line per target (executions per second,
# coverage gained), the load average seen during the runs, and "N passed, M failed". A crash,
# leak, timeout or out-of-memory fails the target; its reproducer is left in fuzz/crashes/.
# Inputs the fuzzer finds interesting are kept in build/fuzz/found/<target>, so a later run
# continues from them.
#   scripts/fuzz.sh [-j N] [-n] [seconds per target] [target ...]  (FUZZ_JOBS=N does the same as -j)
# -n runs the targets as last built, without building: for when another user of build/fuzz
# holds the build lock for a long build and the sources of these targets have not changed.
# Everything runs at the lowest priority: the machine is shared with builds and benchmarks.
# -max_total_time is wall time, so a busy machine lowers the executions, not the time run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${FUZZ_JOBS:-1}
build=1
while getopts 'j:n' opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    n) build=0 ;;
    *) echo "usage: $0 [-j N] [-n] [seconds per target] [target ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: -j wants a positive number" >&2; exit 2; }
secs=${1:-60}
shift || true
renice -n 19 $$ >/dev/null
"$root/scripts/install-deps.sh" || exit 1
export CCACHE_BASEDIR=$root
dir=$root/build/fuzz
# Other users of build/fuzz build their own targets there: one build at a time.
lock=/tmp/corvane-fuzz-build.lock

((build == 0)) || flock "$lock" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="-O1 -g" \
  -DCMAKE_CXX_FLAGS="-O1 -g" -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF >/dev/null || exit 1

if (($#)); then
  targets=("$@")
else
  targets=()
  for f in "$root"/fuzz/*_fuzz.cc; do
    n=$(basename "$f" _fuzz.cc)
    grep -q "corvane_fuzz($n " "$root/fuzz/CMakeLists.txt" && targets+=("$n")
  done
fi
mkdir -p "$root/fuzz/crashes" "$dir/logs"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Builds one target and fuzzes it; the summary line goes to logs/<target>.result, its first
# word "ok" or "FAILED".
fuzz_one() {
  local t=$1 found=$dir/found/$1 log=$dir/logs/$1.log res=$dir/logs/$1.result
  mkdir -p "$found"
  if ((build)) && ! flock "$lock" cmake --build "$dir" -j "$(nproc)" --target "${t}_fuzz" >"$log" 2>&1; then
    printf '%-10s FAILED (does not build), see %s\n' "$t" "$log" >"$res"
    return
  fi
  # The timeout is wall time, and a process at the lowest priority on a loaded machine can
  # wait seconds for a core: 10 s failed inputs that run in milliseconds. A hang still shows.
  local args=(-max_total_time="$secs" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$root/fuzz/crashes/$t-")
  [ -f "$root/fuzz/$t.dict" ] && args+=(-dict="$root/fuzz/$t.dict")
  # Run from a scratch directory: some targets write files next to where they run.
  local work rc
  work=$(mktemp -d)
  (cd "$work" && "$dir/fuzz/${t}_fuzz" "${args[@]}" "$found" "$root/fuzz/corpus/$t") >"$log" 2>&1
  rc=$?
  rm -rf "$work"
  local start end execs speed status
  start=$(grep -m1 -o 'INITED cov: [0-9]*' "$log" | grep -o '[0-9]*$')
  end=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
  if [ "$rc" -eq 0 ]; then
    status=ok
  else
    status="FAILED ($(grep -m1 -oE 'ERROR: [A-Za-z]+: [^ ]+( [^ ]+)?|ALARM: [^ ]+|out-of-memory|deadly signal' "$log" || echo "exit $rc")), see $log"
  fi
  printf '%-10s %8s exec/s %10s runs  coverage %s -> %s (+%s)  corpus %s  %s\n' "$t" \
    "${speed:-?}" "${execs:-?}" "${start:-?}" "${end:-?}" "$(( ${end:-0} - ${start:-0} ))" \
    "$(find "$found" -type f | wc -l)" "$status" >"$res"
}

# The one-minute load average, sampled every 10 s while targets run.
loadlog=$dir/logs/load-$$.txt
: >"$loadlog"
(while :; do cut -d' ' -f1 /proc/loadavg >>"$loadlog"; sleep 10; done) &
sampler=$!

for t in "${targets[@]}"; do
  rm -f "$dir/logs/$t.result"
  while (($(jobs -rp | grep -vc "^$sampler\$") >= jobs)); do sleep 1; done
  fuzz_one "$t" &
done
while (($(jobs -rp | grep -vc "^$sampler\$") > 0)); do sleep 1; done
kill "$sampler" 2>/dev/null
wait "$sampler" 2>/dev/null

passed=0
failed=0
for t in "${targets[@]}"; do
  res=$dir/logs/$t.result
  [ -f "$res" ] || printf '%-10s FAILED (no result)\n' "$t" >"$res"
  cat "$res"
  if [ "$(awk '{print $NF == "ok" ? "ok" : "x"}' "$res")" = ok ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
sort -n "$loadlog" | awk 'NR == 1 {lo = $1} {hi = $1; s += $1} END {
  if (NR) printf "load average (1 min) during the runs: %s to %s, mean %.1f\n", lo, hi, s / NR }'
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
