#!/usr/bin/env bash
# JPEG decoding, whole processes in one run: the module's command against
# libjpeg-turbo's djpeg (integer DCT, no fancy upsampling, with its SIMD and
# without), on a 24-megapixel photographic image at quality 90 in 4:2:0, 4:4:4
# and grey; then peak memory of a 64-line and a 16000-line image of the same
# width. Exits 1 when a target is missed: for every image kind the module's time
# at most djpeg's with its SIMD (ratio <= 1.0), and the tall image's peak
# memory less than 1 MiB above the short one's. Usage: compare.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
photo="$build/tiffjfif_photo_ppm"
tool="$build/tiffjfif"

"$photo" 6000 4000 > "$work/photo.ppm"
"$photo" 6000 4000 grey > "$work/photo.pgm"
cjpeg -quality 90 -sample 2x2 "$work/photo.ppm" > "$work/420.jpg"
cjpeg -quality 90 -sample 1x1 "$work/photo.ppm" > "$work/444.jpg"
cjpeg -quality 90 -grayscale "$work/photo.pgm" > "$work/grey.jpg"

# Median wall time of a command in seconds, over $runs runs after one warm-up.
median() {
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/t.json" "$1" > /dev/null
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/t.json"
}

printf '%-6s %10s %10s %14s %8s %14s\n' image ours_s djpeg_s djpeg_nosimd_s ratio ratio_nosimd
missed=""
for kind in 420 444 grey; do
    img="$work/$kind.jpg"
    ours=$(median "$tool convert --format pnm $img - > /dev/null")
    peer=$(median "djpeg -dct int -nosmooth -pnm $img > /dev/null")
    plain=$(median "JSIMD_FORCENONE=1 djpeg -dct int -nosmooth -pnm $img > /dev/null")
    python3 -c 'import sys; o,p,n=map(float,sys.argv[2:]); print("%-6s %10.3f %10.3f %14.3f %8.2f %14.2f" % (sys.argv[1],o,p,n,o/p,o/n))' \
        "$kind" "$ours" "$peer" "$plain"
    if ! python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)' "$ours" "$peer"; then
        missed="$missed $kind"
    fi
done
if [ -n "$missed" ]; then
    echo "speed: NOT MET (target: ratio to djpeg with SIMD at most 1.0) for:$missed"
else
    echo "speed: ok (every ratio to djpeg with SIMD at most 1.0)"
fi

# Peak resident memory must not grow with the image height.
"$photo" 6000 64 > "$work/short.ppm"
"$photo" 6000 16000 > "$work/tall.ppm"
cjpeg -quality 90 -sample 2x2 "$work/short.ppm" > "$work/short.jpg"
cjpeg -quality 90 -sample 2x2 "$work/tall.ppm" > "$work/tall.jpg"
for f in short tall; do
    /usr/bin/time -f "%M" -o "$work/$f.kb" "$tool" convert --format pnm "$work/$f.jpg" - > /dev/null
done
short=$(cat "$work/short.kb") tall=$(cat "$work/tall.kb")
echo "peak resident: 6000x64 ${short} KB, 6000x16000 ${tall} KB, difference $((tall - short)) KB"
status=0
if [ $((tall - short)) -ge 1024 ]; then
    echo "memory: NOT MET (target: difference below 1024 KB)"
    status=1
else
    echo "memory: ok (difference below 1024 KB)"
fi
[ -z "$missed" ] || status=1
exit "$status"
