# Sourced by the tests against Debian's unpacked tcmu-runner package: finds
# its daemon and libtcmu under $1 and lists what they export.
tcmu_root=$1
tcmu_runner=$tcmu_root/usr/bin/tcmu-runner
tcmu_lib=$(find "$tcmu_root" -name libtcmu.so.2 2>/dev/null | head -n 1 || true)
if [ ! -f "$tcmu_runner" ] || [ -z "$tcmu_lib" ]; then
  echo "FAIL: no unpacked tcmu-runner and libtcmu.so.2 under $tcmu_root (run scripts/install-deps)"
  exit 1
fi

# Defined dynamic symbols of the files named, without version suffixes.
defined_symbols() {
  nm -D --defined-only "$@" | awk 'NF >= 3 {print $3}' | sed 's/@.*//' | sort -u
}

# A file's own exports: versioned names are the C library's, copied in.
own_exports() {
  nm -D --defined-only "$@" | awk 'NF >= 3 && $3 !~ /@/ {print $3}' | sort -u
}

# What the daemon offers a handler: its own exports and libtcmu's.
tcmu_exports() { own_exports "$tcmu_runner" "$tcmu_lib"; }
