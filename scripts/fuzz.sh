#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# in build/fuzz) and runs each in turn for the given seconds (default 60), starting from its
# seed corpus. Prints one line per target (executions per second, coverage gained) and
# "N passed, M failed". A crash, leak, timeout or out-of-memory fails the target; its
# reproducer is left in fuzz/crashes/. Inputs the fuzzer finds interesting are kept in
# build/fuzz/found/<target>, so a later run continues from them.
#   scripts/fuzz.sh [seconds per target] [target ...]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
secs=${1:-60}
shift || true
"$root/scripts/install-deps.sh" || exit 1
export CCACHE_BASEDIR=$root
dir=$root/build/fuzz

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS="-O1 -g" -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF >/dev/null || exit 1

if (($#)); then
  targets=("$@")
else
  targets=()
  for f in "$root"/fuzz/*_fuzz.cc; do
    n=$(basename "$f" _fuzz.cc)
    grep -q "corvane_fuzz($n " "$root/fuzz/CMakeLists.txt" && targets+=("$n")
  done
fi
mkdir -p "$root/fuzz/crashes"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
passed=0
failed=0
for t in "${targets[@]}"; do
  found=$dir/found/$t
  log=$dir/logs/$t.log
  mkdir -p "$found" "$(dirname "$log")"
  if ! cmake --build "$dir" -j "$(nproc)" --target "${t}_fuzz" >"$log" 2>&1; then
    printf '%-10s FAILED (does not build), see %s\n' "$t" "$log"
    failed=$((failed + 1))
    continue
  fi
  args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$root/fuzz/crashes/$t-")
  [ -f "$root/fuzz/$t.dict" ] && args+=(-dict="$root/fuzz/$t.dict")
  # Run from a scratch directory: some targets write files next to where they run.
  work=$(mktemp -d)
  (cd "$work" && "$dir/fuzz/${t}_fuzz" "${args[@]}" "$found" "$root/fuzz/corpus/$t") >"$log" 2>&1
  rc=$?
  rm -rf "$work"
  start=$(grep -m1 -o 'INITED cov: [0-9]*' "$log" | grep -o '[0-9]*$')
  end=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
  if [ "$rc" -eq 0 ]; then
    status=ok
    passed=$((passed + 1))
  else
    status="FAILED ($(grep -m1 -oE 'ERROR: [A-Za-z]+: [^ ]+( [^ ]+)?|ALARM: [^ ]+|out-of-memory|deadly signal' "$log" || echo "exit $rc")), see $log"
    failed=$((failed + 1))
  fi
  printf '%-10s %8s exec/s %10s runs  coverage %s -> %s (+%s)  %s\n' "$t" "${speed:-?}" \
    "${execs:-?}" "${start:-?}" "${end:-?}" "$(( ${end:-0} - ${start:-0} ))" "$status"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
