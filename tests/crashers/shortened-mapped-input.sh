#!/bin/sh
# A mapped input that another process shortens while the command converts it.
# Makes a 192 MB uncompressed TIFF (8000 x 8000 RGB, 16 rows a strip), starts
# a conversion and shortens the input to 1 MB while the rows are written: to
# PNG (the writer reads the rows in the mapping) and to PNM through a pipe
# that stalls (writev takes the rows from the mapping). The command used to
# die of SIGBUS (exit status 135) and leave its temporary output behind; it
# must fail with status 1, say that the file changed, and leave nothing.
#
#   tests/crashers/shortened-mapped-input.sh BUILD_DIR
#
# Needs ppm2tiff (libtiff-tools) and about 400 MB in TMPDIR.
set -eu
build=${1:?usage: $0 BUILD_DIR}
tool=$build/tiffjfif
work=$(mktemp -d "${TMPDIR:-/tmp}/shortened-mapped-input.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

if [ -x "$build/tiffjfif_photo_ppm" ]; then
    "$build/tiffjfif_photo_ppm" 8000 8000 > big.ppm
else
    { printf 'P6\n8000 8000\n255\n'; head -c 192000000 /dev/urandom; } > big.ppm
fi
ppm2tiff -c none -r 16 big.ppm big.tif
rm big.ppm

failed=0
check() { # NAME STATUS
    leftover=$(ls -A | grep '^\.' || true)
    if [ "$2" -eq 1 ] && grep -q 'the file changed while it was read' err && [ -z "$leftover" ]; then
        echo "$1: ok (exit status 1: $(cat err))"
    else
        echo "$1: FAILED: exit status $2, left behind: [${leftover}], messages: $(cat err)"
        failed=1
    fi
}

cp big.tif in.tif
status=0
"$tool" convert in.tif out.png 2> err &
pid=$!
sleep 1
truncate -s 1M in.tif
wait "$pid" || status=$?
check "PNG into a file" "$status"
rm -f out.png

cp big.tif in.tif
mkfifo out.ppm
status=0
"$tool" convert in.tif out.ppm 2> err &
pid=$!
{ head -c 1048576 > /dev/null; sleep 1; cat > /dev/null; } < out.ppm &
reader=$!
sleep 0.5
truncate -s 1M in.tif
wait "$pid" || status=$?
wait "$reader" || true
check "PNM into a pipe" "$status"

exit "$failed"
