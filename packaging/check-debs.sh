#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian packages of a build folder with CPack into a fresh folder and checks them:
# lintian shows no error, tessaly-cli depends on no Qt library, and tessaly on Qt's SVG library,
# which draws its icons.
#   packaging/check-debs.sh BUILD_DIR [OUT_DIR]
# OUT_DIR (default: a temporary folder, removed afterwards) keeps the packages. Exits with 77
# (skipped, for CTest) when the build is not configured for /usr, as packages must be.
set -eu
build="${1:?usage: check-debs.sh BUILD_DIR [OUT_DIR]}"
out="${2:-}"
command -v lintian >/dev/null 2>&1 || { echo "check-debs.sh: lintian is missing (apt-get install lintian)" >&2; exit 1; }
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
if [ "$prefix" != /usr ]; then
    echo "check-debs.sh: $build installs into ${prefix:-?}; packages are made from a build configured with -DCMAKE_INSTALL_PREFIX=/usr" >&2
    exit 77
fi
if [ -z "$out" ]; then
    out="$(mktemp -d "${TMPDIR:-/tmp}/tessaly-debs.XXXXXX")"
    trap 'rm -rf -- "$out"' EXIT
fi
mkdir -p -- "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log" >&2
    echo "check-debs.sh: cpack failed" >&2
    exit 1
}
status=0
for deb in "$out"/*.deb; do
    echo "== $(basename "$deb")"
    dpkg-deb --contents "$deb" | awk '{print $NF}'
    echo "-- lintian:"
    lintian --fail-on error --display-info "$deb" >"$out/lintian.log" 2>&1 || status=1
    # Lintian says so when run as root; that is no fault of the package.
    grep -v 'running with root privileges' "$out/lintian.log" || true
done
cli="$(ls "$out"/tessaly-cli_*.deb)"
if dpkg-deb --field "$cli" Depends | grep -qi 'qt'; then
    echo "check-debs.sh: tessaly-cli depends on Qt: $(dpkg-deb --field "$cli" Depends)" >&2
    status=1
fi
desktop="$(ls "$out"/tessaly_*.deb 2>/dev/null || true)"
if [ -n "$desktop" ] && ! dpkg-deb --field "$desktop" Depends | grep -q 'libqt6svg6'; then
    echo "check-debs.sh: tessaly does not depend on libqt6svg6: $(dpkg-deb --field "$desktop" Depends)" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "check-debs.sh: no lintian error, tessaly-cli without Qt, tessaly with Qt's SVG"
exit "$status"
