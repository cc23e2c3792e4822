#!/bin/sh
# The example host in C (examples/convert_to_pgm.c) against the reference host:
# for TIFF and JPEG files of the shared corpus that it converts, the PNM it
# writes must be byte for byte what `tiffjfif convert --format pnm` writes; a
# file that needs a decoding stream (Deflate), which the example does not
# provide, must fail with an error and exit non-zero.
# Usage: example_host_test.sh EXAMPLE TOOL MODULE CORPUS WORKDIR
set -eu
example=$1 tool=$2 module=$3 corpus=$4 work=$5
# Without the shared corpus beside the sources there is nothing to compare.
[ -d "$corpus" ] || { echo "no corpus at $corpus: skipped"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
export TJ_MODULE="$module"
compared=0
# grey 8 and 4 bits, white-is-zero 6 bits, bilevel, palette 4 and 8 bits
# (PackBits), RGB (LZW), JPEG in TIFF, JFIF, and a palette of 1-bit pages.
for f in libtiff/minisblack-1c-8b.tiff pillow/hopper_gray_4bpp.tif image-tiff/miniswhite-1c-6b.tiff \
         libtiff/miniswhite-1c-1b.tiff libtiff/palette-1c-4b.tiff image-tiff/jello.tif \
         libtiff/rgb-3c-8b.tiff pillow/hopper_lzw.tif exiftool/ExifTool.tif \
         pillow/tiff_strip_ycbcr_jpeg_2x2_sampling.tif exif-samples/DSCN0010.jpg pillow/multipage.tiff; do
    [ -f "$corpus/$f" ] || { echo "missing corpus file $f"; exit 1; }
    name=$(basename "$f")
    "$tool" convert --format pnm "$corpus/$f" "$work/$name.ref.pnm" 2> "$work/$name.ref.err" || {
        echo "skip $f: the reference host does not convert it"; continue; }
    "$example" "$corpus/$f" "$work/$name.pnm" || { echo "FAIL $f: the example failed"; exit 1; }
    cmp "$work/$name.ref.pnm" "$work/$name.pnm" || { echo "FAIL $f: outputs differ"; exit 1; }
    "$example" --info "$corpus/$f" > "$work/$name.info"
    grep -q "bits per pixel" "$work/$name.info" || { echo "FAIL $f: no description"; exit 1; }
    echo "same: $f ($(head -c 2 "$work/$name.pnm"))"
    compared=$((compared + 1))
done
[ "$compared" -ge 12 ] || { echo "FAIL: only $compared files compared"; exit 1; }

# Deflate strips need the host's decoding stream, which the example refuses.
if "$example" "$corpus/golang-image/video-001.tiff" "$work/deflate.pnm" 2> "$work/deflate.err"; then
    echo "FAIL: a Deflate image converted without a decoding stream"; exit 1
fi
grep -q "cannot be read\|lines" "$work/deflate.err" || { echo "FAIL: no error message"; cat "$work/deflate.err"; exit 1; }
echo "refused: video-001.tiff: $(cat "$work/deflate.err")"
