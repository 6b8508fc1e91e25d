#!/usr/bin/env bash
# Plays back a flush_trace row of the arm64 guest, whose standard output
# there was its report: written to the file after -o, as flush_trace wrote
# it in the guest; standard error and the exit status as they were.
#   replay_report.sh LOG ROW FLUSH_TRACE [OPTION...] -o FILE [ARG...]
set -uo pipefail
log=$1 row=$2
shift 2
report=/dev/stdout
while (($#)); do
    if [[ $1 == -o && $# -ge 2 ]]; then
        report=$2
        break
    fi
    shift
done
bash "$(dirname "$0")/replay_row.sh" "$log" "$row" >"$report"
