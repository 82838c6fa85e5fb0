#!/usr/bin/env python3
"""Checks that includes and links point one way between the parts of the tree.

Every source file is read, product and test alike, and every include that names a file of the tree
counts, quoted or in angle brackets (the tree root is an include folder, so both compile). Each
file belongs to a CMake target: the one whose folders hold it, else the one of the nearest folder
above it that has one. The rules:
  1. nothing under platform/ includes from a subsystem folder, or links a subsystem's target;
  2. no cycle among folders, among subsystems (the top-level folders: platform, Beacon, ...) or
     among targets, whether the edges come from includes or from CMake's links and dependencies;
  3. includes and links agree: a target links (directly) every platform library it includes, and
     every other project library it includes is reached through its links; it links no project
     target it does not include;
  4. tests and test helpers follow the same rules; the only edges they may add against the
     layering are listed in ALLOWED_TEST_EDGES below.
Prints every offence and exits 1; exits 0 when the tree is clean.
Usage: check-layering.py [REPO_ROOT]
"""
import os
import re
import sys

SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp", ".S")
# Never part of the checked tree: build folders, and fixtures (sources built for their binaries'
# sake by scripts of their own, not by CMake).
SKIPPED_PARTS = {".git", "fixtures"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)

# Header-only helpers every test program and test helper may include; no target owns them.
TEST_SUPPORT_FOLDERS = {"platform/testing"}
# Folders of programs CMake globs in a loop: each program links every project library.
LINKS_EVERYTHING_FOLDERS = {"bench"}

# Edges a test target may have although the layering forbids them for product code, as
# (test target, target it includes, links or depends on). The X11 backend's tests drive the real
# switcher on the X session and run the built kestrix program.
ALLOWED_TEST_EDGES = {
    ("kx_desktop_x11_tests", "switcher"),
    ("kx_desktop_x11_tests", "kestrix"),
}

LIBRARY_COMMANDS = {"kestrix_library", "kestrix_platform_library", "kestrix_tests"}


class Target:
    def __init__(self, name, kind, cmake_folder):
        self.name = name
        self.kind = kind  # "library", "platform", "tests", "executable"
        self.cmake_folder = cmake_folder
        self.folders = set()  # folders whose files (directly inside) are its own
        self.files = set()  # files named one by one (executables, add_library)
        self.exclude = None
        self.links = set()  # project targets linked or depended on
        self.link_everything = False

    def is_test_side(self):
        if self.link_everything:
            return True  # the benchmarks
        parts = set(self.cmake_folder.split("/")) | {p for f in self.folders | self.files for p in f.split("/")}
        return self.kind == "tests" or bool(parts & {"tests", "testing"})


def is_skipped_folder(name):
    return name in SKIPPED_PARTS or name.startswith("build")


def walk(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not is_skipped_folder(d))
        rel = os.path.relpath(folder, root)
        rel = "" if rel == "." else rel.replace(os.sep, "/")
        yield rel, sorted(files)


def join(folder, name):
    path = os.path.normpath(os.path.join(folder, name)).replace(os.sep, "/")
    return "" if path == "." else path


# --- CMake ------------------------------------------------------------------------------------

