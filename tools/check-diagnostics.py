#!/usr/bin/env python3
"""Every diagnostic goes through the system log (platform/log/system_log.h).

It reads what the product really calls, not the text of its sources: the machine code of every
object linked into the product program (kestrix: its own objects and those of each archive on its
link line, as CMake's codemodel and compile_commands.json name them), whatever the files are
called, wherever they are and whatever macros, `using` declarations or inline wrappers wrote the
call. In each object (binutils: objdump -d -r, addr2line, strings):
  - a reference to a standard stream or to a function that writes to one or to syslog (stdout,
    stderr, std::cout/cerr/clog and their wide forms, printf, puts, perror, err/warn, syslog, ...);
  - a call that is handed file descriptor 1 or 2 as a constant (write, dprintf, fdopen, ...);
  - a file name that is a standard stream or the system's log (/dev/stderr, /proc/self/fd/2,
    /dev/log, ...) in an object that opens files.
Each place found is named by the file and line of the source that wrote it (the debugging
information; inlined system headers are looked through to the first file of the tree), and is an
offence unless that file owns the stream (OWNERS below): the system log's sink, the transcript's
writer and the crash engine's crash-time line. Tests, test helpers, benchmarks and the other
programs (tools/, pmcrash-print) are not linked into the product and are not read.

Run it in each build the suite makes: code that one configuration compiles (#ifndef NDEBUG) is
seen in that configuration's objects. A write through a file descriptor computed at run time is
beyond it (the descriptor is no constant in the code); that is what the owners' wrappers are for.

Usage: check-diagnostics.py BUILD_FOLDER   (exit 0 clean, 1 with one line per place)
"""
import importlib.util
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("check_layering", os.path.join(HERE, "check-layering.py"))
layering = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(layering)

# The programs users run; their output is the product's.
PRODUCT_PROGRAMS = ("kestrix",)

# Symbols whose every use writes to a stream: symbol -> the stream.
STREAM_SYMBOLS = {}
for _stream, _symbols in {
        "stdout": ("stdout", "_IO_2_1_stdout_", "_ZSt4cout", "_ZSt5wcout", "printf", "__printf_chk", "vprintf",
                   "__vprintf_chk", "puts", "putchar", "putchar_unlocked", "putwchar", "wprintf", "__wprintf_chk",
                   "vwprintf", "__vwprintf_chk"),
        "stderr": ("stderr", "_IO_2_1_stderr_", "_ZSt4cerr", "_ZSt4clog", "_ZSt5wcerr", "_ZSt5wclog", "perror",
                   "psignal", "psiginfo", "herror", "err", "errx", "warn", "warnx", "verr", "verrx", "vwarn",
                   "vwarnx", "error", "error_at_line"),
        "syslog": ("syslog", "__syslog_chk", "vsyslog", "__vsyslog_chk", "openlog"),
}.items():
    STREAM_SYMBOLS.update(dict.fromkeys(_symbols, _stream))

# Calls whose first argument is a file descriptor that they write to (or make a stream of).
FD_CALLS = {"write", "writev", "pwrite", "pwrite64", "pwritev", "dprintf", "__dprintf_chk", "vdprintf",
            "__vdprintf_chk", "fdopen", "send", "sendmsg", "splice", "sendfile", "sendfile64"}
# The project's own: the crash engine's writer, which retries interrupted writes.
FD_WRAPPERS = ("BCpmcrash_async_writen",)
STANDARD_FDS = {1: "stdout", 2: "stderr"}

# Calls that open a file by name, and the names that are a standard stream or the system's log.
OPEN_CALLS = {"open", "open64", "__open_2", "__open64_2", "openat", "openat64", "__openat_2", "fopen", "fopen64",
              "freopen", "freopen64", "creat", "creat64", "connect"}
STREAM_FILES = {"/dev/stdout": "stdout", "/dev/fd/1": "stdout", "/proc/self/fd/1": "stdout",
                "/dev/stderr": "stderr", "/dev/fd/2": "stderr", "/proc/self/fd/2": "stderr",
                "/dev/tty": "stderr", "/dev/console": "stderr", "/dev/log": "syslog"}

