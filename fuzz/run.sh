#!/bin/sh
# Runs the fuzz targets of a fuzz build (cmake -DTJ_FUZZ=ON with clang) over
# their seeds (fuzz/seeds.sh) and the corpus they grow, and reports the
# executions of each target and what it found.
#
#   fuzz/run.sh BUILD SECONDS PROCESSES [TARGET...]
#       every target (or those named) for SECONDS, each on PROCESSES processes
#       at once, all targets at the same time; new inputs go to
#       BUILD/corpus/TARGET, findings to BUILD/found/TARGET-*
#   fuzz/run.sh --smoke BUILD
#       each target once over its seeds and the regression files of
#       tests/crashers (no mutation): seconds; fails on any finding
#
# A finding is a crash, a sanitizer report or a trap of the harness's
# checks; reproduce it with BUILD/TARGET FILE.
set -u
smoke=0
if [ "${1:-}" = --smoke ]; then
    smoke=1
    shift
fi
build=${1:?usage: $0 [--smoke] BUILD [SECONDS PROCESSES [TARGET...]]}
src=$(cd "$(dirname "$0")/.." && pwd)
targets="fuzz_tiff fuzz_restore fuzz_shrink fuzz_props fuzz_xmp fuzz_writers"
dict_fuzz_tiff=tiff_jpeg.dict
dict_fuzz_restore=tiff_jpeg.dict
dict_fuzz_shrink=tiff_jpeg.dict
dict_fuzz_props=tiff_jpeg.dict
dict_fuzz_xmp=xmp.dict
dict_fuzz_writers=""
# The regression files of targets other than the documents': one extension
# each (the documents' are the .tif and .jpg files, in their seeds).
ext_fuzz_restore=restore
ext_fuzz_shrink=shrink
ext_fuzz_props=props
ext_fuzz_xmp=xmp
ext_fuzz_writers=writer
ext_fuzz_tiff=document
# What a run may take: memory and time per input.
limits="-rss_limit_mb=2560 -malloc_limit_mb=2560 -timeout=20"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [ $smoke = 1 ]; then
    status=0
    for t in $targets; do
        [ -x "$build/$t" ] || { echo "$t: not built"; status=1; continue; }
        eval ext=\$ext_$t
        inputs="$build/seeds/$t"
        set -- "$src"/tests/crashers/*."$ext"
        [ -e "$1" ] || set --
        start=$(date +%s%N)
        if "$build/$t" -runs=0 $limits "$inputs" "$@" > "$build/smoke-$t.log" 2>&1; then
            runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$build/smoke-$t.log" | tail -1)
            echo "$t: ${runs:-?} runs, $((($(date +%s%N) - start) / 1000000)) ms"
        else
            echo "$t: FAILED (see $build/smoke-$t.log)"
            grep -m 5 -E 'ERROR|SUMMARY|deadly signal|Test unit written' "$build/smoke-$t.log"
            status=1
        fi
    done
    exit $status
fi

seconds=${2:?usage: $0 BUILD SECONDS PROCESSES [TARGET...]}
processes=${3:?usage: $0 BUILD SECONDS PROCESSES [TARGET...]}
shift 3
[ $# -gt 0 ] && targets="$*"
mkdir -p "$build/found" "$build/logs"
for t in $targets; do
    [ -x "$build/$t" ] || { echo "$t: not built" >&2; exit 1; }
    mkdir -p "$build/corpus/$t"
    eval dict=\$dict_$t
    dictionary=""
    [ -n "$dict" ] && dictionary="-dict=$src/fuzz/dict/$dict"
    # Small inputs run fast; larger seeds are cut to this length.
    maxlen=65536
    case $t in fuzz_xmp | fuzz_writers) maxlen=16384 ;; esac
    i=0
    while [ $i -lt "$processes" ]; do
        "$build/$t" -max_total_time="$seconds" -max_len=$maxlen $limits $dictionary \
            -print_final_stats=1 \
            -artifact_prefix="$build/found/$t-" "$build/corpus/$t" "$build/seeds/$t" \
            > "$build/logs/$t.$i.log" 2>&1 &
        i=$((i + 1))
    done
done
wait
status=0
for t in $targets; do
    total=0
    for log in "$build/logs/$t".*.log; do
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        total=$((total + ${runs:-0}))
        if grep -q -E '^==[0-9]+==ERROR|deadly signal|Test unit written' "$log"; then
            status=1
            grep -m 3 -E 'SUMMARY|Test unit written' "$log" | sed "s|^|$t: |"
        fi
    done
    echo "$t: $total executions ($processes processes, $seconds s), corpus $(ls "$build/corpus/$t" | wc -l) inputs"
done
found=$(ls "$build/found" 2>/dev/null | wc -l)
echo "findings in $build/found: $found"
exit $status