def cmake_commands(text):
    """Yields (command, [arguments]) of a CMakeLists.txt; comments dropped, quotes kept whole."""
    text = re.sub(r'#[^\n]*', lambda m: m.group(0) if m.group(0).count('"') % 2 else "", text)
    pos = 0
    call = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)\s*\(')
    while True:
        m = call.search(text, pos)
        if not m:
            return
        depth, i, in_quote = 1, m.end(), False
        while i < len(text) and depth:
            c = text[i]
            if c == '"' and text[i - 1] != "\\":
                in_quote = not in_quote
            elif not in_quote and c == "(":
                depth += 1
            elif not in_quote and c == ")":
                depth -= 1
            i += 1
        body = text[m.end():i - 1]
        args = [a[1:-1] if a.startswith('"') else a for a in re.findall(r'"(?:[^"\\]|\\.)*"|[^\s"]+', body)]
        yield m.group(1), args
        pos = i


def expand(args, variables):
    out = []
    for a in args:
        whole = re.fullmatch(r'\$\{(\w+)\}', a)
        if whole:
            out.extend(variables.get(whole.group(1), []))
        elif "${" not in a and "$<" not in a:
            out.append(a)
    return out


def keyword_lists(args, keywords):
    lists, current = {}, None
    for a in args:
        if a in keywords:
            current = a
            lists.setdefault(a, [])
        elif current:
            lists[current].append(a)
    return lists


def read_cmake(root):
    """The project's targets, from every CMakeLists.txt of the tree."""
    targets, variables = {}, {}
    for folder, files in walk(root):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(root, folder, "CMakeLists.txt"), encoding="utf-8", errors="replace") as f:
            commands = list(cmake_commands(f.read()))
        for command, raw in commands:
            args = expand(raw, variables)
            if command == "set" and args:
                variables[args[0]] = args[1:]
            elif command == "list" and len(args) > 1 and args[0] == "APPEND":
                variables.setdefault(args[1], []).extend(args[2:])
            elif command in LIBRARY_COMMANDS and args:
                kind = {"kestrix_library": "library", "kestrix_platform_library": "platform",
                        "kestrix_tests": "tests"}[command]
                t = targets.setdefault(args[0], Target(args[0], kind, folder))
                lists = keyword_lists(args[1:], {"DIRS", "LIBS", "EXCLUDE", "INCLUDE", "LABEL", "PROCESSORS",
                                                 "SOURCES", "UNITY"})
                t.folders |= {join(folder, d) for d in lists.get("DIRS", [])}
                t.files |= {join(folder, s) for s in lists.get("SOURCES", [])}
                t.links |= set(lists.get("LIBS", []))
                if lists.get("EXCLUDE"):
                    t.exclude = re.compile(lists["EXCLUDE"][0])
            elif command in ("add_executable", "add_library") and args:
                # A loadable module is opened at run time, like a program is run: nothing includes it.
                runnable = command == "add_executable" or (len(args) > 1 and args[1] == "MODULE")
                kind = "executable" if runnable else "library"
                sources = [a for a in args[1:] if re.search(r'\.(c|cc|cpp|S)$', a)]
                if not sources or args[1] == "INTERFACE":
                    t = targets.setdefault(args[0], Target(args[0], "library", folder))
                    continue
                t = targets.setdefault(args[0], Target(args[0], kind, folder))
                t.files |= {join(folder, s) for s in sources}
            elif command in ("target_link_libraries", "add_dependencies") and args:
                t = targets.setdefault(args[0], Target(args[0], "library", folder))
                t.links |= {a for a in args[1:] if a not in ("PUBLIC", "PRIVATE", "INTERFACE")}
    for folder in LINKS_EVERYTHING_FOLDERS:
        t = targets.setdefault(folder, Target(folder, "executable", folder))
        t.folders.add(folder)
        t.link_everything = True
    names = set(targets)
    for t in targets.values():
        t.links = {n for n in t.links if n in names and n != t.name}
    for t in targets.values():
        if t.link_everything:
            t.links = {n for n, o in targets.items() if o.kind in ("library", "platform") and n != t.name}
    return targets


# --- Files ----------------------------------------------------------------------------------

def owners(root, targets):
    """Maps each source file of the tree to the targets that own it (the first is its home)."""
    folder_owner, file_owners = {}, {}
    ordered = sorted(targets.values(), key=lambda t: t.name)
    for t in ordered:
        for folder in t.folders:
            folder_owner.setdefault(folder, t.name)
    for t in ordered:
        for f in t.files:
            file_owners.setdefault(f, []).append(t.name)
            # The headers beside the sources of a target named file by file are its own, unless
            # the folder is a library's.
            folder_owner.setdefault(os.path.dirname(f), t.name)
    result = {}
    for folder, files in walk(root):
        for name in files:
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = join(folder, name)
            found = list(file_owners.get(path, []))
            home = None
            probe = folder
            while True:
                if probe in folder_owner:
                    home = folder_owner[probe]
                    break
                if probe in TEST_SUPPORT_FOLDERS or not probe:
                    break
                probe = os.path.dirname(probe)
            if home is not None:
                t = targets[home]
                excluded = t.exclude is not None and t.exclude.search("/" + path) and probe == folder
                if not excluded and home not in found:
                    found.insert(0, home)
            if probe in TEST_SUPPORT_FOLDERS:
                found.insert(0, "(test support)")
            result[path] = found
    return result


def resolve(root, including, target, quoted):
    candidates = ([os.path.join(os.path.dirname(including), target)] if quoted else []) + [target]
    for candidate in candidates:
        path = os.path.normpath(candidate).replace(os.sep, "/")
        if not path.startswith("..") and os.path.isfile(os.path.join(root, path)):
            return path
    return None


def subsystem(path):
    return path.split("/")[0]


def find_cycles(graph):
    index, low, stack, on_stack, cycles, counter = {}, {}, [], set(), [], [0]

    def visit(node):  # Tarjan's strongly connected components
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                cycles.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return cycles


def report_cycles(kind, graph, witnesses, problems):
    for cycle in find_cycles(graph):
        members = set(cycle)
        edges = sorted(witnesses[(a, b)] for a in cycle for b in graph.get(a, ()) if b in members)
        problems.append(f"{kind} cycle between " + ", ".join(cycle) + ":\n    " + "\n    ".join(edges))


def link_closure(targets, name):
    seen, todo = set(), list(targets[name].links)
    while todo:
        n = todo.pop()
        if n not in seen:
            seen.add(n)
            todo.extend(targets[n].links)
    return seen