# File -> the streams it may write, and why.
OWNERS = {
    "platform/log/system_log.cpp": ({"stderr", "syslog"}, "the system log's sinks"),
    "shell/common/transcript.cpp": ({"stdout"}, "the transcript's one writer"),
    "PMCrashReporter/Source/pmcrash_async.cpp": ({"stderr"}, "the crash engine's crash-time line, written "
                                                 "with write(2) because nothing else is safe in a signal "
                                                 "handler"),
}

SECTION = re.compile(r"^Disassembly of section (\S+):")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSTRUCTION = re.compile(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$")
RELOCATION = re.compile(r"^\s+([0-9a-f]+): R_X86_64_\w+\s+([^+\-\s]+)")
FIRST_ARGUMENT = re.compile(r",%(?:edi|rdi|dil)$")
CONSTANT_FD = re.compile(r"^\$0x([0-9a-f]+),%(?:edi|rdi)$")


def run(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, errors="replace")
    except OSError as e:
        raise SystemExit(f"check-diagnostics: {command[0]} does not run ({e.strerror}); binutils is installed "
                         f"by tools/install-deps.sh")
    if result.returncode != 0:
        raise SystemExit(f"check-diagnostics: {' '.join(command[:3])} ... failed: {result.stderr.strip()}")
    return result.stdout


def product_objects(build):
    """The object files linked into the product programs."""
    _, data = layering.ensure_codemodel(build)
    targets = {d["name"]: d for _, d in data}
    artifact_of = {os.path.normpath(os.path.join(build, a["path"])): name
                   for name, d in targets.items() for a in d.get("artifacts", [])}
    names = set()
    for program in PRODUCT_PROGRAMS:
        if program not in targets:
            layering.cannot_read(build, f"it has no target {program}")
        names.add(program)
        for fragment in targets[program].get("link", {}).get("commandFragments", []):
            if fragment.get("role") == "libraries":
                path = os.path.normpath(os.path.join(build, fragment["fragment"].strip('"')))
                if path in artifact_of:
                    names.add(artifact_of[path])
    try:
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            commands = json.load(f)
    except OSError:
        layering.cannot_read(build, "it has no compile_commands.json")
    objects = {}  # object -> the file it is compiled from
    for c in commands:
        output = c.get("output") or next(iter(re.findall(r"\s-o\s+(\S+)", c.get("command", ""))), "")
        m = layering.OBJECT_TARGET.search(output)
        if m and m.group(1) in names:
            objects[os.path.normpath(os.path.join(c["directory"], output))] = os.path.join(c["directory"], c["file"])
    missing = [o for o in objects if not os.path.isfile(o)]
    if missing:
        layering.cannot_read(build, f"{missing[0]} is not built (build it first)")
    return objects


def undefined_symbols(objects):
    """{object: its undefined symbols}."""
    found = {}
    for line in run(["nm", "-u", "-A"] + objects).splitlines():
        path, _, symbol = line.rpartition(":")
        symbol = symbol.split()[-1] if symbol.split() else ""
        found.setdefault(path, set()).add(symbol.split("@")[0])
    return found


def places_in(obj):
    """[(section, offset, stream, what)] of the writes in one object's machine code."""
    places, section, recent = [], None, []
    for line in run(["objdump", "-d", "-r", "--no-show-raw-insn", obj]).splitlines():
        m = SECTION.match(line)
        if m:
            section, recent = m.group(1), []
            continue
        if FUNCTION.match(line):
            recent = []
            continue
        m = RELOCATION.match(line)
        if m:
            symbol = m.group(2).split("@")[0]
            call = recent[:-1]  # the instructions before the one the relocation is in
            if symbol in STREAM_SYMBOLS:
                places.append((section, m.group(1), STREAM_SYMBOLS[symbol], symbol))
            elif symbol in FD_CALLS or any(w in symbol for w in FD_WRAPPERS):
                fd = constant_first_argument(call)
                if fd in STANDARD_FDS:
                    places.append((section, m.group(1), STANDARD_FDS[fd], f"{symbol}({fd}, ...)"))
            continue
        m = INSTRUCTION.match(line)
        if m:
            recent = (recent + [(m.group(2), m.group(3).split("#")[0].strip())])[-12:]
    return places


def constant_first_argument(instructions):
    """The file descriptor of the call that follows, when the code loads it as a constant: the last
    instruction before the call that sets the first argument's register."""
    for mnemonic, operands in reversed(instructions):
        if mnemonic.startswith(("call", "jmp", "ret")):
            return None
        if FIRST_ARGUMENT.search(operands):
            m = CONSTANT_FD.match(operands) if mnemonic.startswith("mov") else None
            return int(m.group(1), 16) if m else None
    return None


def source_lines(obj, section, offsets, source_root):
    """{offset: "file:line"} of the tree's source that made the code at each offset."""
    # -i prints each address's inlining chain, innermost first; -a starts each chain with its address.
    out = run(["addr2line", "-a", "-i", "-e", obj, "-j", section] + [f"0x{o}" for o in offsets])
    found, current = {}, None
    for line in out.splitlines():
        if line.startswith("0x"):
            current = int(line, 16)
            continue
        path, _, number = line.rpartition(":")
        rel = tree_path(path, source_root)
        if current is not None and rel is not None and current not in found:
            found[current] = f"{rel}:{number.split()[0]}"
    return {o: found.get(int(o, 16)) for o in offsets}


def tree_path(path, source_root):
    path = os.path.realpath(path) if path and path != "??" else ""
    if path.startswith(source_root + os.sep):
        return os.path.relpath(path, source_root)
    return None


def object_sources(source, source_root):
    """The tree's files an object was compiled from: its source, or each file a unity batch (a
    file CMake writes, one #include line per source) includes."""
    if tree_path(source, source_root):
        return [tree_path(source, source_root)]
    with open(source, encoding="utf-8", errors="replace") as f:
        included = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
    return sorted(filter(None, (tree_path(p, source_root) for p in included)))


def violations(build):
    build = os.path.realpath(build)
    source_root = os.path.realpath(layering.ensure_codemodel(build)[0])
    objects = product_objects(build)
    symbols = undefined_symbols(sorted(objects))
    found = []
    for obj, source in sorted(objects.items()):
        used = symbols.get(obj, set())
        if used & (set(STREAM_SYMBOLS) | FD_CALLS) or any(w in s for s in used for w in FD_WRAPPERS):
            by_section = {}
            for section, offset, stream, what in places_in(obj):
                by_section.setdefault(section, []).append((offset, stream, what))
            for section, places in sorted(by_section.items()):
                lines = source_lines(obj, section, [o for o, _, _ in places], source_root)
                for offset, stream, what in places:
                    found.append((lines[offset] or os.path.relpath(obj, build), stream, what))
        if used & OPEN_CALLS:
            for line in run(["strings", "-a", obj]).splitlines():
                if line in STREAM_FILES:
                    found.append((", ".join(object_sources(source, source_root)) or os.path.relpath(obj, build), STREAM_FILES[line],
                                  f'opens "{line}"'))
    offences = []
    for place, stream, what in sorted(set(found)):
        if stream in OWNERS.get(place.split(":")[0], (set(), ""))[0]:
            continue
        offences.append(f"{place}: writes to {stream} ({what}): use platform::systemLog (or, for the "
                        f"transcript, printTranscriptLine)")
    return offences, len(objects)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found, count = violations(sys.argv[1])
    for line in found:
        print(line)
    if found:
        print(f"check-diagnostics: {len(found)} place(s) write outside the system log", file=sys.stderr)
        return 1
    print(f"check-diagnostics: {count} objects of {', '.join(PRODUCT_PROGRAMS)}; every diagnostic goes through "
          f"the system log")
    return 0


if __name__ == "__main__":
    sys.exit(main())
