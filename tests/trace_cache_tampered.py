#!/usr/bin/env python3
"""A scan cache entry that was tampered with is not trusted.

A library holds bytes that look like a writer of the mode (0F AE 10) inside
another instruction's operand: nothing confirms them, and the report names
them as a possible write. After a first run its cache entry is made to lie:
a confirmed writer there, decoded from the instruction's start, and nothing
unconfirmed. The bytes are what the file holds there, so only decoding from
that boundary shows the lie: traced again, the report must be as before
(no breakpoint inside the instruction), and the entry written anew.

usage: trace_cache_tampered.py TRACER LIBRARY WORK_DIR
"""
import json
import os
import shutil
import subprocess
import sys

tracer, library, work = sys.argv[1:4]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
environment = dict(os.environ, XDG_CACHE_HOME=work)
report = os.path.join(work, "report.json")


def traced():
    status = subprocess.run([tracer, "--json", "-o", report, "env", "LD_PRELOAD=" + library, "true"],
                            env=environment).returncode
    with open(report) as file:
        processes = json.load(file)["processes"]
    unconfirmed = sorted((os.path.basename(u["object"]), u["count"]) for p in processes for u in p["unconfirmed_writes"])
    return status, unconfirmed, [c for p in processes for c in p["changes"]]


expected = (0, [(os.path.basename(library), 1)], [])  # in true, which env runs with it preloaded
first = traced()
if first != expected:
    sys.exit(f"untampered: expected {expected}, got {first}")

info = os.stat(library)
entry = os.path.join(work, "flush_check", "objects", "%x-%x-%x-%d.%d-%d.%d.trace" % (
    info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns // 10**9, info.st_mtime_ns % 10**9,
    info.st_ctime_ns // 10**9, info.st_ctime_ns % 10**9))
with open(entry) as file:
    lines = file.read().split("\n")
# The format, the facts (the unconfirmed count last), the segments, the writers.
facts = lines[1].split()
segment_count = int(lines[2])
segments = [[int(field, 16) for field in line.split()] for line in lines[3:3 + segment_count]]
if facts[-1] != "1" or lines[3 + segment_count] != "0":
    sys.exit(f"the entry {entry} is not one unconfirmed write and no writer:\n" + "\n".join(lines))
with open(library, "rb") as file:
    table = file.read().index(bytes([0xB8, 0x0F, 0xAE, 0x10, 0x00])) # mov $0x10ae0f, %eax
start, = [vaddr + table - offset for offset, vaddr, size in segments if offset <= table < offset + size]
facts[-1] = "0"
lines[1] = " ".join(facts)
lines[3 + segment_count:] = ["1", "%x %x 3 0f ae 10" % (start, start + 1), ""]
tampered = "\n".join(lines)
with open(entry, "w") as file:
    file.write(tampered)

second = traced()
if second != expected:
    sys.exit(f"tampered: expected {expected}, got {second}")
with open(entry) as file:
    if file.read() == tampered:
        sys.exit("the tampered entry was kept")
print("A writer claimed inside another instruction was not trusted, and the entry was written anew")
