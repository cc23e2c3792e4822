#!/bin/sh
# A batch conversion on several threads under ThreadSanitizer: the command of
# a -DTJ_SANITIZE_THREADS=ON build converts every file of the shared corpus
# with --jobs 8, to PNG and to PNM (one module shared by the threads, the
# host's services called from all of them), and `info` with the XMP
# service. A data race ends the command with status 66; files that
# fail or are damaged (1, 3) are the corpus's own business.
#
#   tests/tsan_batch.sh TSAN_BUILD CORPUS
set -u
build=${1:?usage: $0 TSAN_BUILD CORPUS}
corpus=${2:?usage: $0 TSAN_BUILD CORPUS}
tool=$build/tiffjfif
[ -x "$tool" ] || { echo "tsan batch: no command at $tool"; exit 1; }
[ -d "$corpus" ] || { echo "tsan batch: no corpus at $corpus: skipped"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tsan-batch.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TSAN_OPTIONS="halt_on_error=1:exitcode=66${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
export TJ_MODULE="$build/libtiffjfif.so"

failed=0
run() { # NAME COMMAND...
    name=$1
    shift
    "$@" > "$work/$name.out" 2> "$work/$name.err"
    status=$?
    if [ $status = 66 ] || grep -q 'ThreadSanitizer' "$work/$name.err"; then
        echo "tsan batch: $name: a data race"
        grep -A 30 'WARNING: ThreadSanitizer' "$work/$name.err" | head -60
        failed=1
    elif [ $status != 0 ] && [ $status != 1 ] && [ $status != 3 ]; then
        echo "tsan batch: $name: exit status $status"
        tail -5 "$work/$name.err"
        failed=1
    else
        echo "tsan batch: $name: no race (exit status $status)"
    fi
}
run png "$tool" convert -q --jobs 8 -r "$corpus" -o "$work/png" --report "$work/png.jsonl"
run pnm "$tool" convert -q --jobs 8 --format pnm -r "$corpus" -o "$work/pnm"
# The full property reader and the XMP service on files that hold packets.
run info "$tool" info --full-properties --xmp service "$corpus"/pillow/xmp_test.jpg \
    "$corpus"/exiftool/XMP.jpg
exit $failed
