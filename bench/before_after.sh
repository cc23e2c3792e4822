#!/usr/bin/env bash
# One module against another in one run, whole processes: the same command
# (BUILD_DIR's tiffjfif) loads this build's module and then OTHER_MODULE
# (TJ_MODULE), on the bench's images: 24-megapixel JPEGs (q90 4:2:0, 4:4:4,
# grey) and RGB TIFFs with 16 rows per strip (uncompressed, PackBits, LZW,
# LZW with the predictor). For each image it prints both medians and the
# median of the ratios of 4 x RUNS pairs of runs taken in turn (this build /
# the other), and whether the two wrote the same bytes. For checking that a
# change costs no speed; it sets no target. Usage:
#   before_after.sh BUILD_DIR OTHER_MODULE [RUNS]      (make bench-compare OTHER=...)
set -euo pipefail
build=${1:?build directory}
other=$(realpath "${2:?the other module (a libtiffjfif.so)}")
runs=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
photo="$build/tiffjfif_photo_ppm"
tool=$(realpath "$build/tiffjfif")
ours=$(realpath "$build/libtiffjfif.so")

"$photo" 6000 4000 > "$work/photo.ppm"
"$photo" 6000 4000 grey > "$work/photo.pgm"
cjpeg -quality 90 -sample 2x2 "$work/photo.ppm" > "$work/jpeg_420.jpg"
cjpeg -quality 90 -sample 1x1 "$work/photo.ppm" > "$work/jpeg_444.jpg"
cjpeg -quality 90 -grayscale "$work/photo.pgm" > "$work/jpeg_grey.jpg"
for c in none packbits lzw lzw:2; do
    ppm2tiff -r 16 -c "$c" "$work/photo.ppm" "$work/tiff_${c/:2/_pred}.tif"
done

# median CMD and paired CMD_A CMD_B PAIRS.
source "$(dirname "$0")/timing.sh"

printf '%-14s %10s %10s %8s %8s %s\n' image this_s other_s ratio paired output
for img in "$work"/jpeg_*.jpg "$work"/tiff_*.tif; do
    name=$(basename "${img%.*}")
    a="env TJ_MODULE=$ours $tool convert --format pnm $img -"
    b="env TJ_MODULE=$other $tool convert --format pnm $img -"
    same=same
    cmp -s <($a) <($b) || same=differs
    ta=$(median "$a > /dev/null")
    tb=$(median "$b > /dev/null")
    pair=$(paired "$a" "$b" $((4 * runs)))
    python3 -c 'import sys; a,b,q=map(float,sys.argv[2:5]); print("%-14s %10.3f %10.3f %8.2f %8.2f %s" % (sys.argv[1],a,b,a/b,q,sys.argv[5]))' \
        "$name" "$ta" "$tb" "$pair" "$same"
done
