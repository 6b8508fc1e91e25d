#!/bin/bash
# A command that cannot start fails under flush_trace as under a shell: the
# shell's status and one line on standard error saying why, and no report of
# processes that never ran ("no change in N traced processes"). --json still
# writes a document, whose one process is untraced, with the reason. A file
# the kernel refuses is run with /bin/sh only where a shell would: no ELF
# magic and no NUL byte in its first line.
#
# usage: trace_behaviour_launch_failures.sh TRACER WORK_DIR PYTHON ROW [PROGRAM]
#   PYTHON  python3 to check the JSON document with ("" or missing: looser
#           checks with grep)
#   ROW     one of the table below; PROGRAM the program that row runs:
#   foreign_binary      an AArch64 program ("" where none could be built)
#   elf_magic_only      a text file that starts with ELF's magic
#   nul_in_first_line   a file with a NUL byte in its first line, no magic
#   directory           a folder
#   missing_interpreter a script whose #! interpreter is missing
#   missing_loader      an ELF program whose loader (PT_INTERP) is missing
#   script_without_interpreter_line
#                       a shell script with no #! line: run with /bin/sh,
#                       its status passed through
#   not_executable      a script without execute permission
#   no_such_file        a path to nothing
#   symbolic_link_loop  a path through links that lead to each other
#   not_in_path         a name no folder of PATH holds
# Exits 77 (skipped) where the row cannot be set up here, saying why.
set -u
tracer=$1 work=$2 python=$3 row=$4 program=${5-}
command_path=$PATH # where the tracer looks the command up
rm -rf "$work"
mkdir -p "$work" || exit 1
marker="$work/command ran"
file="$work/the command"
interpreter=/nonexistent/flush-trace-interpreter
binary_refused="cannot execute binary file: Exec format error"

# The table: how the row's file is made, the status, and the reason (after
# "flush_trace: FILE: "; empty where the command runs).
case $row in
foreign_binary)
    if [ -z "$program" ]; then
        echo "SKIP: no aarch64-linux-gnu-gcc to build an AArch64 program with"
        exit 77
    fi
    cp "$program" "$file" || exit 1
    # Run directly: where this machine runs it (a binfmt_misc handler such as
    # qemu-user-binfmt's), the kernel refuses nothing.
    "$file" 2>/dev/null
    direct=$?
    if [ $direct = 42 ]; then
        echo "SKIP: this machine runs AArch64 programs (a binfmt_misc handler, such as qemu-user-binfmt's):" \
            "the kernel refuses no such program here"
        exit 77
    fi
    status=126 reason=$binary_refused ;;
elf_magic_only)
    printf '\177ELF is not a program\n: >"%s"\n' "$marker" >"$file"
    status=126 reason=$binary_refused ;;
nul_in_first_line)
    printf 'not\000a script\n: >"%s"\n' "$marker" >"$file"
    status=126 reason=$binary_refused ;;
directory)
    mkdir "$file" || exit 1
    status=126 reason="Is a directory" ;;
missing_interpreter)
    printf '#!%s -x\n: >"%s"\n' "$interpreter" "$marker" >"$file"
    status=127 reason="$interpreter: bad interpreter: No such file or directory" ;;
missing_loader)
    cp "$program" "$file" || exit 1
    status=127 reason="/nonexistent/flush-trace-loader.so: bad interpreter: No such file or directory" ;;
script_without_interpreter_line)
    printf ': >"%s"\necho "[$*]"\nexit 4\n' "$marker" >"$file"
    status=4 reason= ;;
not_executable)
    printf '#!/bin/sh\n: >"%s"\n' "$marker" >"$file"
    status=126 reason="Permission denied" ;;
no_such_file)
    status=127 reason="No such file or directory" ;;
symbolic_link_loop)
    ln -s "$file.other" "$file" && ln -s "$file" "$file.other" || exit 1
    status=126 reason="Too many levels of symbolic links" ;;
not_in_path)
    file=flush-trace-no-such-command
    command_path=$work
    status=127 reason="command not found" ;;
*)
    echo "unknown row $row"
    exit 2 ;;
esac
case $row in
directory|not_executable|no_such_file|symbolic_link_loop|not_in_path) ;;
*) chmod +x "$file" || exit 1 ;;
esac

