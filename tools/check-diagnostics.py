#!/usr/bin/env python3
"""Every diagnostic goes through the system log (platform/log/system_log.h).

It reads what the product really calls, not the text of its sources: the machine code of every
object file linked into the product program (kestrix): the objects on its link command as Ninja
runs it and every member of every static archive of the tree there, whichever target compiled it
(an OBJECT library's objects are members of the archive of the library that links it), whatever the
files are called, wherever they are (an archive of the tree is one under the build or the source
folder, or one a target of the build writes, wherever it writes it) and whatever macros, `using`
declarations or inline wrappers wrote the call. A shared library of the tree on that command is
an offence of its own: its calls go through tables this check does not read, and the tree's
libraries are static. In each object
(binutils: nm, objdump -d -r, addr2line, readelf; up to one process per core reads them):
  - a reference to a standard stream or to a function that writes to one or to syslog (stdout,
    stderr, std::cout/cerr/clog and their wide forms, printf, puts, perror, err/warn, syslog, ...);
  - a call that is handed file descriptor 1 or 2 as a constant (write and the C library's other
    names for it such as __write, dprintf, fdopen, ..., and syscall() with the number of one);
  - a write call's address taken (in code or in a table): the descriptor it is handed then is out
    of sight;
  - a file name that is a standard stream or one of the system's logs (/dev/stderr, /dev/fd/2,
    /proc/self/fd/2 and any /proc/.../fd/2, /dev/log, /dev/kmsg, the journal's sockets, ...,
    written any way the system reads as the same name: /dev//stderr, /dev/./stderr), held as a
    string in any object: one that opens it itself, or one that hands it to a function of the tree
    that does (platform::writeFile), which opens nothing in the object that names the file.
And in the product's sources (each file of the tree an object above was compiled from, and the
headers it read, from Ninja's deps log), a string literal (adjacent ones joined) that holds such a
name: at -O2 a short literal handed to a std::filesystem::path is built in instructions and leaves
no string in the object.
Each place found is named by the file and line of the source that wrote it (the debugging
information; inlined system headers are looked through to the first file of the tree), and is an
offence unless that file owns the stream (OWNERS below): the system log's sink, the transcript's
writer and the crash engine's crash-time line. Tests, test helpers, benchmarks and the other
programs (tools/, pmcrash-print) are not linked into the product and are not read.

Run it in each build the suite makes: code that one configuration compiles (#ifndef NDEBUG) is
seen in that configuration's objects. What it does not see (a descriptor that is no constant at
the call, a class or a function of the tree handed a descriptor, a file name built from pieces at
run time, a system call written in assembly) is listed in docs/DESIGN.md; that is what the owners' wrappers are
for.

Usage: check-diagnostics.py BUILD_FOLDER   (exit 0 clean, 1 with one line per place)
"""
import concurrent.futures
import functools
import importlib.util
import os
import posixpath
import re
import shlex
import subprocess
import sys
import tempfile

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

# Calls handed a file descriptor they write to (or make a stream of): name -> the argument that
# is the descriptor (0 is the first). The C library's other names of a call (__write,
# __libc_write, __write_nocancel, __dprintf_chk, pwrite64) are the call (fd_call below).
FD_CALLS = {"write": 0, "writev": 0, "pwrite": 0, "pwritev": 0, "pwritev2": 0, "dprintf": 0, "vdprintf": 0,
            "fdopen": 0, "send": 0, "sendto": 0, "sendmsg": 0, "sendmmsg": 0, "sendfile": 0, "vmsplice": 0,
            "splice": 2, "tee": 1, "copy_file_range": 2}
# The project's own: the crash engine's writer, which retries interrupted writes.
FD_WRAPPERS = ("BCpmcrash_async_writen",)
STANDARD_FDS = {1: "stdout", 2: "stderr"}
# syscall(number, ...): the system calls among FD_CALLS, by their numbers on this machine.
SYSCALL_HEADER = "/usr/include/x86_64-linux-gnu/asm/unistd_64.h"

