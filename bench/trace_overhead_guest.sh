#!/usr/bin/env bash
# What flush_trace's AArch64 watcher costs per watched write, inside the
# arm64 guest (Debian's arm64 kernel under qemu-system-aarch64, as the arm64
# preset's guest leg boots it):
#  1. 20,000 fesetround calls (each an MSR FPCR in the C library), with and
#     without the tracer; the difference per call.
#  2. The floor: a bare ptrace breakpoint round trip in the same guest (a
#     child stops at a BRK #0; the tracer reads its registers, moves it on and
#     resumes it); and the ratio of a write to it.
# Each is timed by the guest itself (bench/guest_timing.c), RUNS times,
# interleaved; medians.
#
#   bench/trace_overhead_guest.sh [ARM64_BUILD [RUNS]]
#
# ARM64_BUILD defaults to build/arm64 (the arm64 preset's build, with its
# tests built), RUNS to 5. Needs qemu-system-aarch64, the kernel and busybox
# that cmake/fetch_guest.sh fetches, and aarch64-linux-gnu-gcc.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/timing.sh
build=${1:-build/arm64}
runs=${2:-5}
calls=10000 # loops of two fesetround calls
cache=${XDG_CACHE_HOME:-}
[[ $cache == /* ]] || cache=${HOME:-}/.cache
guest=$cache/flush_check/linux-arm64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

aarch64-linux-gnu-gcc -O2 -static bench/guest_timing.c -o "$work/guest_timing"
printf '%s\n' "$work/guest_timing" "$build/flush_trace/flush_trace" "$build/tests/fpcr_program" >"$work/files"
: >"$work/rows"
for ((i = 0; i < runs; i++)); do
    printf 'bare_%d\tguest_timing brk %d\n' "$i" $((2 * calls)) >>"$work/rows"
    printf 'plain_%d\tguest_timing run fpcr_program rounding %d\n' "$i" "$calls" >>"$work/rows"
    printf 'traced_%d\tguest_timing run flush_trace -o /tmp/report fpcr_program rounding %d\n' "$i" "$calls" >>"$work/rows"
done
bash tests/guest/boot.sh "$work/guest" "$(command -v qemu-system-aarch64)" "$guest/vmlinuz" "$guest/busybox" \
    /usr/aarch64-linux-gnu/lib "$work/rows" "$work/files" >&2

# The elapsed microseconds each row of a kind printed, one a line.
elapsed() {
    tr -d '\r' <"$work/guest/console.log" |
        awk -v kind="$1" '$1 == "@@row" { row = $2; sub(/_[0-9]+$/, "", row) } row == kind && $1 == "elapsed_us" { print $2 }'
}
bare=$(elapsed bare | median)
plain=$(elapsed plain | median)
traced=$(elapsed traced | median)
writes=$((2 * calls))
awk -v bare="$bare" -v plain="$plain" -v traced="$traced" -v writes="$writes" 'BEGIN {
    write = (traced - plain) / writes
    floor = bare / writes
    printf "guest: %d fesetround calls: %.1f ms untraced, %.1f ms traced\n", writes, plain / 1000, traced / 1000
    printf "guest: a watched write %.1f us; a bare BRK round trip %.1f us; ratio %.2f\n", write, floor, write / floor
}'
