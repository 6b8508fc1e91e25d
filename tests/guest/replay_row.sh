#!/usr/bin/env bash
# Plays back one row of the arm64 guest's run from its console log, as if the
# row's command ran here: its standard output, standard error and exit
# status. Stands in for an emulator in the tests' scripts.
#   replay_row.sh LOG ROW [PROGRAM ARG...]   (the program and arguments are the row's, and ignored)
set -uo pipefail
log=$1 row=$2
if [[ ! -f $log ]]; then
    echo "replay_row: no console log at $log: the guest did not run" >&2
    exit 99
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The serial console ends lines in CR LF.
header=$(tr -d '\r' <"$log" | awk -v row="$row" -v out="$work/out" -v err="$work/err" '
    function flush(file, text) { printf "%s", text > file; close(file) }
    $1 == "@@row" && $2 == row && !seen { block = "out"; text = ""; first = 1; seen = 1; print; next }
    block == "out" && $0 == "@@stderr " row { flush(out, text); block = "err"; text = ""; first = 1; next }
    block == "err" && $0 == "@@end " row { flush(err, text); block = ""; next }
    block != "" { text = text (first ? "" : "\n") $0; first = 0 }')
if [[ -z $header ]]; then
    echo "replay_row: row $row has no result in the guest's console log $log (the guest stopped before it?)" >&2
    exit 99
fi
read -r _ _ _ status _ out_bytes _ err_bytes <<<"$header"
if [[ ! -f $work/err ]] || (($(wc -c <"$work/out") != out_bytes || $(wc -c <"$work/err") != err_bytes)); then
    echo "replay_row: row $row's output was cut or mixed on the console ($out_bytes and $err_bytes bytes were written)" >&2
    exit 99
fi
cat "$work/out"
cat "$work/err" >&2
exit "$status"
