#!/usr/bin/env bash
# What flush_trace costs.
#  1. A start-up-heavy command where nothing changes the mode: run with and
#     without the tracer, interleaved; the ratio of the median wall times.
#     Goal: at most 1.10.
#  2. Each watched write: 100,000 fesetround calls (each one LDMXCSR in libm)
#     with and without the tracer; the difference per call. Goal: under 10 us.
#
#   bench/trace_overhead.sh [FLUSH_TRACE [RUNS]]
#
# FLUSH_TRACE defaults to build/release/flush_trace/flush_trace, RUNS to 40.
# The command is Debian's own python3 (a pyenv shim on PATH would start many
# processes of its own). Needs cc for the fesetround loop.
set -euo pipefail
tracer=${1:-build/release/flush_trace/flush_trace}
runs=${2:-40}
command=(/usr/bin/python3 -c 'import ssl, sqlite3, decimal, json, ctypes')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
report=$scratch/report

# Wall time of one run, in nanoseconds.
time_once() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $((end - start))
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# Runs "$@" and the traced "$@" RUNS times each, interleaved; prints both medians.
medians() {
    local plain=() traced=() i
    "$@" >/dev/null # warm the file cache
    for ((i = 0; i < runs; ++i)); do
        plain+=("$(time_once "$@")")
        traced+=("$(time_once "$tracer" -o "$report" -- "$@")")
    done
    echo "$(printf '%s\n' "${plain[@]}" | median) $(printf '%s\n' "${traced[@]}" | median)"
}

read -r plain traced < <(medians "${command[@]}")
tail -n 1 "$report"
awk -v p="$plain" -v t="$traced" -v n="$runs" 'BEGIN {
    printf "start-up: median of %d runs: %.1f ms without, %.1f ms with flush_trace: ratio %.3f\n", n, p / 1e6, t / 1e6, t / p }'

cat >"$scratch/rounding.c" <<'C'
#include <fenv.h>
int main(void) {
    for (int i = 0; i < 50000; ++i) {
        fesetround(FE_UPWARD);
        fesetround(FE_TONEAREST);
    }
    return 0;
}
C
cc -O2 -o "$scratch/rounding" "$scratch/rounding.c" -lm
runs=$(((runs + 3) / 4))
read -r plain traced < <(medians "$scratch/rounding")
tail -n 1 "$report"
awk -v p="$plain" -v t="$traced" -v n="$runs" 'BEGIN {
    printf "watched writes: median of %d runs of 100000 fesetround calls: %.1f ms without, %.1f ms with: %.2f us a write\n",
        n, p / 1e6, t / 1e6, (t - p) / 1e3 / 100000 }'
