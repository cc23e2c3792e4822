#!/usr/bin/env bash
# TIFF strip decoding, whole processes in one run: the module's command
# (converting to PNM) against a small libtiff program that reads every strip
# with TIFFReadEncodedStrip and writes the rows (tiffjfif_libtiff_read), both
# to /dev/null, on a 24-megapixel photographic RGB image with 16 rows per
# strip: uncompressed, PackBits, LZW (incompressible data: the code table fills
# and is cleared again and again) and LZW with the horizontal predictor. The
# files are written by libtiff's ppm2tiff. Exits 1 when a target is missed: the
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

# Median wall time of a command in seconds, over $runs runs after one warm-up.
median() {
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/t.json" "$1" > /dev/null
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/t.json"
}

printf '%-9s %10s %10s %8s %8s\n' image ours_s libtiff_s ratio target
missed=""
for kind in none packbits lzw lzw_pred; do
    img="$work/$kind.tif"
    target=1.0
    [ "$kind" = lzw ] && target=0.7
    ours=$(median "$tool convert --format pnm $img - > /dev/null")
    theirs=$(median "$peer $img > /dev/null")
    python3 -c 'import sys; o,p,t=map(float,sys.argv[2:]); print("%-9s %10.3f %10.3f %8.2f %8.2f" % (sys.argv[1],o,p,o/p,t))' \
        "$kind" "$ours" "$theirs" "$target"
    if ! python3 -c 'import sys; o,p,t=map(float,sys.argv[1:]); sys.exit(0 if o <= t * p else 1)' \
        "$ours" "$theirs" "$target"; then
        missed="$missed $kind"
    fi
done
if [ -n "$missed" ]; then
    echo "speed: NOT MET (target: ratio to libtiff at most 1.0, 0.7 for plain LZW) for:$missed"
    exit 1
fi
echo "speed: ok (every ratio to libtiff within its target)"
