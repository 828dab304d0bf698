#!/usr/bin/env bash
# The plug-in needs only libruxo.so and the C library, finds libruxo through
# /lib64/tcmu-runner and exports exactly handler_init and
# ruxo_seek_in_iovecs. A sanitizer build may add its runtimes.
set -euo pipefail
plugin=$1
sanitize=${2:-}
fail() { echo "FAIL: $*"; exit 1; }

dynamic=$(readelf -d "$plugin")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | sort)
if [ -n "$sanitize" ]; then
  # The runtimes intercept the C library's functions, so libc may drop out.
  needed=$(grep -Ev '^lib(asan|ubsan|tsan|stdc\+\+|m|gcc_s)\.so' <<<"$needed" || true)
  needed=$( (echo libc.so.6; echo "$needed") | sort -u)
fi
[ "$needed" = "$(printf 'libc.so.6\nlibruxo.so')" ] || fail "NEEDED is: $needed"

runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ "$runpath" = "/lib64/tcmu-runner" ] || fail "RUNPATH is: $runpath"
! grep -q '(RPATH)' <<<"$dynamic" || fail "has an RPATH"
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ "$soname" = "handler_ruxo.so" ] || fail "SONAME is: $soname"

exports=$(nm -D --defined-only "$plugin" | awk '{print $3}' | sed 's/@.*//' | sort)
if [ -n "$sanitize" ]; then
  exports=$(grep -Ev '^(__asan|__ubsan|__tsan|__sanitizer)' <<<"$exports" || true)
fi
[ "$exports" = "$(printf 'handler_init\nruxo_seek_in_iovecs')" ] || fail "exports are: $exports"

for sym in GoInit GoOpen GoClose GoPread2 GoPwrite GoUnmap GoReadAhead; do
  nm -D --undefined-only "$plugin" | grep -qw "$sym" || fail "does not import $sym"
done
echo "linkage ok"
