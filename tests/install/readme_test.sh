#!/usr/bin/env bash
# The README's "Running it" examples against the installed files: a staged
# install, seen where the real loader looks (its /lib64 over the machine's),
# runs tcmu_host with the installed plug-in, which finds the installed
# libruxo through its run path. The README's tcmu_host example runs as
# written, in a folder of its own, only the installed files' places mapped
# into the staged install: once with the README's offload into a local
# directory, once with its offload into S3 (pointed at a local s3rver); the
# README's device specifications have their /var/lib/ruxo paths moved into a
# temporary folder. A restore of the first offload through the README's curl
# lines must read back what was written. Runs in a test's own world (port
# 8901 is its own).
set -euo pipefail
build=$1
source_dir=$2
launcher=$3
multiarch=$4
readme=$source_dir/README.md
fail() { echo "FAIL: $*" >&2; [ ! -f "${work:-}/host.err" ] || tail -n 20 "$work/host.err" >&2; exit 1; }

work=$(mktemp -d)
host_pid=""
s3_pid=""
cleanup() {
  exec 3>&- 5>&- 2>/dev/null || true
  [ -z "$host_pid" ] || { kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; } || true
  [ -z "$s3_pid" ] || { kill "$s3_pid" 2>/dev/null; wait "$s3_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- what the README says ----------------------------------------------------
section=$(awk '/^## Running it$/{on=1; next} /^## /{on=0} on' "$readme")
[ -n "$section" ] || fail "the README has no Running it section"
# The n-th json block, its paths moved into the work folder.
json_block() {
  awk -v n="$1" '/^```json$/{k++; on=(k==n); next} /^```$/{on=0} on' <<<"$section" \
    | sed "s|/var/lib/ruxo|$work|g"
}
# The curl line of the README whose comment contains $1, without the comment,
# for device $2.
curl_line() {
  local line
  line=$(grep -E '^    curl .*# .*'"$1" <<<"$section" | head -1 | sed 's/ *# .*$//; s/^ *//')
  [ -n "$line" ] || fail "no curl line with $1"
  sed "s|ID|$2|g; s|@offload.json|@$work/spec.json|" <<<"$line"
}
# Runs a README curl line, printing the body; fails on a status other than $3.
run_curl() {
  local line out code
  line=$(curl_line "$1" "$2")
  read -ra words <<<"$line"
  words=("${words[@]//\'/}")
  out=$("${words[@]:0:1}" -s -w '\n%{http_code}' "${words[@]:1}") || fail "$line"
  code=${out##*$'\n'}
  [ "$code" = "$3" ] || fail "$line answered $code: ${out%$'\n'*}"
  printf '%s' "${out%$'\n'*}"
}
# Runs a README curl line like run_curl; fails unless the body holds $4.
curl_expect() {
  local body
  body=$(run_curl "$1" "$2" "$3") || exit 1
  grep -qF -- "$4" <<<"$body" || fail "$(curl_line "$1" "$2"): no $4 in: $body"
}
# The README's tcmu_host example: the indented lines from its mkfifo on.
example=$(awk '/^### tcmu_host$/{on=1; next} /^##/{on=0} on' "$readme" \
  | awk '/^    mkfifo /{on=1} on && !/^    /{exit} on' | sed 's/^    //')
[ -n "$example" ] || fail "no tcmu_host example"

# --- the staged install, as the loader sees it ---------------------------------
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || fail "install"
mkdir "$work/lib64"
cp -a /lib64/. "$work/lib64/"
cp -a "$stage/lib64/tcmu-runner" "$work/lib64/"
plugin_path=$(grep -o -- '--plugin [^ ]*' <<<"$section" | head -1 | cut -d' ' -f2)
[ "$plugin_path" = "/usr/lib/$multiarch/tcmu-runner/handler_ruxo.so" ] || fail "plug-in path $plugin_path"

# The README's example in folder $1, which holds its offload.json and
# image.ext4; fails unless the example succeeds, every answer is "ok" and the
# status after the close shows the objects stored without errors. Its output
# is in $1/example.out.
run_example() {
  local installed=/usr/lib/$multiarch/tcmu-runner/handler_ruxo.so
  grep -qF -- "--plugin $installed" <<<"$example" || fail "the example does not load $installed"
  (cd "$1" && PATH=$stage/usr/bin:$PATH timeout 200 "$launcher" --bind "$work/lib64:/lib64" -- \
    /bin/bash -euo pipefail -c "${example//$installed/$stage$installed}") >"$1/example.out" 2>"$1/example.err" \
    || { tail -n 20 "$1/example.err" >&2; fail "the README's example in $1: $(cat "$1/example.out")"; }
  ! grep -q '^error \|errormsg' "$1/example.out" || fail "the README's example in $1: $(cat "$1/example.out")"
  for want in '^ok verify vol1-offload ' '"flush_errors":0' '"num_created_objects":[1-9]' '^ok quit$'; do
    grep -q "$want" "$1/example.out" || fail "no $want from the README's example in $1: $(cat "$1/example.out")"
  done
}

# Starts tcmu_host with the installed plug-in.
start_host() {
  mkfifo "$work/host.in"
  "$launcher" --bind "$work/lib64:/lib64" -- "$stage/usr/bin/tcmu_host" --plugin "$stage$plugin_path" \
    <"$work/host.in" >"$work/host.out" 2>"$work/host.err" &
  host_pid=$!
  exec 3>"$work/host.in"
  answers=1
  for _ in $(seq 1 100); do curl -sf http://127.0.0.1:8901/state >/dev/null && break; sleep 0.1; done
  grep -q '^ok loaded handler Ruxolane init=0' "$work/host.out" || fail "the plug-in did not load: $(cat "$work/host.out")"
}
# One command to the host; fails unless it answers "ok".
host() {
  echo "$*" >&3
  answers=$((answers + 1))
  for _ in $(seq 1 3000); do
    [ "$(grep -c '^\(ok\|error\) ' "$work/host.out")" -ge $answers ] && break
    kill -0 "$host_pid" 2>/dev/null || fail "the host ended during: $*"
    sleep 0.1
  done
  local answer
  answer=$(grep '^\(ok\|error\) ' "$work/host.out" | sed -n "${answers}p")
  [[ $answer == ok* ]] || fail "host: ${answer:-no answer} (to: $*)"
}

# A device made from specification $1 (a file), through the README's curl line.
create() {
  cp "$1" "$work/spec.json"
  run_curl "create:" "" 201 | sed -n 's/^{"id":\([0-9-]*\)}$/\1/p'
}

# --- the example: an offload into a local directory ---------------------------------
head -c $((8 << 20)) /dev/urandom >"$work/image.bin"
mkdir -p "$work/vol1/tmp" "$work/vol1/staging" "$work/objects/vol1" "$work/run1"
json_block 1 >"$work/run1/offload.json"
cp "$work/image.bin" "$work/run1/image.ext4"
run_example "$work/run1"

# --- the restore of it reads the image back, through the README's curl lines -------
start_host
json_block 3 >"$work/restore.json"
id=$(create "$work/restore.json")
[ -n "$id" ] || fail "no restore device id"
curl_expect "every device" "" 200 "\"$id\""
curl_expect "the same as a list" "" 200 '"comment":"vol1 restore"'
curl_expect "stacks of all threads" "" 200 "[ruxo-rest]"
host "open vol1-restore 10737418240 4096 ruxo/vol1@$id@restore@8"
host "verify vol1-restore 0 $work/image.bin 1024 8"
host "close vol1-restore"
run_curl "close without" "$id" 200 >/dev/null
curl_expect "one device" "$id" 200 '"flush_errors":0'
run_curl "forget a device" "$id" 200 >/dev/null
curl_expect "one device" "$id" 400 "Invalid device ID"
host quit
wait "$host_pid" || fail "the host ended with $?"
host_pid=""
exec 3>&-

# --- offload into S3: the README's spec with a local s3rver as the store ------------
node=$(cat "$source_dir/tests/peers/node_modules/.node-path")
mkfifo "$work/s3.in"
mkdir "$work/s3"
bucket=$(json_block 2 | sed -n 's/.*"bucketname": "\([^"]*\)".*/\1/p')
NODE_OPTIONS=--openssl-legacy-provider "$node" "$source_dir/tests/peers/launch.js" s3rver "$work/s3" "$bucket" \
  <"$work/s3.in" >"$work/s3.out" 2>"$work/s3.err" &
s3_pid=$!
exec 5>"$work/s3.in"
for _ in $(seq 1 300); do grep -q '^ready' "$work/s3.out" && break; sleep 0.1; done
port=$(sed -n 's/^ready \([0-9]*\)$/\1/p' "$work/s3.out")
[ -n "$port" ] || fail "s3rver did not start: $(cat "$work/s3.err")"
json_block 2 | sed 's|"endpoint": "[^"]*"|"endpoint": "127.0.0.1:'"$port"'"|; s|"endpoint_secure": true|"endpoint_secure": false|;
  s|"provider": "aws"|"provider": "S3"|; s|"accesskey": "[^"]*"|"accesskey": "S3RVER"|; s|"secretkey": "[^"]*"|"secretkey": "S3RVER"|' \
  >"$work/s3.json"
mkdir -p "$work/vol2/tmp" "$work/vol2/staging" "$work/run2"
cp "$work/s3.json" "$work/run2/offload.json"
cp "$work/image.bin" "$work/run2/image.ext4"
run_example "$work/run2"
grep -q '"num_uploaded_objects":[1-9]' "$work/run2/example.out" || fail "nothing uploaded: $(cat "$work/run2/example.out")"
[ -n "$(find "$work/s3" -path "*ruxo/vol2/*" -type f -print -quit)" ] || fail "no objects under ruxo/vol2 in the bucket"
echo "ok"
