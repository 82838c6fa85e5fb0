#!/usr/bin/env python3
"""tools/install-deps.sh waits for the package tool's lock (a real fcntl lock, held by this test
as automatic upgrades hold dpkg's after boot), says so in a line, and goes on once it is free; it
gives up after its bound, and apt-get gets the same bound for its own locking. apt-get, dpkg-query
and sudo are stand-ins that record what they were asked, so no package is installed."""
import fcntl
import os
import selectors
import subprocess
import sys
import tempfile
import time

SCRIPT = sys.argv[1]
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}: {str(detail)[:400]}")


def write_tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def start(folder, lock, wait):
    env = dict(os.environ, PATH=os.path.join(folder, "bin") + ":" + os.environ["PATH"],
               KESTRIX_PACKAGE_LOCKS=lock, KESTRIX_PACKAGE_LOCK_WAIT=str(wait), KX_APT_LOG=os.path.join(folder, "apt.log"))
    return subprocess.Popen(["bash", SCRIPT], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)


def read_until(process, text, ceiling=60):
    """The output until a line holding `text` (and that line), or until the script ended."""
    said = ""
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + ceiling  # bounds a failure only
    while time.monotonic() < deadline:
        if not selector.select(timeout=deadline - time.monotonic()):
            break
        line = process.stdout.readline()
        if not line:
            break
        said += line
        if text in line:
            break
    return said


def apt_calls(folder):
    try:
        with open(os.path.join(folder, "apt.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


with tempfile.TemporaryDirectory() as folder:
    os.mkdir(os.path.join(folder, "bin"))
    # Every package is missing; apt-get writes down its arguments; sudo runs what it is given.
    write_tool(os.path.join(folder, "bin"), "dpkg-query", "exit 1")
    write_tool(os.path.join(folder, "bin"), "apt-get", 'echo "$*" >> "$KX_APT_LOG"')
    write_tool(os.path.join(folder, "bin"), "sudo", 'exec "$@"')
    lock = os.path.join(folder, "lock-frontend")
    open(lock, "w").close()

    # Held when the script starts: it waits, says so, and installs once the lock is let go.
    holder = open(lock, "w")
    fcntl.lockf(holder, fcntl.LOCK_EX)
    script = start(folder, lock, 600)
    said = read_until(script, "waiting for the package tool's lock")
    check("the line that it waits", f"waiting for the package tool's lock, held by process {os.getpid()}" in said, said)
    check("nothing installed while the lock is held", apt_calls(folder) == [], apt_calls(folder))
    fcntl.lockf(holder, fcntl.LOCK_UN)
    holder.close()
    rest, _ = script.communicate(timeout=120)
    said += rest
    check("ends well once the lock is free", script.returncode == 0, said)
    check("says the lock came free", "the package tool's lock is free after" in said, said)
    calls = apt_calls(folder)
    check("apt-get updates and installs", len(calls) == 2 and " update" in calls[0] and " install " in calls[1], calls)
    check("apt-get waits as long for its own locking",
          all(c.startswith("-o DPkg::Lock::Timeout=600 ") for c in calls), calls)

    # Held past the bound: the script gives up with the reason and installs nothing.
    os.remove(os.path.join(folder, "apt.log"))
    holder = open(lock, "w")
    fcntl.lockf(holder, fcntl.LOCK_EX)
    script = start(folder, lock, 1)
    said, _ = script.communicate(timeout=120)
    holder.close()
    check("gives up after its bound", script.returncode == 1, said)
    check("says why", "still held by process" in said and "KESTRIX_PACKAGE_LOCK_WAIT" in said, said)
    check("nothing installed", apt_calls(folder) == [], apt_calls(folder))

    # Free from the start: no word of waiting.
    script = start(folder, lock, 600)
    said, _ = script.communicate(timeout=120)
    check("a free lock", script.returncode == 0 and "waiting" not in said and len(apt_calls(folder)) == 2, said)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