def check(root):
    targets = read_cmake(root)
    owned = owners(root, targets)
    problems = []
    folder_graph, folder_witness = {}, {}
    subsystem_graph, subsystem_witness = {}, {}
    target_graph, target_witness = {}, {}
    included = {}  # target -> {included target: example include}
    # A target that compiles some files of another's folder itself (a fuzzing program built from a
    # few of the shell's files) has that folder's headers as its own.
    compiles_part_of = {(h, homes[0]) for homes in owned.values() for h in homes[1:]}

    def add(graph, witnesses, a, b, witness):
        if a != b:
            graph.setdefault(a, set()).add(b)
            witnesses.setdefault((a, b), witness)

    file_includes = {}
    for path, homes in sorted(owned.items()):
        if not homes:
            problems.append(f"{path} belongs to no CMake target")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        found = (resolve(root, path, quoted or angled, bool(quoted)) for quoted, angled in INCLUDE.findall(text))
        file_includes[path] = [r for r in found if r is not None and owned.get(r)]

    def linkable(name):
        return name == "(test support)" or targets[name].kind in ("library", "platform")

    def through_headers(start, witness):
        """The files a header of a program (another test program's support header, say) brings
        in, followed until they reach a library's: the includer needs what they need."""
        seen, todo = {start}, [(start, witness)]
        while todo:
            path, chain = todo.pop()
            for nxt in file_includes.get(path, ()):
                if nxt in seen:
                    continue
                seen.add(nxt)
                if linkable(owned[nxt][0]):
                    yield nxt, f"{chain} -> {nxt}"
                else:
                    todo.append((nxt, f"{chain} -> {nxt}"))

    for path, includes in sorted(file_includes.items()):
        homes = owned[path]
        test_side = homes[0] == "(test support)" or any(
            h in targets and targets[h].is_test_side() for h in homes)
        for resolved in includes:
            witness = f"{path} -> {resolved}"
            there = owned[resolved]
            allowed = any((h, t) in ALLOWED_TEST_EDGES for h in homes for t in there)
            if subsystem(path) == "platform" and subsystem(resolved) != "platform" and not allowed:
                problems.append(f"{path} includes {resolved}: platform/ must not depend on a subsystem")
            add(folder_graph, folder_witness, os.path.dirname(path), os.path.dirname(resolved), witness)
            if not allowed:
                add(subsystem_graph, subsystem_witness, subsystem(path), subsystem(resolved), witness)
            if there[0] == "(test support)":
                if not test_side:
                    problems.append(f"{path} includes {resolved}: test helpers are for tests only")
                continue
            for h in homes:
                if h == "(test support)" or h in there or (h, there[0]) in compiles_part_of:
                    continue
                if not allowed:
                    add(target_graph, target_witness, h, there[0], witness)
                reached = [(resolved, witness)] if linkable(there[0]) else through_headers(resolved, witness)
                for file, chain in reached:
                    home = owned[file][0]
                    if home not in ("(test support)", h):
                        included.setdefault(h, {}).setdefault(home, chain)

    link_graph, link_witness = {}, {}
    for t in targets.values():
        for n in t.links:
            allowed = (t.name, n) in ALLOWED_TEST_EDGES
            if not allowed:
                add(link_graph, link_witness, t.name, n, f"{t.name} links {n}")
            if t.kind == "platform" or (t.cmake_folder.startswith("platform") and not t.link_everything):
                if not targets[n].cmake_folder.startswith("platform") and not allowed:
                    problems.append(f"target {t.name} links {n}: platform/ must not depend on a subsystem")
    for name, t in sorted(targets.items()):
        if t.link_everything:
            continue
        uses = included.get(name, {})
        closure = link_closure(targets, name)
        for used, witness in sorted(uses.items()):
            if targets[used].kind == "platform" or used == "kx_platform":
                if used not in t.links:
                    problems.append(f"target {name} includes platform library {used} without linking it "
                                    f"({witness})")
            elif used not in closure and targets[used].kind != "tests":
                problems.append(f"target {name} includes {used} without linking it ({witness})")
        for n in sorted(t.links):
            if n not in uses and targets[n].kind not in ("executable",):
                problems.append(f"target {name} links {n} but includes nothing of it")
            if targets[n].kind == "executable" and not t.is_test_side():
                problems.append(f"target {name} depends on the program {n}: only tests run programs")

    report_cycles("include", folder_graph, folder_witness, problems)
    report_cycles("subsystem", subsystem_graph, subsystem_witness, problems)
    report_cycles("target include", target_graph, target_witness, problems)
    report_cycles("CMake link", link_graph, link_witness, problems)
    return problems, len(folder_graph), len(targets)


def main(args):
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    problems, folders, targets = check(root)
    for p in problems:
        print("check-layering: " + p)
    if not problems:
        print(f"check-layering: {folders} folders and {targets} targets; includes and links point one way")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
