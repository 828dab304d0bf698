#!/usr/bin/env bash
# Installs the build tree into staging folders (DESTDIR) with two prefixes and
# checks that every file lands where tcmu-runner and the plug-in look, that
# nothing else is installed, and that the real loader resolves the plug-in's
# libruxo through its run path and tcmu_host's library, in a view where the
# staging folder's /lib64 is the machine's.
set -euo pipefail
build=$1
multiarch=$2       # Debian's multiarch name, e.g. x86_64-linux-gnu
libdir=$3          # the build's CMAKE_INSTALL_LIBDIR
launcher=$4
fail() { echo "FAIL: $*"; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The files, under DESTDIR, an install with prefix $1 gives.
expected_files() {
  local p=${1#/}
  printf '%s\n' \
    "lib64/tcmu-runner/libruxo.so" \
    "$p/lib/$multiarch/tcmu-runner/handler_ruxo.so" \
    "$p/$libdir/ruxo/libruxo_tcmu_host.so" \
    "$p/bin/korbel" "$p/bin/vardolin" "$p/bin/tarnwell" "$p/bin/tcmu_host" | sort
}

for prefix in /usr /opt/ruxo; do
  dest="$stage/$(basename "$prefix")"
  DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$stage/install.log" 2>&1 \
    || { cat "$stage/install.log"; fail "cmake --install --prefix $prefix"; }
  got=$(cd "$dest" && find . -type f -o -type l | sed 's|^\./||' | sort)
  [ "$got" = "$(expected_files "$prefix")" ] || fail "prefix $prefix installed:"$'\n'"$got"
  for program in korbel vardolin tarnwell tcmu_host; do
    [ -x "$dest$prefix/bin/$program" ] || fail "$program is not executable"
  done
done

dest="$stage/usr"
plugin="$dest/usr/lib/$multiarch/tcmu-runner/handler_ruxo.so"

# Every folder of the plug-in's run path, taken under DESTDIR, holds libruxo.
runpath=$(readelf -d "$plugin" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ -n "$runpath" ] || fail "the plug-in has no run path"
IFS=: read -ra dirs <<<"$runpath"
for d in "${dirs[@]}"; do
  [ -f "$dest$d/libruxo.so" ] || fail "run path folder $d has no libruxo.so under DESTDIR"
done

# The real loader, with the staged /lib64 (beside the machine's own entries)
# as /lib64, finds libruxo there and every other library on the machine.
view="$stage/lib64-view"
mkdir "$view"
cp -a /lib64/. "$view/"
cp -a "$dest/lib64/tcmu-runner" "$view/"
resolved=$("$launcher" --bind "$view:/lib64" -- /usr/bin/ldd "$plugin")
grep -q "libruxo.so => /lib64/tcmu-runner/libruxo.so" <<<"$resolved" \
  || fail "the loader does not find libruxo through the run path:"$'\n'"$resolved"
libruxo=$("$launcher" --bind "$view:/lib64" -- /usr/bin/ldd /lib64/tcmu-runner/libruxo.so)
! grep -q "not found" <<<"$resolved$libruxo" || fail "unresolved libraries:"$'\n'"$resolved"$'\n'"$libruxo"

# tcmu_host finds its library relative to itself and runs.
host=$(/usr/bin/ldd "$dest/usr/bin/tcmu_host")
grep -q "libruxo_tcmu_host.so => $dest/usr/bin/.*/ruxo/libruxo_tcmu_host.so" <<<"$host" \
  || fail "tcmu_host does not find its library:"$'\n'"$host"
set +e
usage=$("$dest/usr/bin/tcmu_host" 2>&1)
status=$?
set -e
[ $status -eq 2 ] && grep -q "^usage: tcmu_host" <<<"$usage" || fail "tcmu_host: $status $usage"
echo "ok"
