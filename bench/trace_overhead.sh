#!/usr/bin/env bash
# What flush_trace costs.
#  1. A start-up-heavy command where nothing changes the mode: run with and
#     without the tracer, interleaved; the ratio of the median wall times.
#     Goal: at most 1.10.
#  2. Each watched write: 100,000 fesetround calls (each one LDMXCSR in libm)
#     with and without the tracer; the difference per call.
#  3. The floor under it: a bare ptrace breakpoint round trip (the child stops
#     at an int3, the tracer waits for it and lets it go on), timed here, on
#     this machine, in the same run; and the ratio of a write to it. Goal: at
#     most 1.5.
#
# Or two builds of the tracer against each other (a change that should cost
# nothing shows a ratio of 1):
#  A/B. For each of the commands of 1 and 2: a warm-up run of each build,
#     then RUNS rounds of both, which goes first alternating; the median wall time of each, and the
#     median of the rounds' ratios A/B with the middle half of them (the
#     first and third quartiles): above 1, A costs more. Each build's last
#     report line is shown, for the answers to be compared too.
#
#   bench/trace_overhead.sh [FLUSH_TRACE [RUNS]]
#   bench/trace_overhead.sh --vs OTHER_FLUSH_TRACE [FLUSH_TRACE [RUNS]]
#
# FLUSH_TRACE defaults to build/release/flush_trace/flush_trace, RUNS to 40;
# with --vs, A is FLUSH_TRACE and B is OTHER_FLUSH_TRACE. The command is
# Debian's own python3 (a pyenv shim on PATH would start many processes of
# its own). Needs cc for the fesetround loop.
set -euo pipefail
other=""
if [[ ${1:-} == --vs ]]; then
    other=${2:?"usage: $0 --vs OTHER_FLUSH_TRACE [FLUSH_TRACE [RUNS]]"}
    shift 2
elif [[ ${1:-} == --vs=* ]]; then
    other=${1#--vs=}
    shift
fi
tracer=${1:-build/release/flush_trace/flush_trace}
runs=${2:-40}
for program in "$tracer" ${other:+"$other"}; do
    [[ -x $program ]] || { echo "trace_overhead.sh: no flush_trace at $program" >&2; exit 2; }
done
command=(/usr/bin/python3 -c 'import ssl, sqlite3, decimal, json, ctypes')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
report=$scratch/report

source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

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

# The first and third quartiles and the median of numbers, one a line.
quartiles() {
    sort -g | awk '{ a[NR] = $1 }
        function at(q,   i, f) { i = 1 + q * (NR - 1); f = int(i); return a[f] + (i - f) * (a[f + 1] - a[f]) }
        END { a[NR + 1] = a[NR]; printf "%.3f %.3f %.3f\n", at(0.25), at(0.5), at(0.75) }'
}

# Times flush_trace A and B on the command "$@" (its name is LABEL), with a
# warm-up run of each, then RUNS rounds of A and B (A first in one round, B
# in the next); prints both medians and the median of the rounds' ratios A/B.
compare() {
    local label=$1 a=() b=() ratios=() i ta tb low ratio high
    shift
    "$tracer" -o "$report.a" -- "$@" >/dev/null
    "$other" -o "$report.b" -- "$@" >/dev/null
    for ((i = 0; i < runs; ++i)); do
        # Which goes first alternates, so that an advantage of going first
        # (or second) cancels out.
        if ((i % 2 == 0)); then
            ta=$(time_once "$tracer" -o "$report.a" -- "$@")
            tb=$(time_once "$other" -o "$report.b" -- "$@")
        else
            tb=$(time_once "$other" -o "$report.b" -- "$@")
            ta=$(time_once "$tracer" -o "$report.a" -- "$@")
        fi
        a+=("$ta")
        b+=("$tb")
        ratios+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.6f", a / b }')")
    done
    echo "A's report: $(tail -n 1 "$report.a")"
    echo "B's report: $(tail -n 1 "$report.b")"
    read -r low ratio high < <(printf '%s\n' "${ratios[@]}" | quartiles)
    awk -v l="$label" -v n="$runs" -v a="$(printf '%s\n' "${a[@]}" | median)" -v b="$(printf '%s\n' "${b[@]}" | median)" \
        -v r="$ratio" -v lo="$low" -v hi="$high" 'BEGIN {
        printf "%s: %d rounds of A and B: median %.1f ms A, %.1f ms B; A/B: median %.3f of the rounds (middle half %.3f to %.3f)\n",
            l, n, a / 1e6, b / 1e6, r, lo, hi }'
}

if [[ -n $other ]]; then
    echo "A: $tracer"
    echo "B: $other"
    compare start-up "${command[@]}"
    runs=$(((runs + 3) / 4))
    compare "watched writes (100000 fesetround calls)" "$scratch/rounding"
    exit 0
fi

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

runs=$(((runs + 3) / 4))
read -r plain traced < <(medians "$scratch/rounding")
tail -n 1 "$report"
awk -v p="$plain" -v t="$traced" -v n="$runs" 'BEGIN {
    printf "watched writes: median of %d runs of 100000 fesetround calls: %.1f ms without, %.1f ms with: %.2f us a write\n",
        n, p / 1e6, t / 1e6, (t - p) / 1e3 / 100000 }'
per_write=$(awk -v p="$plain" -v t="$traced" 'BEGIN { printf "%.3f", (t - p) / 1e3 / 100000 }')

cat >"$scratch/round_trip.c" <<'C'
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
/* A child that stops at an int3 100000 times; the tracer resumes it each
   time: the least any tracer pays per breakpoint. Prints microseconds each. */
int main(void) {
    enum { traps = 100000 };
    pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        for (int i = 0; i < traps; ++i) __asm__ volatile("int3");
        _exit(0);
    }
    int status;
    waitpid(child, &status, 0);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    ptrace(PTRACE_CONT, child, 0, 0);
    for (int i = 0; i < traps; ++i) {
        waitpid(child, &status, 0);
        ptrace(PTRACE_CONT, child, 0, 0);
    }
    waitpid(child, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%.3f\n", ((end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec)) / 1e3 / traps);
    return 0;
}
C
cc -O2 -o "$scratch/round_trip" "$scratch/round_trip.c"
floors=()
for ((i = 0; i < runs; ++i)); do floors+=("$("$scratch/round_trip")"); done
floor=$(printf '%s\n' "${floors[@]}" | median)
awk -v f="$floor" -v w="$per_write" -v n="$runs" 'BEGIN {
    printf "floor: median of %d runs of 100000 bare ptrace breakpoint round trips: %.2f us each; a watched write is %.2fx that\n",
        n, f, w / f }'
