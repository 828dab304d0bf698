#!/usr/bin/env bash
# Our S3 and Azure clients against the reference SDKs, in the same run, on
# the same peers on loopback: s3rver (on disk) and azurite (in memory).
#   bench/object_store.sh [BUILD_DIR] [extra object_store_bench flags]
# Defaults: 16 threads, 64 uploads of 16 MiB, 4096 ranged reads of 128 KiB.
# Each side runs twice, alternating, and its better run counts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
bench=$build/bench/object_store_bench
[ -x "$bench" ] || { echo "missing $bench: build with the cloudio module" >&2; exit 1; }
peers=$here/tests/peers
[ -d "$peers/node_modules" ] || { echo "run scripts/install-deps first" >&2; exit 1; }
# The node the peers' native modules were installed for.
node=$(cat "$peers/node_modules/.node-path" 2>/dev/null || true)
[ -n "$node" ] || node=$(command -v node)

work=$(mktemp -d /tmp/ruxo-object-store-bench-XXXXXX)
launchers=()
cleanup() {
  # A launcher stops its peer on SIGTERM, and also when its standard input
  # (the fifo this shell holds open) closes, should this shell be killed.
  for p in "${launchers[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/hold"
exec 9<>"$work/hold"

# start_peer VAR launch.js-args...: sets VAR to the port once the peer is
# ready. Runs in this shell (not a subshell) so that cleanup knows the pid.
start_peer() {
  local var=$1
  shift
  local out=$work/$var.out
  NODE_OPTIONS=--openssl-legacy-provider "$node" "$peers/launch.js" "$@" <"$work/hold" >"$out" &
  launchers+=($!)
  for _ in $(seq 300); do
    if grep -q '^ready ' "$out" 2>/dev/null; then
      printf -v "$var" '%s' "$(sed -n 's/^ready //p' "$out")"
      return 0
    fi
    sleep 0.1
  done
  echo "peer $* did not start" >&2
  return 1
}

start_peer s3_port s3rver "$work/s3" bench
start_peer az_port azurite bench
echo "s3rver on 127.0.0.1:$s3_port, azurite on 127.0.0.1:$az_port"

results=$work/results
: >"$results"
for backend in s3 azure; do
  port=$s3_port
  [ "$backend" = azure ] && port=$az_port
  for round in 1 2; do
    "$bench" --backend "$backend" --port "$port" "$@" | tee -a "$results"
    NODE_NO_WARNINGS=1 "$node" "$here/bench/object_store_ref.js" --backend "$backend" --port "$port" "$@" | tee -a "$results"
  done
done

echo
echo "best of two, MiB/s (ours / theirs = ratio; at least 0.9 wanted)"
awk '
  { key = $2 " " $3; v = $4 + 0
    if ($1 == "ours") { if (v > ours[key]) ours[key] = v } else { if (v > theirs[key]) theirs[key] = v }
    keys[key] = 1 }
  END { for (k in keys) printf "%-14s %8.1f / %8.1f = %.2f\n", k, ours[k], theirs[k], ours[k] / theirs[k] }
' "$results" | sort
