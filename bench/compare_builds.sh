#!/usr/bin/env bash
# The driver and download handler benches of two builds (an earlier commit's
# and this one's, say), alternating in one run so that both meet the same
# machine.
#   bench/compare_builds.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [MIB] [ROUNDS]
# Each round runs bench/driver_bench.sh (best of ROUNDS=2 inside) with each
# build's driver_bench, then each build's download_handler_bench (median of
# 5 repetitions); the before build goes first in odd rounds, second in even.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=${1:?before build directory}
after=${2:?after build directory}
mib=${3:-1024}
rounds=${4:-3}
for b in "$before" "$after"; do
  for t in driver_bench download_handler_bench; do
    [ -x "$b/bench/$t" ] || { echo "no $t in $b/bench" >&2; exit 1; }
  done
done

out=$(mktemp -d "${TMPDIR:-/tmp}/compare-builds.XXXXXX")
trap 'rm -rf "$out"' EXIT

driver() {  # driver NAME BUILD: the three driver lines and the ratios
  ROUNDS=2 "$here/driver_bench.sh" "$2/bench/driver_bench" "" "$mib" \
    | grep -E '^(seq-write-driver|rand-write-driver|seq-read-driver) ' \
    | sed "s/^/$1 /" >>"$out/driver.txt"
}
handler() {  # handler NAME BUILD: median lines of each case
  "$2/bench/download_handler_bench" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true 2>/dev/null \
    | grep '_median' | sed "s/^/$1 /" >>"$out/handler.txt"
}

for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(before after); else order=(after before); fi
  for name in "${order[@]}"; do
    if [ "$name" = before ]; then dir=$before; else dir=$after; fi
    driver "$name" "$dir"
    handler "$name" "$dir"
  done
done

echo "driver_bench, $mib MiB, $rounds rounds (each the best of 2):"
sort -k2,2 -k1,1 -s "$out/driver.txt"
echo "download_handler_bench medians, $rounds rounds:"
sort -k2,2 -k1,1 -s "$out/handler.txt"
