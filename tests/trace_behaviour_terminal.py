"""Job control at a terminal, without and then under flush_trace: an
interactive bash on a pseudo-terminal runs the command; Ctrl-Z must stop the
job (bash says so) and `fg` continue it to its own status, 9; Ctrl-C must end
it as SIGINT ends it (130), and end a loop that runs it as well.

usage: trace_behaviour_terminal.py TRACER PROGRAM WORK_DIR
"""
import os
import pty
import select
import shutil
import signal
import sys
import time

tracer, program, work = sys.argv[1:4]
GUARD = 60  # seconds: a hang guard, never a measure

shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)

try:
    pid, terminal = pty.fork()
except OSError as error:
    print(f"SKIP: no pseudo-terminal here ({error})")
    sys.exit(77)
if pid == 0:
    os.environ["PS1"] = "ready> "
    os.environ.pop("PROMPT_COMMAND", None)
    os.execv("/bin/bash", ["bash", "--norc", "--noprofile", "-i"])

seen = b""


def expect(text):
    """Reads the terminal until text appears; returns what came before it."""
    global seen
    deadline = time.monotonic() + GUARD
    while text.encode() not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([terminal], [], [], left)[0]:
            raise SystemExit(f"waited in vain for {text!r}; the terminal showed:\n{seen.decode(errors='replace')}")
        try:
            chunk = os.read(terminal, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            raise SystemExit(f"the shell ended before {text!r}:\n{seen.decode(errors='replace')}")
        seen += chunk
    at = seen.index(text.encode())
    before, seen = seen[:at], seen[at + len(text):]
    return before.decode(errors="replace")


def send(text):
    os.write(terminal, text.encode())


def wait_for_file(path):
    deadline = time.monotonic() + GUARD
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit(f"the command never wrote {path}; the terminal showed:\n{seen.decode(errors='replace')}")
        time.sleep(0.01)


def state_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1].split()[0]


failures = []
expect("ready> ")
for how in ("plain", "traced"):
    prefix = f"'{tracer}' -o '{work}/report.{how}' -- " if how == "traced" else ""
    for case in ("suspend", "interrupt", "interrupt_loop"):
        directory = f"{work}/{how}.{case}"
        os.mkdir(directory)
        if case == "interrupt_loop":
            # bash ends the loop only where the job died of SIGINT itself.
            send(f"for i in 1 2; do {prefix}'{program}' stoppable '{directory}'; echo \"af\"\"ter $i\"; done\n")
            wait_for_file(f"{directory}/pid")
            send("\x03")  # Ctrl-C
            if "after" in expect("ready> "):
                failures.append(f"{how}: Ctrl-C did not end the loop around the command")
            continue
        send(f"{prefix}'{program}' stoppable '{directory}'\n")
        wait_for_file(f"{directory}/pid")
        with open(f"{directory}/pid") as f:
            command = int(f.read())
        if case == "suspend":
            send("\x1a")  # Ctrl-Z
            expect("Stopped")
            expect("ready> ")
            # Held in its group stop; under a tracer that shows as t.
            if state_of(command) not in ("T", "t"):
                failures.append(f"{how}: after Ctrl-Z the command's state is {state_of(command)}, not stopped")
            open(f"{directory}/go", "w").close()
            send("fg\n")
        else:
            send("\x03")  # Ctrl-C
        expect("ready> ")
        # Split in the line typed, so that its echo does not match.
        send('echo "sta""tus=$?."\n')
        expect("status=")
        status = expect(".")
        expected = "9" if case == "suspend" else "130"
        if status != expected:
            failures.append(f"{how}: {case}: status {status}, not {expected}")
        expect("ready> ")
send("exit\n")
os.waitpid(pid, 0)
for failure in failures:
    print(failure)
if not failures:
    print("Ctrl-Z stopped the job, fg continued it to status 9, Ctrl-C ended it with 130 and ended a loop, "
          "with and without the tracer")
sys.exit(1 if failures else 0)
