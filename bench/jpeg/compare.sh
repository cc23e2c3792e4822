#!/usr/bin/env bash
# JPEG decoding, whole processes in one run: the module's command against
# libjpeg-turbo's djpeg (integer DCT, no fancy upsampling, with its SIMD and
# without), on a 24-megapixel photographic image at quality 90 in 4:2:0, 4:4:4
# and grey, progressive (cjpeg -progressive) in 4:2:0 and 4:4:4, and
# arithmetic-coded (cjpeg -arithmetic) 4:2:0, sequential and progressive;
# then peak memory of a 64-line and a 16000-line image of the same width, and
# of the progressive files against the baseline 4:2:0 file. Exits 1 when a
# target is missed: for every baseline and arithmetic kind the module's time
# at most djpeg's with its SIMD (ratio <= 1.0, the median of paired runs),
# for the progressive Huffman ones at most 0.8 of it; the tall image's peak
# memory less than 1 MiB above the short one's; a progressive file's peak
# memory within 10 % of its coefficients (129 bytes a block, the whole frame)
# plus the baseline file's peak. Usage: compare.sh BUILD_DIR [RUNS]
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
cjpeg -quality 90 -sample 2x2 -progressive "$work/photo.ppm" > "$work/p420.jpg"
cjpeg -quality 90 -sample 1x1 -progressive "$work/photo.ppm" > "$work/p444.jpg"
cjpeg -quality 90 -sample 2x2 -arithmetic "$work/photo.ppm" > "$work/a420.jpg"
cjpeg -quality 90 -sample 2x2 -arithmetic -progressive "$work/photo.ppm" > "$work/ap420.jpg"

# median CMD and paired CMD_A CMD_B PAIRS.
source "$(dirname "$0")/../timing.sh"

printf '%-6s %10s %10s %14s %8s %14s\n' image ours_s djpeg_s djpeg_nosimd_s ratio ratio_nosimd
missed=""
for kind in 420 444 grey p420 p444 a420 ap420; do
    img="$work/$kind.jpg"
    # Progressive files: at most 0.8 of djpeg's time.
    target=1.0
    case $kind in p*) target=0.8 ;; esac
    ours=$(median "$tool convert --format pnm $img - > /dev/null")
    peer=$(median "djpeg -dct int -nosmooth -pnm $img > /dev/null")
    plain=$(median "JSIMD_FORCENONE=1 djpeg -dct int -nosmooth -pnm $img > /dev/null")
    # The ratio is the median over pairs of runs in alternating order, which
    # a machine busy with other work disturbs far less than the medians.
    ratio=$(paired "$tool convert --format pnm $img -" "djpeg -dct int -nosmooth -pnm $img" $((4 * runs)))
    python3 -c 'import sys; o,p,n,r=map(float,sys.argv[2:]); print("%-6s %10.3f %10.3f %14.3f %8.2f %14.2f" % (sys.argv[1],o,p,n,r,o/n))' \
        "$kind" "$ours" "$peer" "$plain" "$ratio"
    if ! python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)' "$ratio" "$target"; then
        missed="$missed $kind"
    fi
done
if [ -n "$missed" ]; then
    echo "speed: NOT MET (target: ratio to djpeg with SIMD at most 1.0, progressive 0.8) for:$missed"
else
    echo "speed: ok (every ratio to djpeg with SIMD at most 1.0, progressive at most 0.8)"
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

# Progressive files hold the whole frame's coefficients, and a byte a block
# of bookkeeping: 6000 x 4000 is
# 375 x 250 MCUs, 4:2:0 six blocks each, 4:4:4 three of 750 x 500 blocks.
/usr/bin/time -f "%M" -o "$work/base.kb" "$tool" convert --format pnm "$work/420.jpg" - > /dev/null
base=$(cat "$work/base.kb")
for kind in p420 p444; do
    case $kind in
    p420) coef=$((375 * 250 * 6 * 129 / 1024)) ;;
    p444) coef=$((750 * 500 * 3 * 129 / 1024)) ;;
    esac
    /usr/bin/time -f "%M" -o "$work/$kind.kb" "$tool" convert --format pnm "$work/$kind.jpg" - > /dev/null
    peak=$(cat "$work/$kind.kb")
    want=$((coef + base))
    echo "peak resident $kind: ${peak} KB; coefficients ${coef} KB + baseline 4:2:0 ${base} KB = ${want} KB"
    if [ $((peak * 10)) -gt $((want * 11)) ] || [ $((peak * 10)) -lt $((want * 9)) ]; then
        echo "memory $kind: NOT MET (target: within 10 % of ${want} KB)"
        status=1
    else
        echo "memory $kind: ok (within 10 % of ${want} KB)"
    fi
done
[ -z "$missed" ] || status=1
exit "$status"