# The names that are a standard stream or one of the system's logs.
STREAM_FILES = {"/dev/stdout": "stdout", "/dev/stderr": "stderr", "/dev/tty": "stderr", "/dev/console": "stderr",
                "/dev/log": "syslog", "/run/systemd/journal/dev-log": "syslog",
                "/run/systemd/journal/socket": "the journal", "/run/systemd/journal/stdout": "the journal",
                "/dev/kmsg": "the kernel log"}
# A process's descriptors by number: /dev/fd/2, and /proc/<any process or thread>/fd/2 (self,
# thread-self, a number, or a format such as "/proc/%d/fd/2").
DESCRIPTOR_FILE = re.compile(r"^(?:/dev/fd|/proc/[^/\s]+(?:/task/[^/\s]+)?/fd)/0*([12])$")


def stream_file(name):
    """The stream a file name opens, or None. The name is read as the system reads it: repeated
    slashes are one, "." and ".." are walked (the folders on the way are real ones)."""
    if not name.startswith("/"):
        return None
    name = posixpath.normpath(re.sub(r"/+", "/", name))
    name = re.sub(r"^/var/run/", "/run/", name)  # a link to /run
    m = DESCRIPTOR_FILE.match(name)
    return STANDARD_FDS[int(m.group(1))] if m else STREAM_FILES.get(name)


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
RELOCATION_SECTION = re.compile(r"^RELOCATION RECORDS FOR \[(\S+)\]:")
DATA_RELOCATION = re.compile(r"^([0-9a-f]+) R_X86_64_\w+\s+([^+\-\s]+)")
# The registers of the first arguments of a call, in their 64-, 32-, 16- and 8-bit names.
ARGUMENT_REGISTERS = [("rdi", "edi", "di", "dil"), ("rsi", "esi", "si", "sil"), ("rdx", "edx", "dx", "dl"),
                      ("rcx", "ecx", "cx", "cl"), ("r8", "r8d", "r8w", "r8b"), ("r9", "r9d", "r9w", "r9b")]
CONSTANT = re.compile(r"^\$0x([0-9a-f]+),%(\w+)$")


def run(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, errors="replace")
    except OSError as e:
        raise SystemExit(f"check-diagnostics: {command[0]} does not run ({e.strerror}); binutils is installed "
                         f"by tools/install-deps.sh")
    if result.returncode != 0:
        raise SystemExit(f"check-diagnostics: {' '.join(command[:3])} ... failed: {result.stderr.strip()}")
    return result.stdout


def fd_call(symbol):
    """The call of FD_CALLS a symbol names, under any of the C library's names for it, or None."""
    name = re.sub(r"^__(?:libc_)?", "", symbol.split("@")[0])
    name = re.sub(r"(?:_nocancel|_chk|_2)$", "", name)
    for candidate in (name, re.sub(r"64$", "", name)):
        if candidate in FD_CALLS:
            return candidate
    return None


def syscall_numbers():
    """{system call number: (its name, the argument of syscall() that is the descriptor)}."""
    try:
        with open(SYSCALL_HEADER, encoding="utf-8") as f:
            numbers = dict(re.findall(r"^#define __NR_(\w+) (\d+)$", f.read(), re.M))
    except OSError:
        raise SystemExit(f"check-diagnostics: {SYSCALL_HEADER} cannot be read; linux-libc-dev is installed by "
                         f"tools/install-deps.sh")
    return {int(numbers[n]): (n, FD_CALLS[fd_call(n)] + 1) for n in numbers if fd_call(n)}


SYSCALLS = syscall_numbers()


class Readable:
    """An object file the check reads: one on the link line, or a member of an archive there (taken
    out of it into the scratch folder when its machine code is read, see extract)."""

    def __init__(self, path, archive=None, member=None, occurrence=1):
        self.path, self.archive, self.member, self.occurrence = path, archive, member, occurrence
        self.copies = 1  # members of the archive with its name

    def name(self, build):
        if self.archive is None:
            return os.path.relpath(self.path, build)
        return f"{os.path.relpath(self.archive, build)}({self.member})"


