#!/bin/sh
# Runs a Windows program under Wine: wine_run.sh LOADER PROGRAM [ARG...]
#
# Wine here now and then fails to start a program: status 1 and nothing on
# either stream, or nothing on standard output and only Wine's own words on
# standard error that its client lost the wineserver ("wine client error:
# ...: recvmsg: Connection reset by peer", as a server that was shutting
# down is reached). Those signatures alone are run once more, and the retry
# is logged to WINE_RETRY_LOG (when set); any other failure stands as it is.
# To see that nothing was written, the program's standard output goes to a
# file, passed on afterwards, unless WINE_RUN_STDOUT=direct: a test of what
# the program does with an odd standard output needs that output as it is.
# The program then always explains a failure on standard error, so standard
# error alone tells.
loader=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT

run() {
    if [ "${WINE_RUN_STDOUT-}" = direct ]; then
        "$loader" "$@" 2>"$err"
    else
        "$loader" "$@" >"$out" 2>"$err"
    fi
}

# Whether standard error holds nothing but Wine's loss of its server.
lost_the_server() {
    [ -s "$err" ] && ! grep -qv '^wine client error:.*: Connection reset by peer$' "$err"
}

run "$@"
status=$?
if [ "$status" -ne 0 ] && [ ! -s "$out" ]; then
    why=
    if [ "$status" -eq 1 ] && [ ! -s "$err" ]; then
        why="status 1 with no output"
    elif lost_the_server; then
        why="status $status, the wineserver lost"
    fi
    if [ -n "$why" ]; then
        if [ -n "${WINE_RETRY_LOG-}" ]; then
            echo "$why, run once more: $*" >>"$WINE_RETRY_LOG"
        fi
        run "$@"
        status=$?
    fi
fi
[ "${WINE_RUN_STDOUT-}" = direct ] || cat "$out"
cat "$err" >&2
exit "$status"
