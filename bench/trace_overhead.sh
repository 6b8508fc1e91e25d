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

source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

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