def extract(readables, scratch, pool):
    """Takes the members among readables out of their archives into the scratch folder (one `ar`
    per archive, side by side), and sets each one's path. A name an archive holds twice (two
    sources of one name in two folders) is taken out by its occurrence, in a folder of its own."""
    by_archive = {}
    for r in readables:
        if r.archive is not None:
            by_archive.setdefault(r.archive, []).append(r)
    commands = []
    for number, (archive, members) in enumerate(sorted(by_archive.items())):
        folder = os.path.join(scratch, str(number))
        os.makedirs(folder)
        commands.append(["ar", "x", f"--output={folder}", archive] + sorted({r.member for r in members}))
        for r in members:
            r.path = os.path.join(folder, r.member)
            if r.copies > 1:
                # `ar x` leaves the last of the same name; each one gets a folder of its own.
                own = os.path.join(folder, f"{r.member}.{r.occurrence}")
                os.makedirs(own)
                commands.append(["ar", "xN", str(r.occurrence), f"--output={own}", archive, r.member])
                r.path = os.path.join(own, r.member)
    # Each folder is made before the commands run: the commands of one archive write apart.
    list(pool.map(run, commands))


def link_line(build, program):
    """[object files and archives of the tree] on the program's link command, as Ninja runs it."""
    _, data = layering.ensure_codemodel(build)
    targets = {d["name"]: d for _, d in data}
    if program not in targets or not targets[program].get("artifacts"):
        layering.cannot_read(build, f"it has no program {program}")
    artifact = targets[program]["artifacts"][0]["path"]
    commands = run(["ninja", "-C", build, "-t", "commands", "-s", artifact]).strip().splitlines()
    if not commands:
        layering.cannot_read(build, f"ninja names no command that links {artifact}")
    words = shlex.split(commands[-1])
    # The linker's own words: CMake wraps the command in ": && ... && :".
    segments, current = [], []
    for word in words + ["&&"]:
        if word == "&&":
            segments.append(current)
            current = []
        else:
            current.append(word)
    linker = next((s for s in segments if "-o" in s), None)
    if linker is None:
        layering.cannot_read(build, f"the command that links {artifact} has no -o: {commands[-1][:200]}")
    roots = (os.path.realpath(build), os.path.realpath(layering.ensure_codemodel(build)[0]))
    # What the build's targets write is the tree's wherever it is written (an archive given an
    # output folder outside both folders); any other file outside them is the system's.
    artifacts = {os.path.realpath(os.path.join(build, a["path"])) for d in targets.values()
                 for a in d.get("artifacts", [])}
    found, search = [], []
    for word in linker[1:]:
        if word.startswith("@"):
            layering.cannot_read(build, f"{artifact} is linked through a response file ({word})")
        if word.startswith("-L"):
            search.append(os.path.join(build, word[2:]))
            continue
        if word.startswith("-l"):  # a library of the tree named by -l is read too
            names = [f"lib{word[2:]}.a", f"lib{word[2:]}.so"] if not word.startswith("-l:") else [word[3:]]
            word = next((os.path.join(d, n) for d in search for n in names if os.path.isfile(os.path.join(d, n))),
                        word)
        if word.startswith("-") or not re.search(r"\.(o|obj|a|so(\.[0-9.]+)?)$", word):
            continue
        path = os.path.realpath(os.path.join(build, word))
        if (path in artifacts or any(path.startswith(root + os.sep) for root in roots)) and path not in found:
            found.append(path)
    return found


SHARED_LIBRARY = re.compile(r"\.so(\.[0-9.]+)?$")


def product_objects(build):
    """([Readable] of every object linked into the product programs: those on their link lines and
    every member of every archive there; [(program, a shared library of the tree on its link
    line)])."""
    readables, shared = [], []
    for program in PRODUCT_PROGRAMS:
        for path in link_line(build, program):
            if not os.path.isfile(path):
                layering.cannot_read(build, f"{os.path.relpath(path, build)} is not built (build it first)")
            if SHARED_LIBRARY.search(path):
                shared.append((program, path))
                continue
            if not path.endswith(".a"):
                readables.append(Readable(path))
                continue
            seen, members = {}, []
            for member in run(["ar", "t", path]).splitlines():
                seen[member] = seen.get(member, 0) + 1
                members.append(Readable(None, path, member, seen[member]))
            for r in members:
                r.copies = seen[r.member]
            readables += members
    return readables, shared


