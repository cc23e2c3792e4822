#!/usr/bin/env bash
# PNG output, whole processes in one run: `tiffjfif convert` at each
# --png-level against `vips copy` (libvips) and ImageMagick's `convert` at
# their defaults, on the bench's 24-megapixel photograph as a quality-90
# 4:2:0 JPEG and as an LZW RGB TIFF (16 rows per strip), and on a 300-dpi A4
# text page (bench/png/page_pnm.cpp) as a CCITT G4 bilevel TIFF and as an LZW
# grey TIFF. Every command runs pinned to the cores of MANY_CPUS (default:
# all this process may use), then of TWO_CPUS (default 0,1).
# Targets (exit 1 when one is missed), at the default level:
#   - the time ratio ours / vips, the median of paired runs in alternating
#     order, at most 0.3 on 4 cores or more, at most 0.6 on fewer;
#   - the file at most 1.05 x ImageMagick's, and at the small level at most
#     ImageMagick's;
#   - every PNG written, at every level, decodes (Pillow) to exactly the
#     pixels of the command's PNM output;
#   - peak memory does not grow with the image height: a 6000 x 16000 JPEG's
#     PNG takes less than 1 MiB more than a 6000 x 2000 one's.
# The level table (seconds and MB per level and image) is the trade-off the
# README describes. Usage: compare.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tool="$build/tiffjfif"
many=${MANY_CPUS:-$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')}
two=${TWO_CPUS:-0,1}
# Pillow is Debian's (python3-pil), for Debian's python.
pil=/usr/bin/python3

"$build/tiffjfif_photo_ppm" 6000 4000 > "$work/photo.ppm"
cjpeg -quality 90 -sample 2x2 "$work/photo.ppm" > "$work/photo.jpg"
ppm2tiff -r 16 -c lzw "$work/photo.ppm" "$work/photo.tif"
"$build/tiffjfif_page_pnm" 2480 3508 bilevel > "$work/page.pbm"
"$build/tiffjfif_page_pnm" 2480 3508 > "$work/page.pgm"
ppm2tiff -R 300 -c g4 "$work/page.pbm" "$work/bilevel.tif"
ppm2tiff -R 300 -r 64 -c lzw "$work/page.pgm" "$work/grey.tif"
images="photo.jpg photo.tif bilevel.tif grey.tif"

# median CMD and paired CMD_A CMD_B PAIRS (hyperfine's warnings about a busy
# machine left out).
source "$(dirname "$0")/../timing.sh"
size() { stat -c %s "$1"; }
mb() { python3 -c 'import sys; print("%.3f" % (int(sys.argv[1]) / 1e6))' "$1"; }
le() { python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)' "$1" "$2"; }
missed=""

# Every PNG decodes to the pixels of the PNM output.
for img in $images; do
    "$tool" convert --format pnm "$work/$img" "$work/${img%.*}_${img#*.}.pnm"
    for level in fast default small; do
        "$tool" convert --png-level $level "$work/$img" "$work/${img%.*}_${img#*.}_$level.png"
    done
done
if ! "$pil" - "$work" <<'PY'; then missed="$missed pixels"; fi
import glob, os, sys
from PIL import Image
bad = 0
for png in sorted(glob.glob(os.path.join(sys.argv[1], "*_*_*.png"))):
    ref = png.rsplit("_", 1)[0] + ".pnm"
    a, b = Image.open(png), Image.open(ref)
    if a.size != b.size or a.convert("RGBA").tobytes() != b.convert("RGBA").tobytes():
        print("pixels: %s differs from the PNM output" % os.path.basename(png)); bad = 1
print("pixels: every PNG at every level is the PNM output" if not bad else "pixels: NOT MET")
sys.exit(bad)
PY

for cpus in "$many" "$two"; do
    if ! taskset -c "$cpus" true 2> /dev/null; then
        echo "cores $cpus: not on this machine, skipped"
        continue
    fi
    cores=$(taskset -c "$cpus" nproc)
    target=0.3
    [ "$cores" -ge 4 ] || target=0.6
    pin="taskset -c $cpus"
    echo
    echo "$cores cores (taskset -c $cpus); time ratio target $target"
    printf '%-12s %8s %8s %8s %8s %10s %10s %10s %8s\n' image ours_s vips_s magick_s ratio ours_MB vips_MB magick_MB size
    levels=""
    for img in $images; do
        in="$work/$img"
        ours=$(median "$pin $tool convert $in $work/ours.png" 2> /dev/null)
        vips=$(median "$pin vips copy $in $work/vips.png" 2> /dev/null)
        start=$(date +%s.%N)
        $pin convert "$in" "$work/magick.png"
        magick=$(python3 -c "import sys; print($(date +%s.%N) - $start)")
        ratio=$(paired "$pin $tool convert $in $work/ours.png" "$pin vips copy $in $work/vips.png" $((2 * runs)))
        o=$(size "$work/ours.png") v=$(size "$work/vips.png") m=$(size "$work/magick.png")
        rel=$(python3 -c "print('%.3f' % ($o / $m))")
        printf '%-12s %8.3f %8.3f %8.3f %8.2f %10s %10s %10s %8s\n' "$img" "$ours" "$vips" "$magick" \
            "$ratio" "$(mb "$o")" "$(mb "$v")" "$(mb "$m")" "$rel"
        le "$ratio" "$target" || missed="$missed time:$img@$cores"
        le "$rel" 1.05 || missed="$missed size:$img"
        for level in fast small; do
            t=$(median "$pin $tool convert --png-level $level $in $work/$level.png" 2> /dev/null)
            levels="$levels$(printf '%-12s %-8s %8.3f %10s %8.3f' "$img" "$level" "$t" \
                "$(mb "$(size "$work/$level.png")")" \
                "$(python3 -c "print($(size "$work/$level.png") / $m)")")"$'\n'
            [ $level = small ] && { le "$(size "$work/small.png")" "$m" || missed="$missed small-size:$img"; }
        done
        levels="$levels$(printf '%-12s %-8s %8.3f %10s %8s' "$img" default "$ours" "$(mb "$o")" "$rel")"$'\n'
    done
    echo "--png-level on $cores cores:"
    printf '%-12s %-8s %8s %10s %8s\n' image level seconds MB magick
    printf '%s' "$levels"
done

# Peak memory with the image height: the bands in flight are bounded.
for h in 2000 16000; do
    "$build/tiffjfif_photo_ppm" 6000 $h | cjpeg -quality 90 -sample 2x2 > "$work/h$h.jpg"
    /usr/bin/time -f "%M" -o "$work/h$h.kb" taskset -c "$many" "$tool" convert "$work/h$h.jpg" "$work/h.png"
done
short=$(cat "$work/h2000.kb") tall=$(cat "$work/h16000.kb")
echo
echo "peak resident: 6000x2000 ${short} KB, 6000x16000 ${tall} KB, difference $((tall - short)) KB"
[ $((tall - short)) -lt 1024 ] || missed="$missed memory"

if [ -n "$missed" ]; then
    echo "png: NOT MET:$missed"
    exit 1
fi
echo "png: ok (time ratios, sizes, pixels and memory within their targets)"
