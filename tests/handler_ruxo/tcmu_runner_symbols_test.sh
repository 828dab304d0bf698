#!/usr/bin/env bash
# Every non-weak undefined dynamic symbol of the plug-in is defined by
# Debian's tcmu-runner daemon, its libtcmu, libruxo or the C library (or, in
# a sanitizer build, the sanitizer's runtimes), all read from the binaries.
# The daemon functions tcmu-runner 1.5.4 lacks are weak.
set -euo pipefail
plugin=$1
libruxo=$2
sanitize=${4:-}
source "$(dirname "$0")/tcmu_runner_package.sh" "$3"
fail() { echo "FAIL: $*"; exit 1; }

# The C library (and sanitizer runtimes) the plug-in is loaded with here.
libs=$(ldd "$plugin" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
libc=$(awk '$1 == "libc.so.6" {print $2}' <<<"$libs")
[ -n "$libc" ] || fail "ldd finds no libc.so.6 for $plugin"
providers=("$tcmu_runner" "$tcmu_lib" "$libruxo" "$libc")
if [ -n "$sanitize" ]; then
  while read -r name path; do
    [[ $name =~ ^lib(asan|ubsan|tsan|stdc\+\+|gcc_s|m)\.so ]] && providers+=("$path")
  done <<<"$libs"
fi

needed=$(nm -D --undefined-only "$plugin" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u)
[ -n "$needed" ] || fail "the plug-in imports nothing"
missing=$(comm -23 <(echo "$needed") <(defined_symbols "${providers[@]}"))
[ -z "$missing" ] || fail "not defined by $(basename "$tcmu_runner"), libtcmu, libruxo or libc: $missing"

weak=$(nm -D --undefined-only "$plugin" | awk '$1 == "w" {print $2}')
for sym in tcmu_peek_cmd tcmu_get_cmd_tail tcmu_set_cmd_tail tcmu_get_dev_name; do
  grep -qx "$sym" <<<"$weak" || fail "$sym is not a weak reference"
done
echo "all $(wc -l <<<"$needed") imports of the plug-in resolve against tcmu-runner's package, libruxo and libc"
