#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# One entry point for a fresh Debian machine:
#   scripts/dev.sh run    install what is missing, build, start Tessaly
#   scripts/dev.sh test   install what is missing, build, run every test with CTest
#   scripts/dev.sh build  install what is missing, build everything (tests and benchmarks too)
#   scripts/dev.sh sanitize  the same tests built with ASan and UBSan in build-asan, run with CTest
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${TESSALY_BUILD_DIR:-$root/build}"
jobs="$(nproc)"

# Installs the packages of the given lists that are not installed yet, as root or through sudo.
install_missing() {
    local wanted=() missing=() list
    for list in "$@"; do
        mapfile -t -O "${#wanted[@]}" wanted < <(grep -v '^\s*#' "$here/$list" | awk 'NF {print $1}')
    done
    for pkg in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            {
                echo "dev.sh: these Debian packages are missing: ${missing[*]}"
                echo "dev.sh: installing them needs root, and sudo is not available here. As root, run:"
                echo "    apt-get install ${missing[*]}"
                echo "dev.sh: then run this command again."
            } >&2
            exit 1
        fi
        sudo=(sudo)
    fi
    echo "Installing missing Debian packages: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# $1: ON to build the tests and the benchmarks as well.
configure_and_build() {
    # Installed into /usr, as the packages are: the polkit policy works only there.
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${TESSALY_BUILD_TYPE:-RelWithDebInfo}" -DCMAKE_INSTALL_PREFIX=/usr \
        -DBUILD_TESTING="$1" -DTESSALY_BENCHMARKS="$1" >/dev/null
    cmake --build "$build" -j "$jobs"
}

case "${1:-}" in
    run)
        install_missing debian-packages.txt
        configure_and_build OFF
        exec "$build/ui/tessaly"
        ;;
    test)
        install_missing debian-packages.txt debian-test-packages.txt
        configure_and_build ON
        cd "$build"
        ctest --output-on-failure -j "$jobs" --timeout 600
        ;;
    build)
        install_missing debian-packages.txt debian-test-packages.txt
        configure_and_build ON
        ;;
    sanitize)
        install_missing debian-packages.txt debian-test-packages.txt
        build="${TESSALY_SANITIZE_BUILD_DIR:-$root/build-asan}"
        # The distributions' _FORTIFY_SOURCE checks would stand in for AddressSanitizer's own.
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
            -DBUILD_TESTING=ON -DTESSALY_BENCHMARKS=OFF -DTESSALY_HARDENING=OFF -DTESSALY_SANITIZE=ON >/dev/null
        cmake --build "$build" -j "$jobs"
        cd "$build"
        # Every program a test starts is checked too; a finding ends it with an error.
        ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}" \
            UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
            ctest --output-on-failure -j "$jobs" --timeout 900
        ;;
    *)
        echo "usage: $0 run|test|build|sanitize" >&2
        exit 2
        ;;
esac
