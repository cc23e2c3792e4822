# Timing helpers of the whole-process benchmarks, sourced by their scripts
# (which set $work, a scratch folder, and $runs).

# Median wall time of a command in seconds, over $runs runs after one warm-up.
median() {
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/t.json" "$1" > /dev/null
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/t.json"
}

# Median of the time ratios of pairs of runs of two commands (output to
# /dev/null), each pair's order alternating, after one warm-up run of each.
paired() {
    python3 - "$1" "$2" "$3" <<'PY'
import shlex, statistics, subprocess, sys, time
a, b, pairs = shlex.split(sys.argv[1]), shlex.split(sys.argv[2]), int(sys.argv[3])
def run(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start
run(a); run(b)
ratios = []
for i in range(pairs):
    if i % 2 == 0:
        ta = run(a); tb = run(b)
    else:
        tb = run(b); ta = run(a)
    ratios.append(ta / tb)
print(statistics.median(ratios))
PY
}
