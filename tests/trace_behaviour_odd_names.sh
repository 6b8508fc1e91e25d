#!/bin/bash
# A program whose folder and file name hold a newline, a tab, a double quote
# and a byte that is no UTF-8 switches the mode under flush_trace: the JSON
# report must parse (as strict UTF-8) and give the name back byte for byte
# (surrogateescape) as the command and as the object that switched, with
# the function named as anywhere else; every line of the text report must
# still be one record.
#
# usage: trace_behaviour_odd_names.sh TRACER PROGRAM PYTHON WORK_DIR
set -u
tracer=$1 program=$2 python=$3 work=$4
if [ ! -x "$python" ]; then
    echo "SKIP: no python3 to parse the JSON report with"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work" || exit 1
odd_dir="$work/folder"$'\n''with "a" tab'$'\t''and '$'\xff'
odd="$odd_dir/program"$'\n'$'\t''"'$'\xff''"'
mkdir "$odd_dir" && cp "$program" "$odd" || exit 1

failed=0
"$tracer" --json -o "$work/report.json" -- "$odd" switch
status=$?
[ $status = 0 ] || { echo "JSON run: status $status, not the command's 0"; failed=1; }
"$tracer" -o "$work/report.txt" -- "$odd" switch
status=$?
[ $status = 0 ] || { echo "text run: status $status, not the command's 0"; failed=1; }

"$python" - "$work/report.json" "$work/report.txt" "$odd" <<'EOF' || failed=1
import json, os, sys

json_report, text_report, odd = sys.argv[1], sys.argv[2], os.fsencode(sys.argv[3])
def as_bytes(text):
    return text.encode("utf-8", "surrogateescape") if text is not None else None

failed = False
with open(json_report, encoding="utf-8", errors="strict") as f:
    report = json.load(f)
processes = [p for p in report["processes"] if odd in as_bytes(p["command"])]
if not processes:
    print("no process's command gives the name back:", [p["command"] for p in report["processes"]])
    failed = True
changes = [c for p in report["processes"] for c in p["changes"]]
if odd not in [as_bytes(c["object"]) for c in changes]:
    print("no change names the program as its object:", [c["object"] for c in changes])
    failed = True
# The name of a file does not change what is known of its functions.
if not any(as_bytes(c["object"]) == odd and c["function"] == "behaviour_switch_ftz_on" for c in changes):
    print("the switch is not named behaviour_switch_ftz_on:", [(c["object"], c["function"]) for c in changes])
    failed = True

with open(text_report, "rb") as f:
    lines = f.read().split(b"\n")
if lines[-1] != b"":
    print("the text report does not end with a newline")
    failed = True
for line in lines[:-1]:
    if not line.startswith(b"flush_trace: "):
        print("a text line that is no record of its own:", line)
        failed = True
if not any(b"switched on" in line for line in lines):
    print("the text report names no switch:", lines)
    failed = True
sys.exit(1 if failed else 0)
EOF
[ $failed = 0 ] && echo "The odd name came back whole in the JSON, and on one line in each text record"
exit $failed
