#!/usr/bin/env bash
# What flush_scan costs, against the single byte search it replaces.
#  1. Over the shared objects of a folder (default /usr/lib/x86_64-linux-gnu,
#     1,000 to 1,700 of them on Debian 12 with what the tests install), with
#     a warm file cache: flush_scan, and `LC_ALL=C grep -c -a -P` of the
#     18 bytes of GCC's x86-64 fast-math start-up code (STMXCSR; OR 0x8040;
#     LDMXCSR) over the same files, interleaved, which goes first
#     alternating. Prints each one's median wall time and the median of the
#     rounds' ratios scan/grep. Goal: at most 1.0 (no slower than the
#     pattern search, while exact).
#  2. flush_scan's peak memory on one large library (PyTorch's libtorch_cpu
#     where Debian's libtorch1.13 is installed, else the largest object of the
#     folder).
#     Goal: under 200 MB.
#
#   bench/scan_speed.sh [FLUSH_SCAN [FOLDER [RUNS]]]
#
# FLUSH_SCAN defaults to build/release/flush_scan/flush_scan, RUNS to 11.
# Each timed run of flush_scan is a first scan, with a cache of its own,
# empty; a last run, with the cache the one before it filled, gives the
# time of a later scan of the same files.
set -euo pipefail
scanner=${1:-build/release/flush_scan/flush_scan}
folder=${2:-/usr/lib/x86_64-linux-gnu}
runs=${3:-11}
[[ -x $scanner ]] || { echo "scan_speed.sh: no flush_scan at $scanner" >&2; exit 2; }
source "$(dirname "$0")/timing.sh"

list=$(mktemp)
cache=$(mktemp -d)
trap 'rm -rf "$list" "$cache"' EXIT
find "$folder" -type f -name '*.so*' -print0 | sort -z > "$list"
files=$(tr -cd '\0' < "$list" | wc -c)
bytes=$(xargs -0 -a "$list" cat | wc -c)
echo "scan_speed: $files shared objects, $((bytes / 1000000)) MB, in $folder"
xargs -0 -a "$list" cat > /dev/null # a warm file cache for both

pattern='\x0f\xae\x5c\x24\xfc\x81\x4c\x24\xfc\x40\x80\x00\x00\x0f\xae\x54\x24\xfc'
scan() {
    rm -rf "$cache" && mkdir "$cache"
    XDG_CACHE_HOME=$cache xargs -0 -a "$list" "$scanner" > /dev/null
}
search() { xargs -0 -a "$list" env LC_ALL=C grep -c -a -P "$pattern" > /dev/null || true; }

scan_times=() search_times=() ratios=()
for ((round = 0; round < runs; ++round)); do
    if ((round % 2 == 0)); then
        s=$(time_once scan); g=$(time_once search)
    else
        g=$(time_once search); s=$(time_once scan)
    fi
    scan_times+=("$s") search_times+=("$g")
    ratios+=("$(awk -v s="$s" -v g="$g" 'BEGIN { printf "%.4f", s / g }')")
done
scan_median=$(printf '%s\n' "${scan_times[@]}" | median)
search_median=$(printf '%s\n' "${search_times[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)
printf 'flush_scan      %8.3f s (median of %d)\n' "$(awk -v n="$scan_median" 'BEGIN { print n / 1e9 }')" "$runs"
printf 'grep -c -a -P   %8.3f s\n' "$(awk -v n="$search_median" 'BEGIN { print n / 1e9 }')"
printf 'ratio scan/grep %8.3f (goal: at most 1.0)\n' "$ratio"
later=$(XDG_CACHE_HOME=$cache time_once xargs -0 -a "$list" "$scanner")
printf 'a later scan    %8.3f s (what the first kept read back)\n' "$(awk -v n="$later" 'BEGIN { print n / 1e9 }')"
XDG_CACHE_HOME=$cache xargs -0 -a "$list" "$scanner" | tail -n 1

large=""
for candidate in /usr/lib/x86_64-linux-gnu/libtorch_cpu.so.*.*.*; do
    [[ -f $candidate ]] && large=$candidate
done
[[ -n $large ]] || large=$(xargs -0 -a "$list" stat -c "%s %n" | sort -n | tail -n 1 | cut -d " " -f 2-)
rm -rf "$cache" && mkdir "$cache"
peak=$( { XDG_CACHE_HOME=$cache /usr/bin/time -f '%M' "$scanner" "$large" > /dev/null; } 2>&1 | tail -n 1)
echo "peak memory on $large ($(($(stat -c %s "$large") / 1000000)) MB): $((peak / 1000)) MB (goal: under 200 MB)"
