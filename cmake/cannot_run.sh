#!/bin/sh
# Stands in for the emulator where this machine cannot run the target's
# programs at all (32-bit Wine on a kernel that runs no 32-bit x86 program):
# cannot_run.sh REASON PROGRAM [ARG...]. Every test that would run a program
# then says why it cannot, and the tests take "SKIP:" for a skip.
printf 'SKIP: %s\n' "$1"
printf 'SKIP: %s\n' "$1" >&2
exit 125
