#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Renders every icon drawing in this folder to the 16 and 32 pixel PNGs that the program and the
# desktop use: N.svg -> N-16.png, N-32.png. Needs rsvg-convert (Debian: librsvg2-bin), or falls back
# to ImageMagick's convert. The drawings sit on a 16-unit grid, so both sizes come out pixel-sharp.
set -eu
cd "$(dirname "$0")"

if command -v rsvg-convert >/dev/null 2>&1; then
    render() { rsvg-convert --width "$2" --height "$2" --output "$3" "$1"; }
elif command -v convert >/dev/null 2>&1; then
    render() { convert -background none -density "$((72 * $2 / 16))" "$1" -resize "$2x$2" "PNG32:$3"; }
else
    echo "render.sh: needs rsvg-convert (apt-get install librsvg2-bin) or ImageMagick" >&2
    exit 1
fi

for svg in [0-9]*.svg; do
    n=${svg%.svg}
    for size in 16 32; do
        render "$svg" "$size" "$n-$size.png"
    done
    echo "$n: $n-16.png $n-32.png"
done
