#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The metrics service and timer: systemd finds nothing to say of them (where systemd-analyze is
# installed), and Debian's collector folder is the one path in the script, the service, the man
# page and the README, with no other one left.
#   metrics_units_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1"
build="$2"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

folder=/var/lib/prometheus/node-exporter
for file in res/systemd/tessaly-metrics res/systemd/tessaly-metrics.service res/man/tessaly-report.1 README.md; do
    # roff writes each - as \-
    grep -qF -- "$folder" "$src/$file" || grep -qF -- "${folder//-/\\-}" "$src/$file" || fail "$file does not name $folder"
done
if grep -rn -e '/var/lib/node_exporter' "$src/res" "$src/README.md" "$src/cli"; then
    fail "another collector folder is named"
fi
grep -q '^WantedBy=timers.target' "$src/res/systemd/tessaly-metrics.timer" || fail "the timer is not wanted by timers.target"
grep -q '^\[Install\]' "$build/res/systemd/tessaly-metrics.service" && fail "the service is enabled on its own, not by the timer"

if command -v systemd-analyze >/dev/null; then
    units=$(mktemp -d)
    trap 'rm -rf -- "$units"' EXIT
    # The script where the build tree has it, for the installed path that does not exist here.
    sed "s|^ExecStart=.*/tessaly-metrics |ExecStart=$src/res/systemd/tessaly-metrics |" \
        "$build/res/systemd/tessaly-metrics.service" >"$units/tessaly-metrics.service"
    cp "$src/res/systemd/tessaly-metrics.timer" "$units/"
    said=$(cd "$units" && systemd-analyze verify --man=no ./tessaly-metrics.service ./tessaly-metrics.timer 2>&1) ||
        fail "systemd-analyze verify failed"
    [ -z "$said" ] || fail "systemd-analyze verify: $said"
else
    echo "systemd-analyze is not installed: the units are not verified"
fi
exit "$failed"
