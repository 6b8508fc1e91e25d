#!/bin/bash
# kill -STOP and kill -CONT of a command, without and then under flush_trace:
# the command must stop (and stay stopped while what it waits for arrives),
# then continue and end with its own status, 9.
#
# usage: trace_behaviour_stop.sh TRACER PROGRAM WORK_DIR
set -u
tracer=$1 program=$2 work=$3
rm -rf "$work"
mkdir -p "$work" || exit 1

# The state letter of /proc/PID/stat (after the parenthesised name).
state_of() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    echo "${stat%% *}"
}

# Waits (up to a minute: a hang guard, not a measure) until CONDITION holds.
await() {
    local i
    for ((i = 0; i < 6000; i++)); do
        "$@" && return 0
        sleep 0.01
    done
    return 1
}

# Stopped: T; under the tracer a process held in its group stop shows t
# (tracing stop), which no tracer can change.
stopped() {
    case $how:$(state_of "$1") in
    *:T | traced:t) return 0 ;;
    *) return 1 ;;
    esac
}

failed=0
for how in plain traced; do
    dir="$work/$how"
    mkdir "$dir"
    if [ $how = traced ]; then
        "$tracer" -o "$work/report" -- "$program" stoppable "$dir" &
    else
        "$program" stoppable "$dir" &
    fi
    job=$!
    if ! await test -s "$dir/pid"; then
        echo "$how: the command never started"
        kill -KILL $job
        exit 1
    fi
    pid=$(cat "$dir/pid")
    kill -STOP "$pid"
    if ! await stopped "$pid"; then
        echo "$how: after kill -STOP the command's state is '$(state_of "$pid")', not stopped"
        failed=1
    fi
    # What it waits for arrives while it is stopped: it must not go on.
    touch "$dir/go"
    sleep 0.5
    if ! stopped "$pid"; then
        echo "$how: the stopped command ran on (state '$(state_of "$pid")')"
        failed=1
    fi
    kill -CONT "$pid"
    wait $job
    status=$?
    if [ $status != 9 ]; then
        echo "$how: status $status after kill -CONT, not the command's 9"
        failed=1
    fi
done
if ! tail -n 1 "$work/report" 2>/dev/null | grep -Eq '^flush_trace: (no change in|the mode changed in) '; then
    echo "The tracer wrote no whole report"
    failed=1
fi
[ $failed = 0 ] && echo "Stopped, continued and ended with status 9, with and without the tracer"
exit $failed
