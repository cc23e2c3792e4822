#!/usr/bin/env bash
# Batch conversion: files per second over the shared corpus with 1 ... N jobs
# (N = the core count, or MAX_JOBS when smaller), each the median of RUNS whole
# runs of
#   tiffjfif convert -q --jobs J -r FOLDER -o DIR
# where FOLDER holds COPIES (default 8) copies of the corpus's TIFF and JPEG
# files (links, each copy in its own subfolder, so that the batch is long
# beside its largest file), and the scaling against one job (target: at least
# 0.8 x linear).
# Usage: scaling.sh BUILD_DIR [RUNS] [CORPUS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-3}
corpus=${3:-../shared/corpus}
tool="$build/tiffjfif"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find "$corpus" -type f \( -name '*.tif' -o -name '*.tiff' -o -name '*.jpg' -o -name '*.jpeg' \) | sort > "$work/list"
if [ ! -s "$work/list" ]; then echo "no corpus files under $corpus"; exit 1; fi
copies=${COPIES:-8}
for c in $(seq 1 "$copies"); do
    mkdir -p "$work/in/copy$c"
    n=0
    while read -r f; do
        n=$((n + 1))
        ln -s "$(realpath "$f")" "$work/in/copy$c/$n-$(basename "$f")"
    done < "$work/list"
done
files=$(find "$work/in" -type l | wc -l)
echo "$files files ($copies copies of $(wc -l < "$work/list") corpus files)"
cores=$(nproc)
if [ -n "${MAX_JOBS:-}" ] && [ "$MAX_JOBS" -lt "$cores" ]; then cores=$MAX_JOBS; fi
printf '%-5s %10s %10s %12s\n' jobs seconds files/s scaling
status=0
base=""
for jobs in $(seq 1 "$cores"); do
    times=()
    for run in $(seq 1 "$runs"); do
        rm -rf "$work/out"
        start=$(date +%s.%N)
        # Some corpus files are refused or damaged (exit 1 or 3); anything
        # else means the run itself failed and its time says nothing.
        rc=0
        "$tool" convert -q --jobs "$jobs" -r "$work/in" -o "$work/out" > /dev/null 2>&1 || rc=$?
        case $rc in 0|1|3) ;; *) echo "convert failed (exit $rc) with $jobs jobs"; exit 1 ;; esac
        end=$(date +%s.%N)
        times+=("$(python3 -c "print($end - $start)")")
    done
    median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}')
    rate=$(python3 -c "print($files / $median)")
    [ -z "$base" ] && base=$rate
    scaling=$(python3 -c "print($rate / ($base * $jobs))")
    printf '%-5s %10.3f %10.1f %11.2fx\n' "$jobs" "$median" "$rate" "$scaling"
    if python3 -c "import sys; sys.exit(0 if $scaling >= 0.8 else 1)"; then :; else
        echo "NOT MET: $jobs jobs scale at ${scaling} of linear (target 0.8)"; status=1
    fi
done
exit $status
