#!/bin/bash
# flush_trace cannot write its report: it must exit 125. Where the report
# file cannot even be opened, the command must not run at all.
#
# usage: trace_behaviour_own_failure.sh TRACER WORK_DIR CASE
#   stderr_full         the report to standard error, which is /dev/full
#   stderr_full_json    the same, as JSON
#   file_full           -o /dev/full
#   no_folder           -o into a folder that does not exist
set -u
tracer=$1 work=$2 case=$3
rm -rf "$work"
mkdir -p "$work" || exit 1
marker="$work/command_ran"
command=(sh -c 'touch "$1"' sh "$marker")

case $case in
stderr_full) "$tracer" -- "${command[@]}" 2>/dev/full ;;
stderr_full_json) "$tracer" --json -- "${command[@]}" 2>/dev/full ;;
file_full) "$tracer" -o /dev/full -- "${command[@]}" 2>"$work/stderr" ;;
no_folder) "$tracer" -o "$work/no such folder/report" -- "${command[@]}" 2>"$work/stderr" ;;
*) echo "unknown case $case"; exit 2 ;;
esac
status=$?

failed=0
if [ $status != 125 ]; then
    echo "Status $status, not 125"
    failed=1
fi
if [ $case = no_folder ]; then
    if [ -e "$marker" ]; then
        echo "The command ran although the report could not be opened"
        failed=1
    fi
    if [ "$(wc -l <"$work/stderr")" != 1 ] || ! grep -q '^flush_trace: .*No such file or directory' "$work/stderr"; then
        echo "Standard error is not one line with the cause:"
        cat "$work/stderr"
        failed=1
    fi
elif [ ! -e "$marker" ]; then
    echo "The command did not run"
    failed=1
fi
if [ $case = file_full ] && ! grep -q '^flush_trace: .*No space left on device' "$work/stderr"; then
    echo "Standard error names no cause:"
    cat "$work/stderr"
    failed=1
fi
[ $failed = 0 ] && echo "Status 125"
exit $failed
