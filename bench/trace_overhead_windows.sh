#!/usr/bin/env bash
# What flush_trace costs on Windows x86-64, under Wine (the windows preset's
# build; Debian: g++-mingw-w64-x86-64 wine64).
#  1. Start-up: a program that does nothing, with and without the tracer,
#     interleaved; the ratio of the median wall times, and the difference.
#  2. Each watched write: 20,000 LDMXCSR (FTZ on and off in turn at one
#     site) with and without the tracer; the difference per write.
#  3. The floor under it, all of it Wine's: a bare breakpoint round trip
#     through the debugging interface (the child stops at an int3, the
#     debugger waits for the event and continues it), timed here in the same
#     run; and the ratio of a write to it.
#
#   bench/trace_overhead_windows.sh [FLUSH_TRACE_EXE [RUNS]]
#
# FLUSH_TRACE_EXE defaults to build/windows/flush_trace/flush_trace.exe,
# RUNS to 10. WINEPREFIX is used where set; else a prefix of its own is made
# (its first start takes a while, and is not timed).
set -euo pipefail
tracer=${1:-build/windows/flush_trace/flush_trace.exe}
runs=${2:-10}
wine=/usr/lib/wine/wine64
cxx=x86_64-w64-mingw32-g++-posix
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$scratch/wineprefix}
report=$scratch/report

source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

# Runs the program and the traced program RUNS times each, interleaved;
# prints both medians.
medians() {
    local plain=() traced=() i
    "$wine" "$@" >/dev/null # the prefix and the file cache warm
    "$wine" "$tracer" -o "$report" -- "$@" >/dev/null
    for ((i = 0; i < runs; ++i)); do
        plain+=("$(time_once "$wine" "$@")")
        traced+=("$(time_once "$wine" "$tracer" -o "$report" -- "$@")")
    done
    echo "$(printf '%s\n' "${plain[@]}" | median) $(printf '%s\n' "${traced[@]}" | median)"
}

cat >"$scratch/writes.cpp" <<'CPP'
#include <cstdlib>
// FTZ on and off in turn, at one LDMXCSR: "writes 0" does nothing.
__attribute__((noipa)) void write_mode(unsigned value) { asm volatile("ldmxcsr %0" : : "m"(value)); }
int main(int argc, char** argv) {
    const int writes = argc > 1 ? std::atoi(argv[1]) : 0;
    unsigned saved = 0;
    asm volatile("stmxcsr %0" : "=m"(saved));
    for (int i = 0; i < writes; ++i) write_mode(i % 2 == 0 ? saved | 0x8000 : saved);
    return 0;
}
CPP
"$cxx" -O2 -static -o "$scratch/writes.exe" "$scratch/writes.cpp"

read -r plain traced < <(medians "$scratch/writes.exe" 0)
tail -n 1 "$report"
awk -v p="$plain" -v t="$traced" -v n="$runs" 'BEGIN {
    printf "start-up under Wine: median of %d runs: %.1f ms without, %.1f ms with flush_trace: ratio %.3f (%.1f ms more)\n",
        n, p / 1e6, t / 1e6, t / p, (t - p) / 1e6 }'

writes=20000
read -r plain traced < <(medians "$scratch/writes.exe" $writes)
tail -n 1 "$report"
awk -v p="$plain" -v t="$traced" -v n="$runs" -v w=$writes 'BEGIN {
    printf "watched writes under Wine: median of %d runs of %d writes: %.1f ms without, %.1f ms with: %.1f us a write\n",
        n, w, p / 1e6, t / 1e6, (t - p) / 1e3 / w }'
per_write=$(awk -v p="$plain" -v t="$traced" -v w=$writes 'BEGIN { printf "%.3f", (t - p) / 1e3 / w }')

cat >"$scratch/round_trip.cpp" <<'CPP'
#include <windows.h>
#include <cstdio>
#include <cstring>
// Runs itself as "child" under the debugging interface; the child stops at
// an int3 `traps` times, and each time the debugger takes the event and
// continues it (Rip is past the int3 already): the least any debugger pays
// per breakpoint. Prints microseconds each.
int main(int argc, char** argv) {
    constexpr int traps = 20000;
    if (argc == 2 && std::strcmp(argv[1], "child") == 0) {
        for (int i = 0; i < traps; ++i) asm volatile("int3");
        return 0;
    }
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    char command_line[MAX_PATH + 16];
    std::snprintf(command_line, sizeof command_line, "\"%s\" child", self);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, command_line, nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                        &startup, &child)) {
        return 1;
    }
    LARGE_INTEGER frequency, start{}, end{};
    QueryPerformanceFrequency(&frequency);
    int breakpoints = 0;
    for (;;) {
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, INFINITE)) return 1;
        if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
            event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
            if (++breakpoints == 1) QueryPerformanceCounter(&start); // the loader's own
        }
        if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) CloseHandle(event.u.LoadDll.hFile);
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) CloseHandle(event.u.CreateProcessInfo.hFile);
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            QueryPerformanceCounter(&end);
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
    }
    if (breakpoints != traps + 1) return 1;
    std::printf("%.3f\n", (end.QuadPart - start.QuadPart) * 1e6 / frequency.QuadPart / traps);
    return 0;
}
CPP
"$cxx" -O2 -static -o "$scratch/round_trip.exe" "$scratch/round_trip.cpp"
floors=()
for ((i = 0; i < runs; ++i)); do floors+=("$("$wine" "$scratch/round_trip.exe" | tr -d '\r')"); done
floor=$(printf '%s\n' "${floors[@]}" | median)
awk -v f="$floor" -v w="$per_write" -v n="$runs" 'BEGIN {
    printf "floor under Wine: median of %d runs of 20000 bare int3 round trips through the debugging interface: %.1f us each; a watched write is %.2fx that\n",
        n, f, w / f }'
