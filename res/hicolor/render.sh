#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Renders the application icon (../icons/128.svg) at every size the hicolor theme and software
# centres look for, into <N>x<N>/tessaly.png here; the output is committed, so building needs no
# SVG renderer. Run again after editing the drawing. Needs rsvg-convert (Debian: librsvg2-bin).
set -eu
cd "$(dirname "$0")"
command -v rsvg-convert >/dev/null 2>&1 || {
    echo "render.sh: needs rsvg-convert (apt-get install librsvg2-bin)" >&2
    exit 1
}
for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "${size}x${size}"
    rsvg-convert --width "$size" --height "$size" --output "${size}x${size}/tessaly.png" ../icons/128.svg
done

echo "rendered tessaly.png at 16 22 24 32 48 64 128 256 (the scalable icon is ../icons/128.svg itself)"
