#!/usr/bin/env bash
# Side-by-side throughput of tarnwell and GNU dd on the same files, in one run.
#   bench/tarnwell.sh [TARNWELL_BINARY] [WORK_DIR]
# Copies one 1 GiB file at bs=1M and bs=4k with both tools (best of ROUNDS
# runs each, alternating; the output is removed and the page cache synced
# before each run, outside the timing), then generates randhigh into the
# null device beside dd reading /dev/zero.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/src/tarnwell/tarnwell}
work=${2:-}
rounds=${ROUNDS:-7}
[ -x "$bin" ] || { echo "no tarnwell binary at $bin" >&2; exit 1; }
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

size=$((1024 * 1024 * 1024))
in=$work/input
out=$work/output
head -c "$size" /dev/urandom >"$in"

now() { date +%s.%N; }
# Seconds one command takes, its output discarded.
timed() {
  local t0 t1
  rm -f "$out"
  sync
  t0=$(now)
  "$@" >/dev/null 2>&1
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
best() { printf '%s\n' "$@" | sort -g | head -1; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { print n / s / 1000000 }'; }  # MB/s

printf '%-26s %12s %12s %8s\n' "case" "dd MB/s" "tarnwell MB/s" "ratio"
for bs in 1M 4k; do
  dd_times=() tw_times=()
  for ((r = 0; r < rounds; r++)); do
    dd_times+=("$(timed dd if="$in" of="$out" bs="$bs")")
    tw_times+=("$(timed "$bin" if="$in" of="$out" bs="${bs,,}")")
  done
  cmp -s "$in" "$out" || { echo "copy at bs=$bs differs from its input" >&2; exit 1; }
  d=$(rate "$size" "$(best "${dd_times[@]}")")
  t=$(rate "$size" "$(best "${tw_times[@]}")")
  printf '%-26s %12.0f %12.0f %8.3f\n' "copy 1 GiB bs=$bs" "$d" "$t" "$(awk -v t="$t" -v d="$d" 'BEGIN { print t / d }')"
done

gen_count=4096  # 4 GiB at bs=1m
gen_times=()
dd_times=()
for ((r = 0; r < rounds; r++)); do
  dd_times+=("$(timed dd if=/dev/zero of=/dev/null bs=1M count="$gen_count")")
  gen_times+=("$(timed "$bin" if=randhigh of=nul bs=1m count="$gen_count")")
done
d=$(rate $((gen_count * 1024 * 1024)) "$(best "${dd_times[@]}")")
t=$(rate $((gen_count * 1024 * 1024)) "$(best "${gen_times[@]}")")
printf '%-26s %12.0f %12.0f %8s\n' "randhigh -> nul bs=1m" "$d" "$t" "(dd: zero)"
