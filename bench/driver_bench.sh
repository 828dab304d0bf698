#!/usr/bin/env bash
# The device driver beside plain file I/O on the same file system, in one run.
#   bench/driver_bench.sh [DRIVER_BENCH_BINARY] [WORK_DIR] [MIB]
# Each case runs in its own process (its peak resident memory is its own),
# alternating raw and driver ROUNDS times; the best time of each is kept.
# The read cases read what the last sequential driver write offloaded, from
# the page cache; with DROP_CACHES=1 (root only) the page cache is dropped
# before each read run, so both sides read from the disk.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/bench/driver_bench}
work=${2:-}
mib=${3:-1024}
rounds=${ROUNDS:-3}
[ -x "$bin" ] || { echo "no driver_bench binary at $bin" >&2; exit 1; }
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/driver-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
need=$((mib * 6 / 1024 + 2))
avail=$(df -Pk "$work" | awk 'NR == 2 { print int($4 / 1048576) }')
[ "$avail" -ge "$need" ] || { echo "need ${need} GiB free in $work, have ${avail}" >&2; exit 1; }
: >"$work/details.txt"

# Runs one case; prints its report line (the process log goes to a file).
run() {
  if [ "${DROP_CACHES:-0}" = 1 ] && [[ $1 == seq-read-* ]]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  fi
  local out
  out=$("$bin" "$1" "$work" "$mib" 2>>"$work/process.log")
  # Lines before the report break a driver run down; kept for the summary.
  printf '%s\n' "$out" | head -n -1 >>"$work/details.txt"
  printf '%s\n' "$out" | tail -1
}
mbps() { awk '{ for (i = 1; i <= NF; i++) if ($i == "MB/s") print $(i - 1) }'; }
blocks() { awk '{ for (i = 1; i <= NF; i++) if ($i == "blocks/s") print $(i - 1) }'; }
best() { sort -g | tail -1; }

declare -A lines
pair() {  # pair RAW DRIVER: alternate rounds, keep every line
  for ((r = 0; r < rounds; r++)); do
    lines[$1]+="$(run "$1")"$'\n'
    lines[$2]+="$(run "$2")"$'\n'
  done
}

pair seq-write-raw seq-write-driver
pair rand-write-raw rand-write-driver
pair seq-read-raw seq-read-driver

echo "best of $rounds, $mib MiB per run, in $work"
for c in seq-write-raw seq-write-driver rand-write-raw rand-write-driver seq-read-raw seq-read-driver; do
  printf '%s' "${lines[$c]}" | sort -k6 -g | tail -1
done
ratio() {
  local raw drv
  raw=$(printf '%s' "${lines[$1]}" | mbps | best)
  drv=$(printf '%s' "${lines[$2]}" | mbps | best)
  awk -v a="$drv" -v b="$raw" -v n="$3" -v t="$4" \
    'BEGIN { printf "%-28s %.2fx (target >= %s)\n", n, a / b, t }'
}
ratio seq-write-raw seq-write-driver "sequential 1 MiB writes" 0.8
ratio seq-read-raw seq-read-driver "sequential 1 MiB reads" 0.7
printf '%-28s %s blocks/s until Close returns (target >= 200000)\n' "random 4 KiB writes" \
  "$(printf '%s' "${lines[rand-write-driver]}" | blocks | best)"
echo "run details:"
cat "$work/details.txt"
