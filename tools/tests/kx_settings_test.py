#!/usr/bin/env python3
"""kx_settings writes settings another run reads back, and refuses what is not a settings file."""
import json
import os
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
failures = []


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=60)


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}: {detail}")


with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "nested", "settings")

    # Each type, written by separate runs, read back by another.
    for key, kind, text in [("moveToApplicationsFolderAlertSuppress", "-bool", "YES"),
                            ("IconSize", "-int", "-42"), ("IconSpacing", "-float", "2.5"),
                            ("CommandKey", "-string", "⌘ (Command)"), ("Badges", "-json", '{"a": [1, "b"]}')]:
        result = run(store, key, kind, text)
        check(f"writing {key}", result.returncode == 0, result.stderr)
    result = run(store)
    check("reading all", result.returncode == 0, result.stderr)
    values = json.loads(result.stdout) if result.returncode == 0 else {}
    check("what was written", values == {"moveToApplicationsFolderAlertSuppress": True, "IconSize": -42,
                                         "IconSpacing": 2.5, "CommandKey": "⌘ (Command)",
                                         "Badges": {"a": [1, "b"]}}, values)
    check("one key", run(store, "IconSize").stdout.strip() == "-42")
    check("an absent key", run(store, "Missing").returncode == 1)

    # A text that is not of its type changes nothing.
    for kind, text in [("-bool", "maybe"), ("-int", "12x"), ("-int", "99999999999999999999"),
                       ("-float", ""), ("-json", "{"), ("-date", "1")]:
        result = run(store, "IconSize", kind, text)
        check(f"refusing {kind} {text!r}", result.returncode == 2, result.returncode)
    check("left unchanged", run(store, "IconSize").stdout.strip() == "-42")

    check("deleting", run(store, "-delete", "IconSize").returncode == 0)
    check("deleted", run(store, "IconSize").returncode == 1)

    # Files that are not a settings file are refused and left as they were.
    other = os.path.join(folder, "notes.txt")
    with open(other, "w") as f:
        f.write("not settings\n")
    fifo = os.path.join(folder, "pipe")
    os.mkfifo(fifo)
    for path in [other, fifo, folder]:
        result = run(path, "Key", "-bool", "YES")
        check(f"refusing {os.path.basename(path)}", result.returncode == 2 and "kx_settings:" in result.stderr,
              (result.returncode, result.stderr))
    with open(other) as f:
        check("the other file untouched", f.read() == "not settings\n")

    check("usage", run().returncode == 2 and run(store, "a", "b").returncode == 2)

for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)
