#!/usr/bin/env bash
# Builds the benchmarks (release build with -DCORVANE_BUILD_BENCH=ON, no tests) and runs them.
#   scripts/bench.sh                 every benchmark
#   scripts/bench.sh offer_bench ... only those named; arguments after "--" go to each one
# Needs root (network namespaces, tc, nft), Xvfb, Chromium and playwright-core
# (scripts/install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/bench"

names=()
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; args=("$@"); break; fi
  names+=("$1"); shift
done
[ ${#names[@]} -gt 0 ] || names=(offer_bench files_bench bitrate_bench media_bench quality_bench)

# The bitrate and quality benchmarks remove their namespaces themselves; this covers a run
# that was killed.
cleanup() {
  # Its namespaces end in the benchmark's pid: only those of a benchmark that is gone; the
  # quality benchmark's have fixed names.
  for ns in corvane-qbench-h corvane-qbench-v $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^corvane-bench-[hvm]-[0-9]*$'); do
    case $ns in corvane-bench-*) kill -0 "${ns##*-}" 2>/dev/null && continue ;; esac
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  # Its delay line's processes, named in pid files under a directory named for the benchmark's
  # own pid: only those of a benchmark that is gone.
  for d in /tmp/corvane-bench-delay-*; do
    [ -d "$d" ] || continue
    kill -0 "${d##*-}" 2>/dev/null && continue
    [ -f "$d/hub.pid" ] && kill "$(cat "$d/hub.pid")" 2>/dev/null
    [ -f "$d/wirefilter.pid" ] && kill -- "-$(cat "$d/wirefilter.pid")" 2>/dev/null
    rm -rf "$d"
  done
  return 0
}
trap cleanup EXIT

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
  -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j2 --target "${names[@]}"

status=0
for n in "${names[@]}"; do
  echo "== $n =="
  "$dir/bench/$n" "${args[@]}" || { echo "$n failed"; status=1; }
  echo
done
exit $status
