#!/usr/bin/env python3
"""Every diagnostic goes through the system log (platform/log/system_log.h).

Product code writes no line of its own to standard error or syslog, and nothing to standard
output but the program's own output (its help, the transcript, the second copy's answer). The
few files that own those streams are listed below, each with its reason. Tests, test helpers,
benchmarks and the command-line tools of tools/ and PMCrashReporter/tool/ (whose output is what
their user asked for) are not product code.

Usage: check-diagnostics.py ROOT   (exit 0 clean, 1 with one line per place written outside)
"""
import os
import re
import subprocess
import sys

SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".h", ".hpp")
NOT_PRODUCT = re.compile(r"(^|/)(tests|tests_x11|testing|fuzz)/|^(bench|tools)/|^PMCrashReporter/tool/|^build")

STDERR = [re.compile(p) for p in (r"\bstderr\b", r"\bstd::cerr\b", r"\bstd::clog\b", r"\bperror\s*\(",
                                   r"\bSTDERR_FILENO\b", r"\bsyslog\s*\(", r"\bvsyslog\s*\(")]
STDOUT = [re.compile(p) for p in (r"\bstdout\b", r"\bstd::cout\b", r"\b(?:printf|vprintf|puts|putchar)\s*\(",
                                   r"\bSTDOUT_FILENO\b")]

# File -> the streams it may write, and why.
OWNERS = {
    "platform/log/system_log.cpp": ({"stderr"}, "the system log's default sink"),
    "PMCrashReporter/Source/pmcrash_async.cpp": ({"stderr"}, "the crash engine's messages at crash time, "
                                                 "written with write(2) because nothing else is safe in a "
                                                 "signal handler"),
    "shell/main.cpp": ({"stdout"}, "the program's help, its transcript and the second copy's answer"),
    "shell/common/transcript.cpp": ({"stdout"}, "the transcript's one writer"),
}

# A child's standard streams handed on at a spawn are not writes of ours.
SPAWN_REDIRECT = re.compile(r"posix_spawn_file_actions_add(?:dup2|open|close)\s*\(|\bdup2\s*\(")


def strip_comments_and_strings(text):
    """The code with comments and literals blanked out (line breaks kept, so line numbers hold)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def product_files(root):
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
                                capture_output=True, text=True, check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        listed = [os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs]
    for path in sorted(listed):
        if path.endswith(SOURCE_ENDINGS) and not NOT_PRODUCT.search(path) and os.path.isfile(os.path.join(root, path)):
            yield path


def violations(root):
    found = []
    for path in product_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            code = strip_comments_and_strings(f.read())
        allowed = OWNERS.get(path, (set(), ""))[0]
        for number, line in enumerate(code.splitlines(), 1):
            if SPAWN_REDIRECT.search(line):
                continue
            for stream, patterns in (("stderr", STDERR), ("stdout", STDOUT)):
                if stream in allowed:
                    continue
                for pattern in patterns:
                    m = pattern.search(line)
                    if m:
                        found.append(f"{path}:{number}: writes to {stream} ({m.group(0).strip()}): "
                                     f"use platform::systemLog (or, for the transcript, printTranscriptLine)")
                        break
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found = violations(sys.argv[1])
    for line in found:
        print(line)
    if found:
        print(f"check-diagnostics: {len(found)} place(s) write outside the system log", file=sys.stderr)
        return 1
    print("check-diagnostics: every diagnostic goes through the system log")
    return 0


if __name__ == "__main__":
    sys.exit(main())