failed=0
fail() {
    echo "$*"
    failed=1
}
show() { # a file's lines, indented and with control characters shown
    sed 's/^/    /' "$1" | cat -v
}

# The reported run's standard error, one line or none; its status; that the
# command ran or not.
check_run() {
    local how=$1 got=$2 expected_stderr=$3
    if [ "$got" != "$status" ]; then
        fail "$how: status $got, not $status"
    fi
    if [ "$(cat "$work/stderr")" != "$expected_stderr" ]; then
        fail "$how: standard error is not '$expected_stderr' alone, but:"
        show "$work/stderr"
    fi
    if [ -n "$reason" ] && [ -e "$marker" ]; then
        fail "$how: the file ran (with /bin/sh?)"
    fi
    if [ -z "$reason" ] && [ ! -e "$marker" ]; then
        fail "$how: the script did not run"
    fi
    rm -f "$marker"
}

if [ -n "$reason" ]; then
    line="flush_trace: $file: $reason"
    # The text report to standard error: the one line, nothing else.
    PATH=$command_path "$tracer" "$file" an-argument >"$work/stdout" 2>"$work/stderr"
    check_run "text report to standard error" $? "$line"
    [ -s "$work/stdout" ] && fail "text report to standard error: standard output is not empty"

    # To a file: the line there and on standard error; no summary.
    PATH=$command_path "$tracer" -o "$work/report.txt" "$file" an-argument >"$work/stdout" 2>"$work/stderr"
    check_run "text report to a file" $? "$line"
    if [ "$(cat "$work/report.txt")" != "$line" ]; then
        fail "text report to a file: not '$line' alone, but:"
        show "$work/report.txt"
    fi

    # JSON: the document, one untraced process with the reason; the shell's
    # status all the same, whatever --error-exitcode says.
    PATH=$command_path "$tracer" --json -o "$work/report.json" --error-exitcode=9 "$file" an-argument >"$work/stdout" 2>"$work/stderr"
    check_run "JSON report" $? "$line"
else
    # Run with /bin/sh, as shells run it, and reported as any command.
    PATH=$command_path "$tracer" "$file" an-argument >"$work/stdout" 2>"$work/stderr"
    check_run "text report to standard error" $? "flush_trace: no change in 1 traced process"
    [ "$(cat "$work/stdout")" = "[an-argument]" ] || { fail "standard output is not '[an-argument]':"; show "$work/stdout"; }
    PATH=$command_path "$tracer" --json -o "$work/report.json" --error-exitcode=9 "$file" an-argument >"$work/stdout" 2>"$work/stderr"
    check_run "JSON report" $? ""
fi

if [ -n "$python" ] && [ -x "$python" ]; then
    "$python" - "$work/report.json" "$file" "$reason" <<'EOF' || failed=1
import json, sys
path, command, reason = sys.argv[1:]
try:
    with open(path, encoding="utf-8") as report:
        document = json.load(report)
except (OSError, ValueError) as error:
    sys.exit(f"JSON report: not a document: {error}")
processes = document["processes"]
if reason:
    if len(processes) != 1:
        sys.exit(f"JSON report: {len(processes)} processes, not the one that never ran: {processes}")
    process = processes[0]
    wanted = {"command": command, "traced": False, "reason": reason, "changes": []}
    for key, value in wanted.items():
        if process.get(key) != value:
            sys.exit(f"JSON report: {key} is {process.get(key)!r}, not {value!r}")
    if document["changed"] is not False:
        sys.exit("JSON report: changed is not false")
else:
    if not processes or not all(process["traced"] for process in processes):
        sys.exit(f"JSON report: not every process traced: {processes}")
EOF
elif [ -n "$reason" ]; then
    # No python: the fields, looked for as written.
    grep -q '"traced": false, "reason": "'"$(printf '%s' "$reason" | sed 's/[][\.*^$]/\\&/g')"'"' "$work/report.json" ||
        { fail "JSON report: no untraced process with the reason:"; show "$work/report.json"; }
    [ "$(grep -c '"pid"' "$work/report.json")" = 1 ] || { fail "JSON report: not one process:"; show "$work/report.json"; }
fi

[ $failed = 0 ] && echo "Status $status${reason:+, flush_trace: FILE: $reason}"
exit $failed
