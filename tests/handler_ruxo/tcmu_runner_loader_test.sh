#!/usr/bin/env bash
# Loads the plug-in into a process that offers exactly the symbols Debian's
# tcmu-runner package exports: a stub library defining each of them (bar
# the registration call, which the loader defines) is generated from the
# unpacked binaries, then the loader dlopens the plug-in with RTLD_NOW.
# Arguments: loader, libruxo, plug-in, package folder, C compiler, sanitizer.
set -euo pipefail
loader=$1
libruxo=$2
plugin=$3
cc=$5
sanitize=${6:-}
source "$(dirname "$0")/tcmu_runner_package.sh" "$4"
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

exports=$(tcmu_exports)
grep -qx tcmur_register_handler <<<"$exports" || fail "the package exports no tcmur_register_handler"
offered=$(own_exports "$loader")
if [ -n "$sanitize" ]; then
  # A sanitizer build's executables export some of the runtime's hooks.
  offered=$(grep -Ev '^__(asan|lsan|ubsan|tsan|sanitizer)_' <<<"$offered" || true)
fi
[ "$offered" = tcmur_register_handler ] || fail "the loader exports: $offered"

grep -vx tcmur_register_handler <<<"$exports" | sed 's/.*/void &(void) {}/' >"$work/daemon_stub.c"
"$cc" -shared -fPIC -o "$work/libdaemon_stub.so" "$work/daemon_stub.c"
[ "$(own_exports "$work/libdaemon_stub.so")" = "$(grep -vx tcmur_register_handler <<<"$exports")" ] ||
  fail "the stub does not define exactly the package's exports"

"$loader" "$work/libdaemon_stub.so" "$libruxo" "$plugin"
