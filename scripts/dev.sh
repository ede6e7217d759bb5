#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# One entry point for a fresh Debian machine:
#   scripts/dev.sh run    install what is missing, build, start Tessaly
#   scripts/dev.sh test   install what is missing, build, run every test with CTest
#   scripts/dev.sh build  install what is missing, build
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${TESSALY_BUILD_DIR:-$root/build}"
jobs="$(nproc)"

install_missing() {
    local wanted=() missing=()
    mapfile -t wanted < <(grep -v '^\s*#' "$here/debian-packages.txt" | awk 'NF {print $1}')
    for pkg in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_and_build() {
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${TESSALY_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
    cmake --build "$build" -j "$jobs"
}

case "${1:-}" in
    run)
        install_missing
        configure_and_build
        exec "$build/ui/tessaly"
        ;;
    test)
        install_missing
        configure_and_build
        cd "$build"
        ctest --output-on-failure -j "$jobs" --timeout 600
        ;;
    build)
        install_missing
        configure_and_build
        ;;
    *)
        echo "usage: $0 run|test|build" >&2
        exit 2
        ;;
esac
