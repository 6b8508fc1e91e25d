#!/bin/bash
# Runs a command without and then under flush_trace (report to a file) and
# holds the traced run to the plain one: standard output and error byte for
# byte, and the exit status. Both runs get the same standard input, the same
# file on descriptor 5, the same environment and working folder. The tracer
# must also have written its whole report.
#
# usage: trace_behaviour_same.sh TRACER WORK_DIR [--stdout TEXT] -- COMMAND [ARG...]
#   --stdout TEXT  the traced run's standard output must also be TEXT and a
#                  newline, and its standard error empty (so that a plain run
#                  that misbehaves too is not taken as the reference)
#   A lone %T in COMMAND marks where the tracer goes (after a launcher that
#   prepares what it inherits); without one the tracer goes first.
set -u
tracer=$1 work=$2
shift 2
expected_stdout= check_stdout=0
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    case $1 in
    --stdout) expected_stdout=$2 check_stdout=1; shift 2 ;;
    *) echo "usage: $0 TRACER WORK_DIR [--stdout TEXT] -- COMMAND [ARG...]" >&2; exit 2 ;;
    esac
done
shift

rm -rf "$work"
mkdir -p "$work/run" || exit 1
printf 'first line\nsecond line\n' >"$work/input"
ulimit -c 0 # a command killed by SIGSEGV leaves no core behind in the folder

run() {
    local how=$1 argument placed=0
    shift
    local command=()
    for argument in "$@"; do
        if [ "$argument" = %T ]; then
            placed=1
            [ "$how" = traced ] && command+=("$tracer" -o "$work/report" --)
        else
            command+=("$argument")
        fi
    done
    if [ "$how" = traced ] && [ $placed = 0 ]; then
        command=("$tracer" -o "$work/report" -- "${command[@]}")
    fi
    # env -u _: the shell would otherwise name the program it starts in "_",
    # the tracer in one run and the command in the other.
    (cd "$work/run" && exec env -u _ "${command[@]}" <"$work/input" 5<"$work/input" \
        >"$work/$how.stdout" 2>"$work/$how.stderr")
    echo $? >"$work/$how.status"
}

run plain "$@"
run traced "$@"

failed=0
for part in stdout stderr status; do
    if ! cmp -s "$work/plain.$part" "$work/traced.$part"; then
        echo "The traced command's $part differs from the plain run's (- plain, + traced):"
        diff -u "$work/plain.$part" "$work/traced.$part" | tail -n +3 | cat -v | head -40
        failed=1
    fi
done
if [ $check_stdout = 1 ]; then
    if ! printf '%s\n' "$expected_stdout" | cmp -s - "$work/traced.stdout" || [ -s "$work/traced.stderr" ]; then
        echo "Expected standard output:"
        printf '%s\n' "$expected_stdout"
        echo "The traced run wrote to standard output:"
        cat "$work/traced.stdout"
        echo "and to standard error:"
        cat "$work/traced.stderr"
        failed=1
    fi
fi
# A report ends with its summary line.
if ! tail -n 1 "$work/report" 2>/dev/null | grep -Eq '^flush_trace: (no change in|the mode changed in) '; then
    echo "The tracer wrote no whole report; it holds:"
    cat "$work/report" 2>&1
    failed=1
fi
if [ $failed = 0 ]; then
    echo "As without the tracer: status $(cat "$work/plain.status"), $(wc -c <"$work/plain.stdout") bytes on standard output, $(wc -c <"$work/plain.stderr") on standard error"
fi
exit $failed
