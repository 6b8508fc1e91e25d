#!/usr/bin/env bash
# What flush_trace costs a start-up-heavy command when nothing changes the
# mode: runs it with and without the tracer, interleaved, and prints the
# ratio of the median wall times. Goal: at most 1.05.
#
#   bench/trace_overhead.sh [FLUSH_TRACE [RUNS]]
#
# FLUSH_TRACE defaults to build/release/flush_trace/flush_trace, RUNS to 40.
# The command is Debian's own python3 (a pyenv shim on PATH would start many
# processes of its own).
set -euo pipefail
tracer=${1:-build/release/flush_trace/flush_trace}
runs=${2:-40}
command=(/usr/bin/python3 -c 'import ssl, sqlite3, decimal, json, ctypes')
report=$(mktemp)
trap 'rm -f "$report"' EXIT

# Wall time of one run, in nanoseconds.
time_once() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $((end - start))
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

"${command[@]}" # warm the file cache
plain=()
traced=()
for ((i = 0; i < runs; ++i)); do
    plain+=("$(time_once "${command[@]}")")
    traced+=("$(time_once "$tracer" -o "$report" -- "${command[@]}")")
done
plain_median=$(printf '%s\n' "${plain[@]}" | median)
traced_median=$(printf '%s\n' "${traced[@]}" | median)
tail -n 1 "$report"
awk -v p="$plain_median" -v t="$traced_median" -v n="$runs" 'BEGIN {
    printf "median of %d runs: %.1f ms without, %.1f ms with flush_trace: ratio %.3f\n", n, p / 1e6, t / 1e6, t / p }'
