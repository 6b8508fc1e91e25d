#!/bin/bash
# flush_trace is sent SIGNAL (TERM, HUP, INT or QUIT) while its command
# runs: the command must get the signal passed on, keep running untraced with
# its code as on disk (no breakpoint byte left in it or its libraries), start
# a thread, load LIBRARY and end with its own status, 3. A reaper above the
# tracer collects the command once the tracer is gone.
#
# MODE (caught by default) is the program's case: caught_after_main has the
# process's main thread ended first.
#
# usage: trace_behaviour_signalled_tracer.sh TRACER PROGRAM LAUNCHER WORK_DIR SIGNAL LIBRARY [MODE]
set -u
tracer=$1 program=$2 launcher=$3 work=$4 signal=$5 library=$6 mode=${7:-caught}
rm -rf "$work"
mkdir -p "$work" || exit 1

# As a background job of this shell the tracer would ignore SIGINT and SIGQUIT.
"$launcher" --default INT --default QUIT --reap "$work/reaped" -- \
    "$tracer" -o "$work/report" -- "$program" "$mode" "$signal" "$work" "$library" 2>"$work/stderr" &
job=$!
for ((i = 0; i < 6000; i++)); do # a hang guard of a minute, not a measure
    [ -s "$work/pid" ] && break
    sleep 0.01
done
if [ ! -s "$work/pid" ]; then
    echo "The command never got ready"
    kill -KILL $job
    exit 1
fi
command_pid=$(cat "$work/pid")
tracer_pid=$(awk '$1 == "PPid:" { print $2 }' "/proc/$command_pid/status")
if [ "$(awk '$1 == "TracerPid:" { print $2 }' "/proc/$command_pid/status")" != "$tracer_pid" ]; then
    echo "The command is not traced by flush_trace: nothing to check"
    kill -KILL "$command_pid"
    exit 1
fi
kill -"$signal" "$tracer_pid"
# The reaper collects the command when it ends; a command never given the
# signal would wait for ever (a minute is a hang guard, not a measure).
for ((i = 0; i < 6000; i++)); do
    [ -e "/proc/$command_pid" ] || break
    sleep 0.01
done
if [ -e "/proc/$command_pid" ]; then
    echo "The command still runs a minute after the tracer got SIG$signal:"
    grep -E '^(State|TracerPid|SigPnd|ShdPnd):' "/proc/$command_pid/status"
    kill -KILL "$command_pid"
fi
wait $job

failed=0
command_end=$(awk -v pid="$command_pid" '$1 == pid { print $2, $3 }' "$work/reaped")
tracer_end=$(awk -v pid="$tracer_pid" '$1 == pid { print $2, $3 }' "$work/reaped")
if [ "$command_end" != "exit 3" ]; then
    echo "The command ended with '$command_end', not its own 'exit 3'"
    [ "$command_end" = "exit 10" ] && echo "(its code in memory differed from its files)"
    [ "$command_end" = "exit 11" ] && echo "(it could not start a thread once let go)"
    [ "$command_end" = "exit 12" ] && echo "(it could not load a library once let go)"
    [ "$command_end" = "exit 13" ] && echo "(the tracer wrote into memory the program had mapped over a library's code)"
    [ "$command_end" = "signal 5" ] && echo "(SIGTRAP: a breakpoint was left in its code)"
    failed=1
fi
echo "The tracer ended with '$tracer_end'"
if [ -s "$work/stderr" ]; then
    echo "Standard error:"
    cat "$work/stderr"
fi
if grep -q "differs from its file" "$work/stderr"; then
    failed=1
fi
[ $failed = 0 ] && echo "The command caught SIG$signal, ran on with its code intact, loaded a library and exited 3"
exit $failed
