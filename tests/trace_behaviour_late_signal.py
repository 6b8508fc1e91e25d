#!/usr/bin/env python3
"""flush_trace is sent SIGTERM once its command has ended, while it writes its
report into a full pipe: the report must still come whole, and the tracer
then end by the signal (as at any other moment it is sent one).

usage: trace_behaviour_late_signal.py TRACER"""
import fcntl
import json
import os
import signal
import subprocess
import sys
import termios
import time

F_SETPIPE_SZ = 1031
tracer = sys.argv[1]

read_end, write_end = os.pipe()
fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
# --json is written whole at the end: with 100 processes it is far larger
# than the pipe, so the tracer blocks in the middle of it.
tracer_process = subprocess.Popen(
    [tracer, "--json", "--", "sh", "-c", "for i in $(seq 100); do /bin/true; done"],
    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end)
os.close(write_end)


def unread_bytes():
    count = bytearray(4)
    fcntl.ioctl(read_end, termios.FIONREAD, count)
    return int.from_bytes(count, sys.byteorder)


for _ in range(6000):  # a hang guard of a minute, not a measure
    if unread_bytes() > 0 or tracer_process.poll() is not None:
        break
    time.sleep(0.01)
time.sleep(0.3)  # blocked in its write by now: the pipe holds one page
if unread_bytes() == 0 or unread_bytes() > 4096 or tracer_process.poll() is not None:
    print("The tracer was not held writing its report into the full pipe")
    tracer_process.kill()
    sys.exit(1)
tracer_process.send_signal(signal.SIGTERM)

report = b""
while chunk := os.read(read_end, 65536):
    report += chunk
status = tracer_process.wait()

failed = False
try:
    document = json.loads(report)
    if len(document.get("processes", [])) < 100:
        print(f"The report holds {len(document.get('processes', []))} processes, fewer than the 100 it ran")
        failed = True
except ValueError as error:
    print(f"The report is not whole ({len(report)} bytes): {error}; it ends {report[-80:]!r}")
    failed = True
if status != -signal.SIGTERM:
    print(f"The tracer ended with {status}, not by SIGTERM")
    failed = True
if not failed:
    print("The report came whole, then the tracer ended by SIGTERM")
sys.exit(1 if failed else 0)
