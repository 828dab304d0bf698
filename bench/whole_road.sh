#!/usr/bin/env bash
# The speed check of the whole road: sequential 1 MiB SCSI READs of a restore
# device through the host and the plug-in over the real libruxo, beside the
# driver's own range reads of the same data (whole_road_bench), ROUNDS
# repetitions; the median ratio of each case must reach MIN_RATIO.
#   bench/whole_road.sh [WHOLE_ROAD_BENCH_BINARY]
# Needs ports 8901 and 6060 free.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/release/bench/whole_road_bench}
rounds=${ROUNDS:-3}
min_ratio=${MIN_RATIO:-0.8}
[ -x "$bin" ] || { echo "no whole_road_bench at $bin" >&2; exit 1; }
out=$(mktemp "${TMPDIR:-/tmp}/whole-road-bench.XXXXXX")
trap 'rm -f "$out"' EXIT

"$bin" --benchmark_repetitions="$rounds" --benchmark_report_aggregates_only=false \
  --benchmark_out="$out" --benchmark_out_format=json >"$out.log" 2>&1 \
  || { tail -20 "$out.log" >&2; rm -f "$out.log"; echo "whole_road_bench failed" >&2; exit 1; }
rm -f "$out.log"

/usr/bin/python3 - "$out" "$min_ratio" <<'PY'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
need = float(sys.argv[2])
cases = {}
for b in runs:
    cases.setdefault(b["run_name"], []).append(b)
ok = True
print(f"{'case':<44} {'SCSI MiB/s':>11} {'driver MiB/s':>13} {'+1 copy':>8} {'ratio':>6}")
for name, bs in cases.items():
    med = lambda key: statistics.median(b[key] for b in bs)
    ratio = med("ratio")
    ok = ok and ratio >= need
    print(f"{name.split('/iterations')[0]:<44} {med('scsi_MiB/s'):>11.0f} {med('driver_MiB/s'):>13.0f}"
          f" {med('copy_ratio'):>8.2f} {ratio:>6.2f}")
print(f"median ratios {'reach' if ok else 'DO NOT reach'} {need}")
sys.exit(0 if ok else 1)
PY
