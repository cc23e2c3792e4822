#!/usr/bin/env bash
# Document properties, whole processes: the module's command with the full
# property reader against ExifTool, one process per file on both sides, over
# every TIFF and JPEG file of the shared corpus; then the full reader on a
# TIFF with 10,000 and with 20,000 tags in its directory, whose times must
# grow linearly. Exits 1 when a target is missed: the module's time at most
# ExifTool's (ratio ours/exiftool <= 1.0), and the 20,000-tag time, less a
# process's fixed cost, at most 2.5 times the 10,000-tag one (2 is linear).
# Usage: compare.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
corpus="$root/../shared/corpus"
tool="$build/tiffjfif"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v exiftool > /dev/null || { echo "exiftool is not installed (libimage-exiftool-perl)"; exit 1; }
command -v hyperfine > /dev/null || { echo "hyperfine is not installed"; exit 1; }

# median CMD and paired CMD_A CMD_B PAIRS.
source "$(dirname "$0")/../timing.sh"

# A TIFF of 4x4 grey pixels whose directory holds $2 tags in all: the image's
# own, then private ones of four kinds in turn (short text in the entry, text
# at an offset, a short, a rational).
make_tiff() {
    python3 - "$1" "$2" <<'PY'
import struct, sys
path, total = sys.argv[1], int(sys.argv[2])
pixels = bytes(16)
entries, data = [], bytearray()
count = total
header = 8
ifd = header
values = ifd + 2 + 12 * count + 4
def put(blob):
    at = values + len(data)
    data.extend(blob)
    if len(data) % 2: data.append(0)
    return at
strip = put(pixels)
image = [(256, 3, 1, 4), (257, 3, 1, 4), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
         (273, 4, 1, strip), (277, 3, 1, 1), (278, 3, 1, 4), (279, 4, 1, 16)]
for tag, type_, n, value in image:
    entries.append(struct.pack('<HHI', tag, type_, n) +
                   (struct.pack('<HH', value, 0) if type_ == 3 else struct.pack('<I', value)))
tag = 65535 - (count - len(image))
for i in range(count - len(image)):
    kind = i % 4
    if kind == 0:
        entries.append(struct.pack('<HHI', tag, 2, 4) + b'ab%d\0' % (i % 10))
    elif kind == 1:
        text = b'value number %d\0' % i
        entries.append(struct.pack('<HHII', tag, 2, len(text), put(text)))
    elif kind == 2:
        entries.append(struct.pack('<HHIHH', tag, 3, 1, i & 0xFFFF, 0))
    else:
        entries.append(struct.pack('<HHII', tag, 5, 1, put(struct.pack('<II', i, 7))))
    tag += 1
with open(path, 'wb') as f:
    f.write(b'II*\0' + struct.pack('<I', ifd) + struct.pack('<H', count) + b''.join(entries) +
            struct.pack('<I', 0) + bytes(data))
PY
}

# The command must take --full-properties before the measurements start.
make_tiff "$work/probe.tif" 20
"$tool" info --full-properties "$work/probe.tif" > /dev/null ||
    { echo "$tool info --full-properties does not work"; exit 1; }

find "$corpus" -type f \( -iname '*.tif' -o -iname '*.tiff' -o -iname '*.jpg' -o -iname '*.jpeg' \) |
    sort > "$work/files"
n=$(wc -l < "$work/files")
ours=$(median "sh -c 'while read -r f; do $tool info --full-properties \"\$f\" > /dev/null 2>&1 || true; done < $work/files'")
peer=$(median "sh -c 'while read -r f; do exiftool -j -n \"\$f\" > /dev/null 2>&1 || true; done < $work/files'")
python3 -c 'import sys; n,o,p=sys.argv[1],float(sys.argv[2]),float(sys.argv[3]); print("corpus, %s files, a process each: ours %.3f s, exiftool %.3f s, ratio ours/exiftool %.3f" % (n,o,p,o/p))' \
    "$n" "$ours" "$peer"
status=0
if python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)' "$ours" "$peer"; then
    echo "speed: ok (ratio to exiftool at most 1.0)"
else
    echo "speed: NOT MET (target: ratio to exiftool at most 1.0)"
    status=1
fi

# The full reader's time against the number of tags.
make_tiff "$work/tags10k.tif" 10000
make_tiff "$work/tags20k.tif" 20000
# The same command on the 20-tag file is the fixed cost of a process, taken off both.
t0=$(median "$tool info --full-properties $work/probe.tif > /dev/null")
t10=$(median "$tool info --full-properties $work/tags10k.tif > /dev/null")
t20=$(median "$tool info --full-properties $work/tags20k.tif > /dev/null")
python3 -c 'import sys; z,a,b=map(float,sys.argv[1:]); print("full reader: 20 tags %.4f s, 10,000 tags %.4f s, 20,000 tags %.4f s; less the 20-tag time %.4f and %.4f s, ratio %.2f (linear: 2)" % (z,a,b,a-z,b-z,(b-z)/(a-z)))' \
    "$t0" "$t10" "$t20"
if python3 -c 'import sys; z,a,b=map(float,sys.argv[1:]); sys.exit(0 if b-z <= 2.5*(a-z) else 1)' "$t0" "$t10" "$t20"; then
    echo "linear: ok (20,000 tags at most 2.5 times 10,000)"
else
    echo "linear: NOT MET (target: 20,000 tags at most 2.5 times 10,000, less the fixed cost)"
    status=1
fi
exit "$status"
