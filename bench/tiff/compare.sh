#!/usr/bin/env bash
# TIFF strip decoding, whole processes in one run: the module's command
# (converting to PNM) against a small libtiff program that reads every strip
# with TIFFReadEncodedStrip and writes the rows (tiffjfif_libtiff_read), both
# to /dev/null, on a 24-megapixel photographic RGB image with 16 rows per
# strip: uncompressed, PackBits, LZW (incompressible data: the code table fills
# and is cleared again and again) and LZW with the horizontal predictor. The
# files are written by libtiff's ppm2tiff. Two estimates of the ratio: the
# median times of RUNS runs of each program (hyperfine, one program after the
# other), and the median of the ratios of 4 x RUNS pairs of runs taken in
# turn (A B, B A, ...), which a machine whose speed drifts during the run
# does not bias. Exits 1 when a target is missed by the paired ratio: the
# module's time at most libtiff's (ratio <= 1.0), for plain LZW at most 0.7 of
# it. Usage: compare.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
photo="$build/tiffjfif_photo_ppm"
tool="$build/tiffjfif"
peer="$build/tiffjfif_libtiff_read"

"$photo" 6000 4000 > "$work/photo.ppm"
ppm2tiff -r 16 -c none "$work/photo.ppm" "$work/none.tif"
ppm2tiff -r 16 -c packbits "$work/photo.ppm" "$work/packbits.tif"
ppm2tiff -r 16 -c lzw "$work/photo.ppm" "$work/lzw.tif"
ppm2tiff -r 16 -c lzw:2 "$work/photo.ppm" "$work/lzw_pred.tif"

# Both programs must write the same pixels; only the headers may differ.
for kind in none packbits lzw lzw_pred; do
    "$tool" convert --format pnm "$work/$kind.tif" - | tail -c $((6000 * 4000 * 3)) | cmp -s - \
        <("$peer" "$work/$kind.tif" | tail -c $((6000 * 4000 * 3))) ||
        { echo "$kind: the module's pixels differ from libtiff's"; exit 1; }
done

# median CMD and paired CMD_A CMD_B PAIRS.
source "$(dirname "$0")/../timing.sh"

printf '%-9s %10s %10s %8s %8s %8s\n' image ours_s libtiff_s ratio paired target
missed=""
for kind in none packbits lzw lzw_pred; do
    img="$work/$kind.tif"
    target=1.0
    [ "$kind" = lzw ] && target=0.7
    ours=$(median "$tool convert --format pnm $img - > /dev/null")
    theirs=$(median "$peer $img > /dev/null")
    pair=$(paired "$tool convert --format pnm $img -" "$peer $img" $((4 * runs)))
    python3 -c 'import sys; o,p,q,t=map(float,sys.argv[2:]); print("%-9s %10.3f %10.3f %8.2f %8.2f %8.2f" % (sys.argv[1],o,p,o/p,q,t))' \
        "$kind" "$ours" "$theirs" "$pair" "$target"
    if ! python3 -c 'import sys; q,t=map(float,sys.argv[1:]); sys.exit(0 if q <= t else 1)' "$pair" "$target"; then
        missed="$missed $kind"
    fi
done
if [ -n "$missed" ]; then
    echo "speed: NOT MET (target: paired ratio to libtiff at most 1.0, 0.7 for plain LZW) for:$missed"
    exit 1
fi
echo "speed: ok (every paired ratio to libtiff within its target)"