def undefined_symbols(readables, pool):
    """{(file, member): the symbols it uses} of every object (member None for a file of its own):
    `nm` over a few files at a time, side by side."""
    found = {}
    files = sorted({r.archive or r.path for r in readables})
    share = max(1, -(-len(files) // workers(files)))
    groups = [files[i:i + share] for i in range(0, len(files), share)]
    for group, out in zip(groups, pool.map(lambda g: run(["nm", "-u", "-A"] + g), groups)):
        for line in out.splitlines():
            where, _, symbol = line.rpartition(": ")
            symbol = symbol.split()[-1] if symbol.split() else ""
            file = next((f for f in group if where == f or where.startswith(f + ":")), where)
            key = (file, where[len(file) + 1:] or None)
            found.setdefault(key, set()).add(symbol.split("@")[0])
    return found


# The strings a file name of STREAM_FILES or DESCRIPTOR_FILE can be in: each is looked for as bytes
# and taken with the printable characters around it (what `strings -a` prints).
NAME_STARTS = (b"/dev/", b"/proc/", b"/run/")
PRINTABLE = frozenset(range(0x21, 0x7f))


def stream_names(data):
    """[(the name, its stream)] of the strings in the bytes that name a standard stream or the
    system's log."""
    found = set()
    for start in NAME_STARTS:
        at = data.find(start)
        while at >= 0:
            first, last = at, at + len(start)
            while first > 0 and data[first - 1] in PRINTABLE:
                first -= 1
            while last < len(data) and data[last] in PRINTABLE:
                last += 1
            text = data[first:last].decode("ascii")
            # The name may follow other characters in one run (a literal the compiler laid out
            # just before it without a NUL): each "/" it holds may start it.
            for i in [i for i, c in enumerate(text) if c == "/"]:
                stream = stream_file(text[i:])
                if stream:
                    found.add((text[i:], stream))
                    break
            at = data.find(start, last)
    return sorted(found)


def archive_members(path):
    """[(member name, its bytes)] of a static archive, in its order (GNU and System V form)."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        raise SystemExit(f"check-diagnostics: {path} is no archive this check reads (a thin archive?)")
    members, names, at = [], b"", 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name, size = header[:16].decode("ascii").rstrip(), int(header[48:58])
        body, at = data[at + 60:at + 60 + size], at + 60 + size + (size & 1)
        if name in ("/", "/SYM64/"):
            continue  # the symbol table
        if name == "//":
            names = body
            continue
        if name.startswith("/") and name[1:].isdigit():
            start = int(name[1:])
            name = names[start:names.index(b"/\n", start)].decode("ascii", "replace")
        members.append((name.rstrip("/"), body))
    return members


def named_streams(readables):
    """{readable: [(file name, stream)]} of the objects that hold a stream's file name as a string."""
    found = {}
    by_archive = {}
    for r in readables:
        if r.archive is None:
            with open(r.path, "rb") as f:
                names = stream_names(f.read())
            if names:
                found[r] = names
        else:
            by_archive.setdefault(r.archive, {})[(r.member, r.occurrence)] = r
    for archive, wanted in by_archive.items():
        seen = {}
        for member, body in archive_members(archive):
            seen[member] = seen.get(member, 0) + 1
            r = wanted.get((member, seen[member]))
            names = stream_names(body) if r is not None else []
            if names:
                found[r] = names
    return found


# The product's sources are read too: a literal the compiler turns into instructions (a short name
# handed to a std::filesystem::path at -O2, a char array) leaves no string in any object.
LITERAL = re.compile(r'(?:u8|[uUL])?(?:R"([^()\\\s]{0,16})\(|")')
ESCAPE = re.compile(r"\\(x[0-9A-Fa-f]+|[0-7]{1,3}|.)", re.S)
SIMPLE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


def unescaped(body):
    def one(m):
        code = m.group(1)
        if code[0] == "x":
            return chr(int(code[1:], 16) & 0xFF)
        if code[0] in "01234567":
            return chr(int(code, 8) & 0xFF)
        return SIMPLE_ESCAPES.get(code, code)
    return ESCAPE.sub(one, body)


def source_literals(text):
    """[(line, text)] of the string literals of a C or C++ source, escapes resolved and adjacent
    literals joined as the compiler joins them ("/dev/" "stderr"); comments and character literals
    are skipped."""
    found, at, line, size = [], 0, 1, len(text)
    joined, joined_line, last_end = None, 0, -1
    while at < size:
        c = text[at]
        if c == "\n":
            line += 1
            at += 1
            continue
        if text.startswith("//", at):
            end = text.find("\n", at)
            at = size if end < 0 else end
            continue
        if text.startswith("/*", at):
            end = text.find("*/", at + 2)
            end = size if end < 0 else end + 2
            line += text.count("\n", at, end)
            at = end
            continue
        if c == "'":
            # A digit separator (1'000) when the token before it is a number; else a character literal.
            token = re.search(r"[A-Za-z0-9_.]*$", text[max(0, at - 64):at]).group(0)
            if token[:1].isdigit():
                at += 1
                continue
            m = re.compile(r"'(?:[^'\\\n]|\\.)*'").match(text, at)
            at = m.end() if m else at + 1
            continue
        m = LITERAL.match(text, at) if c in 'uULR"' and not (at and (text[at - 1].isalnum() or
                                                                       text[at - 1] == "_")) else None
        if m is None:
            if not c.isspace():
                if joined is not None:
                    found.append((joined_line, joined))
                joined = None
            at += 1
            continue
        if m.group(1) is not None:  # a raw literal
            close = text.find(f"){m.group(1)}\"", m.end())
            close = size if close < 0 else close
            body, end = text[m.end():close], min(size, close + len(m.group(1)) + 2)
        else:
            literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"?', re.S).match(text, m.end() - 1)
            body, end = unescaped(literal.group(1)), literal.end()
        if joined is None:
            joined, joined_line = body, line
        else:
            joined += body
        line += text.count("\n", at, end)
        at = end
    if joined is not None:
        found.append((joined_line, joined))
    return found


def archive_inputs(build, archive):
    """The object files Ninja puts into an archive of the build (its explicit inputs), or []
    when no edge of the build writes it."""
    for name in (os.path.relpath(archive, build), archive):
        run = subprocess.run(["ninja", "-C", build, "-t", "query", name], capture_output=True, text=True)
        if run.returncode != 0:
            continue
        inputs, reading = [], False
        for line in run.stdout.splitlines():
            if line.startswith("  input:"):
                reading = True
            elif not line.startswith("    "):
                reading = False
            elif reading and not line.strip().startswith("|"):
                inputs.append(os.path.realpath(os.path.join(build, line.strip())))
        return inputs
    return []


def product_sources(build, source_root):
    """The tree's files the product's objects were compiled from, their headers too (Ninja's deps
    log): each object on the product's link line and each object Ninja puts into an archive there."""
    objects = []
    for program in PRODUCT_PROGRAMS:
        for path in link_line(build, program):
            objects += archive_inputs(build, path) if path.endswith(".a") else [path]
    wanted = set(objects)
    files = set()
    for obj, read in layering.read_deps(build).items():
        if os.path.realpath(os.path.join(build, obj)) in wanted:
            files.update(filter(None, (tree_path(os.path.join(build, f), source_root) for f in read)))
    return sorted(files)


def literal_names(source_root, files):
    """[(file:line, stream, what)] of the literals of the files that name a stream's file."""
    found = []
    for rel in files:
        try:
            with open(os.path.join(source_root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        if not any(start.decode() in text for start in NAME_STARTS):
            continue
        for line, literal in source_literals(text):
            for name, stream in stream_names(literal.encode("latin-1", "replace")):
                found.append((f"{rel}:{line}", stream, f'names the file "{name}"'))
    return found


@functools.lru_cache(maxsize=None)
def may_write(symbol):
    """Whether a reference to the symbol can be a write (write_at looks closer)."""
    return symbol in STREAM_SYMBOLS or symbol == "syscall" or bool(fd_call(symbol)) or \
        any(w in symbol for w in FD_WRAPPERS)


def places_in(obj):
    """[(section, offset, stream, what)] of the writes in one object: in its machine code, each with
    the offset of its instruction; in its data (a write call's address in a table), offset None."""
    places, section, start = [], None, 0
    lines = run(["objdump", "-d", "-r", "--no-show-raw-insn", obj]).splitlines()
    for i, line in enumerate(lines):
        if "R_X86_64_" not in line:
            # Only a relocation is looked at closely; a section or a function starts the
            # instructions that can load its call's arguments.
            if line.startswith("Disassembly of section "):
                section, start = SECTION.match(line).group(1), i + 1
            elif line.endswith(">:") and FUNCTION.match(line):
                start = i + 1
            continue
        m = RELOCATION.match(line)
        if not m or not may_write(m.group(2).split("@")[0]):
            continue
        offset, symbol = m.group(1), m.group(2).split("@")[0]
        # The instructions before it in its function (relocations between them are skipped): the
        # last is the one the relocation is in.
        recent = []
        for previous in lines[max(start, i - 48):i]:
            if "R_X86_64_" in previous:
                continue
            n = INSTRUCTION.match(previous)
            if n:
                recent.append((n.group(2), n.group(3).split("#")[0].strip()))
        recent = recent[-12:]
        instruction, before = (recent or [("", "")])[-1], recent[:-1]
        called = instruction[0].startswith(("call", "jmp"))
        place = write_at(symbol, called, before)
        if place:
            places.append((section, offset) + place)
    section = None
    for line in run(["objdump", "-r", obj]).splitlines():
        m = RELOCATION_SECTION.match(line)
        if m:
            section = m.group(1)
            continue
        m = DATA_RELOCATION.match(line) if section and not section.startswith((".text", ".debug", ".eh_frame")) \
            else None
        if m and may_write(m.group(2).split("@")[0]):
            place = write_at(m.group(2).split("@")[0], False, [])
            if place:
                places.append((section, None) + place)
    return places


def write_at(symbol, called, before):
    """(stream, what) when a reference to `symbol` writes to a stream: a stream's own symbol; a
    write call handed 1 or 2 as its descriptor (syscall() too, with the number of a write call);
    a write call's address taken, which hands the call any descriptor out of the check's sight.
    `called`: the reference is a call's (or a jump's); `before`: the instructions before it."""
    if symbol in STREAM_SYMBOLS:
        return STREAM_SYMBOLS[symbol], symbol
    name = fd_call(symbol) or (symbol if any(w in symbol for w in FD_WRAPPERS) else None)
    if symbol == "syscall" and called:
        number = constant_argument(before, 0)
        if number not in SYSCALLS:
            return None
        name, argument = SYSCALLS[number]
        fd = constant_argument(before, argument)
        return (STANDARD_FDS[fd], f"syscall(SYS_{name}, {fd}, ...)") if fd in STANDARD_FDS else None
    if name is None:
        return None
    if not called:
        return "a descriptor out of sight", f"takes the address of {symbol}"
    fd = constant_argument(before, FD_CALLS.get(name, 0))
    return (STANDARD_FDS[fd], f"{symbol}({fd}, ...)") if fd in STANDARD_FDS else None


def constant_argument(instructions, index):
    """The value of the call's argument number `index` (0 is the first) when the code loads it as a
    constant: the last instruction before the call that sets that argument's register."""
    registers = ARGUMENT_REGISTERS[index]
    for mnemonic, operands in reversed(instructions):
        if mnemonic.startswith(("call", "jmp", "ret")):
            return None
        target = operands.rpartition(",%")[2] if ",%" in operands else None
        if target in registers:
            m = CONSTANT.match(operands) if mnemonic.startswith("mov") else None
            if m:
                return int(m.group(1), 16)
            if mnemonic.startswith("xor") and operands == f"%{target},%{target}":
                return 0
            return None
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


COMPILE_UNIT = re.compile(r"DW_AT_(name|comp_dir)\s*:(?:\s*\([^)]*\):)?\s*(.+)$")


def object_sources(obj, source_root):
    """The tree's files an object was compiled from, as its debugging information names them: its
    source, or each file a unity batch (a file CMake writes, one #include line per source)
    includes."""
    fields = {}
    for line in run(["readelf", "--debug-dump=info", "--dwarf-depth=1", obj]).splitlines():
        m = COMPILE_UNIT.search(line)
        if m and m.group(1) not in fields:
            fields[m.group(1)] = m.group(2).strip()
    if "name" not in fields:
        return []
    source = os.path.join(fields.get("comp_dir", ""), fields["name"])
    if tree_path(source, source_root):
        return [tree_path(source, source_root)]
    try:
        with open(source, encoding="utf-8", errors="replace") as f:
            included = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
    except OSError:
        return []
    return sorted(filter(None, (tree_path(p, source_root) for p in included)))


def places_of(obj, name, writes, names, source_root):
    """[(place, stream, what)] of one object: its writes (when it uses a write call) and the
    stream files it names (names: [(file name, stream)]). Run in a worker process of its own."""
    found, sources = [], None

    def object_place():
        nonlocal sources
        if sources is None:
            sources = ", ".join(object_sources(obj, source_root)) or name
        return sources

    if writes:
        by_section = {}
        for section, offset, stream, what in places_in(obj):
            by_section.setdefault(section, []).append((offset, stream, what))
        for section, places in sorted(by_section.items()):
            offsets = [o for o, _, _ in places if o is not None]
            lines = source_lines(obj, section, offsets, source_root) if offsets else {}
            for offset, stream, what in places:
                found.append((lines.get(offset) or object_place(), stream, what))
    for file_name, stream in names:
        found.append((object_place(), stream, f'names the file "{file_name}"'))
    return found


# What one process reads before a second one pays for itself: starting processes costs more than it
# saves on a small build (the checks' own test projects), and a busy machine runs them slower.
BYTES_PER_WORKER = 8 << 20


def workers(paths=()):
    """The processes to read the files at paths with: one per BYTES_PER_WORKER of them, at most one
    per core the check may run on."""
    size = sum(os.path.getsize(p) for p in paths)
    return max(1, min(len(os.sched_getaffinity(0)), size // BYTES_PER_WORKER))


def violations(build):
    build = os.path.realpath(build)
    source_root = os.path.realpath(layering.ensure_codemodel(build)[0])
    readables, shared = product_objects(build)
    found = []
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as threads, \
            tempfile.TemporaryDirectory(prefix="kx-diagnostics-") as scratch:
        symbols = undefined_symbols(readables, threads)
        names = named_streams(readables)
        wanted = []  # (readable, writes, [(file name, stream)])
        for r in readables:
            used = symbols.get((r.archive, r.member) if r.archive else (r.path, None), set())
            writes = any(s in STREAM_SYMBOLS or fd_call(s) or s == "syscall" or any(w in s for w in FD_WRAPPERS)
                         for s in used)
            if writes or r in names:
                wanted.append((r, writes, names.get(r, [])))
        extract([r for r, _, _ in wanted], scratch, threads)
        arguments = [(r.path, r.name(build), writes, named, source_root) for r, writes, named in wanted]
        count = min(workers([a[0] for a in arguments]), len(arguments))
        if count > 1:
            # Reading an object is mostly Python's work on objdump's output: processes, not threads.
            with concurrent.futures.ProcessPoolExecutor(count) as processes:
                for places in processes.map(places_of, *zip(*arguments)):
                    found += places
        else:
            found += [place for a in arguments for place in places_of(*a)]
    # A name the sources hold as a literal is named by its line there rather than by the object.
    literals = literal_names(source_root, product_sources(build, source_root))
    in_sources = {what for _, _, what in literals}
    found = [place for place in found if place[2] not in in_sources] + literals
    offences = [f"{os.path.relpath(path, build)}: a shared library of the tree on the link line of {program}: the "
                f"check reads only objects and static archives, so link the library STATIC (as kestrix_library "
                f"makes them)" for program, path in shared]
    for place, stream, what in sorted(set(found)):
        if stream in OWNERS.get(place.split(":")[0], (set(), ""))[0]:
            continue
        offences.append(f"{place}: writes to {stream} ({what}): use platform::systemLog (or, for the "
                        f"transcript, printTranscriptLine)")
    return offences, len(readables)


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
