#!/usr/bin/env python3
"""Checks that the build's includes and links point one way between the parts of the tree.

It reads what the build really does:
  - the targets, their source files and their dependencies (links, whether written in LIBS,
    target_link_libraries, link_libraries or a generator expression, and add_dependencies) from
    CMake's own model of the build, the File API's codemodel reply in the build folder; and the
    links each target declares from CMake's graph of it (cmake --graphviz), which keeps both edges
    of a cycle among static libraries (the codemodel drops one) and names link items that are no
    target: a library of the tree linked by its path, an IMPORTED library (whose files, when the
    tree's CMake files make it, come from CMake's trace of the same configure), and the location
    of an IMPORTED library on a program's link line;
  - the files each object includes from the compiler's dependency files (-MD), which Ninja keeps
    in its deps log (`ninja -t deps`): macros, comments and generated headers are all resolved by
    the compiler. The objects of kx_header_check (cmake/HeaderCheck.cmake) give the includes of
    each product header on its own;
  - and the include lines as written in every file of the tree the build compiles or reads (and
    the files they name), whatever #if they stand under: an include the compiler skips in this
    configuration (#ifndef NDEBUG) is checked too, and each file's own includes give the folder
    graph of the sources of a unity batch, whose object the compiler's files give as a whole.
    A batch that reads a file including through a macro (#include HEADER) has each of its sources
    compiled alone with the batch's command for the compiler's dependency output (-M).
Configurations: what CMake itself decides by configuration ($<CONFIG:Debug> sources,
if(KESTRIX_SANITIZE) links) is in that configuration's build only, so the check runs in every
build the suite makes (tools/test.sh: the plain build and the sanitizer build, Debug), each
reading its own. A configuration no build makes is not checked.
Each file, in the source tree or generated into the build folder (whose folders mirror the
source tree's), belongs to a subsystem: its top-level folder. A copy of a file of the tree
(configure_file COPYONLY) is that file wherever it lies; a header in the build's own top-level
generated/ folder belongs to no subsystem. The subsystems and what each may
use are listed once, in LAYERS below (the table of docs/DESIGN.md). The rules:
  1. a target includes and links only its own subsystem and the ones LAYERS allows it, directly
     or through another (the dependency files list every header reached); a folder LAYERS does
     not know is an offence until it is listed there;
  2. a target compiles only files of its own subsystem (the folder of the CMakeLists.txt that
     makes it);
  3. test code (a folder named tests*, testing or fixtures, and bench/) is used only by test
     code; only tests depend on programs; the few edges tests may add are in TEST_MAY_USE and
     TEST_MAY_RUN;
  4. a target that includes a header of a project library links that library (directly or
     through another);
  5. no cycle among targets (by includes or by links) nor among folders (by includes).
Prints every offence and exits 1; exits 0 when the build is clean.
Usage: check-layering.py BUILD_FOLDER
The build folder must be built with Ninja; when it has no codemodel reply yet (the first
configure writes the query, see the top CMakeLists.txt), it is configured once more to get one.
A folder it cannot read fails the check with one line that says what it needs.
"""
import functools
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# What each subsystem may use besides itself and the platform (the table of docs/DESIGN.md); a
# subsystem may also use what those use. platform/ uses nothing above it.
LAYERS = {
    "platform": set(),
    "Beacon": set(),
    "PMCrashReporter": set(),
    "switcher": set(),
    "BeaconAnalytics": {"Beacon"},
    "BeaconCrashes": {"Beacon", "PMCrashReporter"},
    "shell": {"Beacon", "BeaconAnalytics", "PMCrashReporter", "BeaconCrashes", "switcher"},
    "tools": set(),
    # The benchmarks measure every library; they are test code.
    "bench": {"Beacon", "BeaconAnalytics", "PMCrashReporter", "BeaconCrashes", "switcher", "shell"},
}
# Subsystems whose every file is test code.
TEST_SUBSYSTEMS = {"bench"}
TEST_FOLDER = re.compile(r"^(tests.*|testing|fixtures)$")

# Edges the tests of one folder may add, by the folder of the CMakeLists.txt that makes them: the
# X11 backend's tests drive the real switcher on an X session, and run the built kestrix program;
# the crash service's test child tracks events as an application does, for the logs a crash holds.
TEST_MAY_USE = {"platform/desktop/x11": {"switcher"}, "BeaconCrashes": {"BeaconAnalytics"}}
TEST_MAY_RUN = {"platform/desktop/x11": {"kestrix"}}

# The target that compiles each product header alone (cmake/HeaderCheck.cmake): it links every
# library for their include folders, and each of its objects stands for its header.
HEADER_CHECK_TARGET = "kx_header_check"
HEADER_CHECK_FOLDER = "header_check"

LINKABLE = {"STATIC_LIBRARY", "SHARED_LIBRARY", "INTERFACE_LIBRARY"}
HEADER_ENDINGS = (".h", ".hh", ".hpp", ".inc")
SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".cxx")


def allowed_subsystems(subsystem):
    """The subsystems one may use: itself, the platform, and what LAYERS allows, followed through."""
    seen, todo = {subsystem, "platform"}, list(LAYERS.get(subsystem, ()))
    while todo:
        s = todo.pop()
        if s not in seen:
            seen.add(s)
            todo.extend(LAYERS.get(s, ()))
    return seen


def is_test_path(rel):
    parts = rel.split("/")
    return parts[0] in TEST_SUBSYSTEMS or any(TEST_FOLDER.match(p) for p in parts[:-1])


class Places:
    """Maps a file the build names to its path in the tree (None for files of the system and for
    CMake's own files). A file generated into the build folder takes the path it has there: the
    build folder's folders are the source tree's."""

    def __init__(self, source, build):
        self.source = os.path.realpath(source)
        self.build = os.path.realpath(build)
        self.sizes = None  # {size: the tree's source files of that size}, read when first needed

    def tree_path(self, path):
        path = os.path.realpath(path if os.path.isabs(path) else os.path.join(self.build, path))
        for root, generated in ((self.build, True), (self.source, False)):
            if path == root or not path.startswith(root + os.sep):
                continue
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if generated:
                parts = rel.split("/")
                # CMake's own files (precompiled headers, unity batches, the header check's
                # one-line sources, the File API).
                if "CMakeFiles" in parts or parts[0] in (".cmake", HEADER_CHECK_FOLDER):
                    return None
                # A copy of a file of the tree (configure_file COPYONLY, file(COPY)) is that file,
                # wherever it was copied to.
                original = self.copied_from(path)
                if original is not None:
                    return original
                # The build's top-level scratch folder: CMake's stubs there are compiled, never
                # included; a header there belongs to no subsystem.
                if parts[0] == "generated" and not rel.endswith(HEADER_ENDINGS):
                    return None
            return rel
        return None

    def copied_from(self, path):
        """The tree path of the source file whose copy `path` is, or None."""
        if self.sizes is None:
            self.sizes = {}
            for folder, subfolders, files in os.walk(self.source):
                subfolders[:] = [d for d in subfolders if not d.startswith(".") and
                                 os.path.join(folder, d) != self.build and
                                 not os.path.isfile(os.path.join(folder, d, "CMakeCache.txt"))]
                for name in files:
                    if name.endswith(HEADER_ENDINGS + SOURCE_ENDINGS):
                        full = os.path.join(folder, name)
                        self.sizes.setdefault(os.path.getsize(full), []).append(full)
        if not path.endswith(HEADER_ENDINGS + SOURCE_ENDINGS) or not os.path.isfile(path):
            return None
        candidates = self.sizes.get(os.path.getsize(path), [])
        if not candidates:
            return None
        with open(path, "rb") as f:
            content = f.read()
        for candidate in candidates:
            with open(candidate, "rb") as f:
                if f.read() == content:
                    return os.path.relpath(candidate, self.source).replace(os.sep, "/")
        return None


WRITTEN_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^">\n]+)[">]', re.M)
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.S)


def written_includes(path):
    """[(quoted, name)] of the include lines of a file, whatever #if they stand under."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = BLOCK_COMMENT.sub(" ", f.read())
    return [(m.group(1) == '"', m.group(2).strip()) for m in WRITTEN_INCLUDE.finditer(text)]


def subsystem(rel):
    return rel.split("/")[0] if "/" in rel else ""


# --- What the build says ----------------------------------------------------------------------

class Target:
    def __init__(self, data, places):
        self.name = data["name"]
        self.type = data["type"]
        self.home = data["paths"]["source"].replace(os.sep, "/")
        self.home = "" if self.home == "." else self.home
        self.subsystem = self.home.split("/")[0]
        self.ids = [d["id"] for d in data.get("dependencies", [])]
        self.depends = set()  # names, filled in once every target is read
        self.sources = []  # tree paths of its sources (object files and CMake's own left out)
        self.files = []  # the same, as the paths of the files
        # Where its sources find the files they include.
        self.include_folders = [i["path"] for g in data.get("compileGroups", []) for i in g.get("includes", [])]
        for s in data.get("sources", []):
            path = s["path"]
            if path.endswith((".o", ".obj")):
                continue
            full = path if os.path.isabs(path) else os.path.join(places.source, path)
            rel = places.tree_path(full)
            if rel is not None:
                self.sources.append(rel)
                self.files.append(full)
        self.test = is_test_path(self.home + "/x") or any(is_test_path(s) for s in self.sources)
        self.artifacts = [a["path"] for a in data.get("artifacts", [])]
        self.link_items = set()  # declared link items that are no target of the build
        # What its link line names (programs and shared libraries): paths, flags and names.
        self.link_fragments = [token for f in data.get("link", {}).get("commandFragments", [])
                               if f.get("role") == "libraries" for token in shlex.split(f["fragment"])]


def read_codemodel(build):
    replies = sorted(glob.glob(os.path.join(build, ".cmake", "api", "v1", "reply", "index-*.json")))
    if not replies:
        return None
    with open(replies[-1], encoding="utf-8") as f:
        index = json.load(f)
    reply = index.get("reply", {})
    entry = reply.get("codemodel-v2") or next(
        (r for r in reply.get("client-kestrix", {}).values() if isinstance(r, dict)), None)
    if not entry or "jsonFile" not in entry:
        return None
    folder = os.path.dirname(replies[-1])
    with open(os.path.join(folder, entry["jsonFile"]), encoding="utf-8") as f:
        model = json.load(f)
    config = model["configurations"][0]
    targets = []
    for t in config["targets"]:
        with open(os.path.join(folder, t["jsonFile"]), encoding="utf-8") as f:
            targets.append((t["id"], json.load(f)))
    return model["paths"]["source"], targets


def ensure_codemodel(build):
    model = read_codemodel(build)
    if model is None:
        # The query is written by the top CMakeLists.txt during the first configure, too late for
        # CMake to answer it then; a second configure does.
        query = os.path.join(build, ".cmake", "api", "v1", "query")
        os.makedirs(query, exist_ok=True)
        open(os.path.join(query, "codemodel-v2"), "a").close()
        if subprocess.run(["cmake", build], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            model = read_codemodel(build)
    if model is None:
        cannot_read(build, "it has no CMake codemodel reply (configure it once more with cmake)")
    return model


def cannot_read(build, why):
    """One line that says what the check needs, and the exit status of a failed check."""
    raise SystemExit(f"check-layering: cannot read the build in {build}: {why}; the check needs a "
                     f"folder configured with `cmake -G Ninja` and built (tools/test.sh makes one)")


def read_deps(build):
    """{object file: [files the compiler read for it]} from Ninja's deps log."""
    if not os.path.isfile(os.path.join(build, "build.ninja")):
        cannot_read(build, "it has no build.ninja (it was configured with another generator)")
    try:
        run = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
    except OSError as e:
        cannot_read(build, f"ninja does not run ({e.strerror})")
    if run.returncode != 0:
        cannot_read(build, "ninja -t deps says: " + " ".join((run.stderr or run.stdout).split()))
    out = run.stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith((" ", "\t")):
            current = line.split(": #deps")[0]
            deps[current] = []
        elif current is not None:
            deps[current].append(line.strip())
    return deps


def read_compile_commands(build):
    """{object file: (its source, the compile command's folder, its words)} for the files compiled
    one by one (compile_commands.json)."""
    try:
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            commands = json.load(f)
    except OSError:
        return {}
    objects = {}
    for c in commands:
        words = c["arguments"] if "arguments" in c else shlex.split(c.get("command", ""))
        output = c.get("output") or next((b for a, b in zip(words, words[1:]) if a == "-o"), None)
        if output:
            objects[os.path.normpath(output)] = (os.path.join(c["directory"], c["file"]), c["directory"], words)
    return objects


COMPUTED_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include(?:_next)?[ \t]*(?!["<])\S', re.M)


@functools.lru_cache(maxsize=None)
def has_computed_include(path):
    """Whether a file names a file to include through a macro (#include HEADER)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return bool(COMPUTED_INCLUDE.search(BLOCK_COMMENT.sub(" ", f.read())))


def compiler_dependencies(folder, words, batch, source):
    """[files the compiler reads for `source`] compiled alone with the command that compiles its
    unity batch, as the compiler's dependency output (-M) gives them: macros are resolved."""
    command, i = [], 0
    while i < len(words):
        word = words[i]
        following = words[i + 1] if i + 1 < len(words) else ""
        if word in ("-o", "-MT", "-MF", "-MQ") or (word == "-include" and "CMakeFiles" in following):
            i += 2  # the batch's own outputs, and the precompiled header, which is no file of the source
            continue
        if word in ("-c", "-MD", "-MMD", "-Winvalid-pch"):
            pass
        elif os.path.normpath(os.path.join(folder, word)) == os.path.normpath(batch):
            command.append(source)
        else:
            command.append(word)
        i += 1
    run = subprocess.run(command + ["-M", "-MG", "-w"], cwd=folder, capture_output=True, text=True)
    if run.returncode != 0:
        return []
    text = run.stdout.replace("\\\n", " ")
    return [w.replace("\\ ", " ") for w in re.split(r"(?<!\\)\s+", text.partition(": ")[2]) if w]


OBJECT_TARGET = re.compile(r"(?:^|/)CMakeFiles/([^/]+)\.dir/")
GRAPH_NODE = re.compile(r'^\s*"(node\d+)" \[ label = "((?:[^"\\]|\\.)*)"')
GRAPH_EDGE = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"')


def read_declared_links(build, source):
    """({target: the link items it declares}, {IMPORTED library: its files}): the link items are
    targets and not (IMPORTED libraries, paths, flags), from CMake's own graph of the build (cmake
    --graphviz, which configures the folder once more). Unlike the codemodel's dependencies, which
    are for ordering the build and drop an edge of a cycle among static libraries, these are the
    links as written. The files of the IMPORTED libraries the tree's CMake files make (their
    IMPORTED_LOCATION and IMPORTED_OBJECTS, in any configuration) come from the trace of the same
    configure, with every variable expanded."""
    with tempfile.TemporaryDirectory(prefix="kx-layering-") as scratch:
        dot, trace = os.path.join(scratch, "links.dot"), os.path.join(scratch, "trace.json")
        traced = [f"--trace-source={f}" for f in cmake_files(source, build)]
        run = subprocess.run(["cmake", f"--graphviz={dot}", "--trace-expand", "--trace-format=json-v1",
                              f"--trace-redirect={trace}"] + traced + [build], capture_output=True, text=True)
        if run.returncode != 0 or not os.path.isfile(dot):
            cannot_read(build, "cmake --graphviz fails: " + " ".join(run.stderr.split())[:300])
        with open(dot, encoding="utf-8") as f:
            lines = f.read().splitlines()
        imported = imported_files(trace)
    names, links = {}, {}
    for line in lines:
        m = GRAPH_NODE.match(line)
        if m:
            names[m.group(1)] = m.group(2).replace('\\"', '"')
            continue
        m = GRAPH_EDGE.match(line)
        if m and m.group(1) in names and m.group(2) in names:
            links.setdefault(names[m.group(1)], set()).add(names[m.group(2)])
    return links, imported


def cmake_files(source, build):
    """The tree's CMake files (not the build folders')."""
    found = []
    for folder, subfolders, files in os.walk(source):
        subfolders[:] = [d for d in subfolders if not d.startswith(".") and os.path.join(folder, d) != build and
                         not os.path.isfile(os.path.join(folder, d, "CMakeCache.txt"))]
        found += [os.path.join(folder, n) for n in files if n == "CMakeLists.txt" or n.endswith(".cmake")]
    return sorted(found)


IMPORTED_FILE = re.compile(r"^IMPORTED_(?:LOCATION|OBJECTS)(?:_\w+)?$")


def imported_files(trace):
    """{IMPORTED library: [its files]} from a CMake trace (json-v1, expanded)."""
    imported, files = set(), {}
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            command, args = entry.get("cmd", "").lower(), entry.get("args", [])
            if command == "add_library" and "IMPORTED" in args[1:]:
                imported.add(args[0])
            elif command == "set_target_properties" and "PROPERTIES" in args:
                at = args.index("PROPERTIES")
                pairs = args[at + 1:]
                for target in args[:at]:
                    for key, value in zip(pairs[::2], pairs[1::2]):
                        if IMPORTED_FILE.match(key):
                            files.setdefault(target, []).extend(value.split(";"))
            elif command == "set_property" and args[:1] == ["TARGET"] and "PROPERTY" in args:
                at = args.index("PROPERTY")
                if at + 1 < len(args) and IMPORTED_FILE.match(args[at + 1]):
                    for target in args[1:at]:
                        if target not in ("APPEND", "APPEND_STRING"):
                            files.setdefault(target, []).extend(v for a in args[at + 2:] for v in a.split(";"))
    return {t: [f for f in fs if f] for t, fs in files.items() if t in imported}


# --- The checks -------------------------------------------------------------------------------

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


def add_folder_edge(includer, rel, folder_graph, folder_witness):
    """The edge between the folders of a product file and a product file it reads."""
    if subsystem(includer) and not is_test_path(includer):
        a, b = os.path.dirname(includer), os.path.dirname(rel)
        if a != b and not is_test_path(rel):
            folder_graph.setdefault(a, set()).add(b)
            folder_witness.setdefault((a, b), f"{includer} -> {rel}")


def unity_sources(batch):
    """The files a unity batch (a file CMake writes, one #include line per source) compiles."""
    try:
        with open(batch, encoding="utf-8", errors="replace") as f:
            return re.findall(r'^#include "([^"]+)"', f.read(), re.M)
    except OSError:
        return []


def report_cycles(kind, graph, witnesses, problems):
    for cycle in find_cycles(graph):
        members = set(cycle)
        edges = sorted(witnesses[(a, b)] for a in cycle for b in graph.get(a, ()) if b in members)
        problems.append(f"{kind} cycle between " + ", ".join(cycle) + ":\n    " + "\n    ".join(edges))


class Checker:
    def __init__(self, build):
        self.build = os.path.realpath(build)
        source, data = ensure_codemodel(self.build)
        self.places = Places(source, self.build)
        self.targets = {}
        by_id = {}
        for tid, d in data:
            t = Target(d, self.places)
            self.targets[t.name] = t
            by_id[tid] = t.name
        declared, self.imported = read_declared_links(self.build, self.places.source)
        for t in self.targets.values():
            t.depends = {by_id[i] for i in t.ids if i in by_id and by_id[i] != t.name}
            items = declared.get(t.name, set())
            t.depends |= {i for i in items if i in self.targets and i != t.name}
            t.link_items = {i for i in items if i not in self.targets}
        self.artifact_of = {os.path.normpath(os.path.join(self.build, a)): t.name
                            for t in self.targets.values() for a in t.artifacts}
        self.problems = []
        self.owner_of_folder = self.folder_owners()

    def folder_owners(self):
        """{folder: the project library whose sources are in it, or None for a folder with only
        programs' or tests' sources}."""
        owners = {}
        for t in sorted(self.targets.values(), key=lambda t: (t.type not in LINKABLE, t.name)):
            if t.name == HEADER_CHECK_TARGET:
                continue
            for s in t.sources:
                owners.setdefault(os.path.dirname(s), t.name if t.type in LINKABLE else None)
        return owners

    def owner(self, rel):
        folder = os.path.dirname(rel)
        while True:
            if folder in self.owner_of_folder:
                return self.owner_of_folder[folder]
            if not folder:
                return None
            folder = os.path.dirname(folder)

    def may_use(self, who, home, test, rel, test_target):
        """Why `who` (of subsystem home[0], test code or not) may not use the file or target `rel`
        of another subsystem, or None when it may."""
        sub, their_home = home
        other = subsystem(rel) if rel is not None else None
        if other not in allowed_subsystems(sub) and not (
                test and any(other in used for folder, used in TEST_MAY_USE.items()
                             if their_home == folder or their_home.startswith(folder + "/"))):
            return f"{sub} may not use {other or 'the top folder'} (allowed: " \
                   f"{', '.join(sorted(allowed_subsystems(sub)))})"
        if test_target and not test:
            return "test code is for tests only"
        return None

    def check_targets(self):
        for t in sorted(self.targets.values(), key=lambda t: t.name):
            if t.subsystem and t.subsystem not in LAYERS:
                self.problems.append(f"{t.subsystem}/ is not a subsystem of the layering: target {t.name} "
                                     f"(list it in LAYERS of tools/check-layering.py and docs/DESIGN.md)")
            if t.name == HEADER_CHECK_TARGET:
                continue
            for s in t.sources:
                if subsystem(s) != t.subsystem:
                    self.problems.append(f"target {t.name} of {t.home or 'the top folder'} compiles {s}: a target "
                                         f"compiles only files of its own subsystem")
            for name in sorted(t.depends):
                d = self.targets[name]
                if d.type == "EXECUTABLE":
                    runs = any(name in progs for folder, progs in TEST_MAY_RUN.items()
                               if t.home == folder or t.home.startswith(folder + "/"))
                    if not t.test:
                        self.problems.append(f"target {t.name} depends on the program {name}: only tests run "
                                             f"programs")
                    elif not runs and d.subsystem not in allowed_subsystems(t.subsystem):
                        self.problems.append(f"target {t.name} runs the program {name} of {d.subsystem}: "
                                             f"{t.subsystem} may not use {d.subsystem}")
                    continue
                why = self.may_use(t.name, (t.subsystem, t.home), t.test, d.home + "/x", d.test)
                if why:
                    self.problems.append(f"target {t.name} links {name}: {why}")
            self.check_link_items(t)

    def check_link_items(self, t):
        """Libraries of the tree linked by their path or as IMPORTED libraries, not as targets:
        what the target declares (a path), and what its link line names (an IMPORTED library's
        location)."""
        closure = self.closure(t.name) | {t.name}
        for item in sorted(t.link_items):
            for location in self.imported.get(item, []):
                rel = self.places.tree_path(location)
                if rel is None:
                    continue
                owner = self.artifact_of.get(os.path.normpath(os.path.join(self.build, location)))
                why = self.may_use(t.name, (t.subsystem, t.home), t.test, rel, is_test_path(rel))
                self.problems.append(f"target {t.name} links {rel}" + (f" (the archive of {owner})" if owner else "") +
                                     f" through the IMPORTED library {item}, not as a target: {why or 'link the target'}")
            rel = self.places.tree_path(item) if "::" not in item and (os.sep in item) else None
            if rel is not None:
                owner = self.artifact_of.get(os.path.normpath(os.path.join(self.build, item)))
                why = self.may_use(t.name, (t.subsystem, t.home), t.test, rel, is_test_path(rel))
                self.problems.append(f"target {t.name} links {rel} by its path" + (f" (the archive of {owner})"
                                     if owner else "") + f", not as a target: {why or 'link the target'}")
        for token in t.link_fragments:
            if token.startswith("-"):
                continue
            path = os.path.normpath(os.path.join(self.build, token))
            rel = self.places.tree_path(path)
            owner = self.artifact_of.get(path)
            if rel is None or owner in closure:
                continue
            why = self.may_use(t.name, (t.subsystem, t.home), t.test, rel, is_test_path(rel))
            # The IMPORTED libraries of the project (not a package's Name::Target) it links.
            imported = sorted(f"{n} -> {i}" for n in closure for i in self.targets[n].link_items
                              if "::" not in i and os.sep not in i and not i.startswith("-"))
            self.problems.append(f"target {t.name} links {rel}" + (f" (the archive of {owner})" if owner else "") +
                                 f" through a link item that is no target (an IMPORTED library or a path" +
                                 (f"; declared: {', '.join(imported)}" if imported else "") +
                                 f"): {why or 'link the target'}")

    def check_includes(self):
        deps = read_deps(self.build)
        compiled = read_compile_commands(self.build)
        object_sources = {o: c[0] for o, c in compiled.items()}
        target_graph, target_witness = {}, {}
        folder_graph, folder_witness = {}, {}
        reported = set()
        read = set()  # every file of the tree the compiler read
        for obj, files in sorted(deps.items()):
            m = OBJECT_TARGET.search(obj)
            if not m or m.group(1) not in self.targets:
                continue  # an object of a target this configuration no longer has
            t = self.targets[m.group(1)]
            source = object_sources.get(os.path.normpath(obj)) or self.object_source(obj, t, m.end())
            includer = None  # the one file the object is compiled from, when there is one
            if t.name == HEADER_CHECK_TARGET:
                rel = os.path.relpath(os.path.realpath(os.path.join(self.build, source or obj)), self.build)
                header = rel.replace(os.sep, "/")
                if not header.startswith(HEADER_CHECK_FOLDER + "/"):
                    continue
                includer = header[len(HEADER_CHECK_FOLDER) + 1:-len(".cpp")]
                who = includer
                home = (subsystem(includer), os.path.dirname(includer))
                test = is_test_path(includer)
            else:
                if source is not None:
                    includer = self.places.tree_path(source)
                who, home, test = f"target {t.name}", (t.subsystem, t.home), t.test
            for f in files:
                rel = self.places.tree_path(f)
                if rel is None or rel == includer:
                    continue
                read.add(os.path.join(self.build, f))
                if includer is not None:
                    add_folder_edge(includer, rel, folder_graph, folder_witness)
                why = self.may_use(who, home, test, rel, is_test_path(rel))
                if why and (who, subsystem(rel), why) not in reported:
                    reported.add((who, subsystem(rel), why))
                    self.problems.append(f"{who} includes {rel}: {why}")
                if t.name == HEADER_CHECK_TARGET:
                    continue
                used = self.owner(rel)
                if used is None or used == t.name:
                    continue
                target_graph.setdefault(t.name, set()).add(used)
                target_witness.setdefault((t.name, used), f"{t.name} includes {rel}")
                if used not in self.closure(t.name) and (t.name, used) not in reported:
                    reported.add((t.name, used))
                    self.problems.append(f"target {t.name} includes {rel} of {used} without linking {used}")
            if includer is None and os.path.normpath(obj) in compiled:
                self.unity_batch_edges(compiled[os.path.normpath(obj)], files, folder_graph, folder_witness)
        self.check_written_includes(read, folder_graph, folder_witness, reported)
        report_cycles("target include", target_graph, target_witness, self.problems)
        report_cycles("folder include", folder_graph, folder_witness, self.problems)
        link_graph = {t.name: set(t.depends) for t in self.targets.values() if t.name != HEADER_CHECK_TARGET}
        link_witness = {(a, b): f"{a} depends on {b}" for a, bs in link_graph.items() for b in bs}
        report_cycles("target link", link_graph, link_witness, self.problems)
        return len(deps)

    def unity_batch_edges(self, compiled, files, folder_graph, folder_witness):
        """The folder edges of each source of a unity batch, when a file the batch reads includes
        through a macro (#include HEADER), which the include lines as written do not resolve: each
        source compiled alone with the batch's command, as the compiler's dependency output gives
        its files. (Batches without such an include are left to the lines as written, which cost
        no compiling.)"""
        batch, folder, words = compiled
        sources = [p for p in unity_sources(batch) if self.places.tree_path(p)]
        read = [os.path.join(self.build, f) for f in files] + sources
        if not any(self.places.tree_path(f) and os.path.isfile(f) and has_computed_include(f) for f in read):
            return
        for source in sources:
            includer = self.places.tree_path(source)
            for f in compiler_dependencies(folder, words, batch, source):
                rel = self.places.tree_path(os.path.join(folder, f))
                if rel is not None and rel != includer:
                    add_folder_edge(includer, rel, folder_graph, folder_witness)

    def check_written_includes(self, read, folder_graph, folder_witness, reported):
        """The include lines as written, in every file of the tree the build compiles or reads and
        in the files those lines name: what the compiler skipped in this configuration
        (#ifndef NDEBUG, #ifdef __APPLE__) is checked too, and each file's own edges give the
        folder graph where the compiler's files do not say which file included what (a unity
        batch compiles several sources as one object)."""
        folders = {f for t in self.targets.values() for f in t.include_folders}
        roots = [f for f in sorted(folders) if self.places.tree_path(os.path.join(f, "x")) is not None or
                 f == self.places.source]
        todo = sorted({os.path.realpath(f) for t in self.targets.values() for f in t.files} | read)
        seen = set(todo)
        while todo:
            path = todo.pop()
            includer = self.places.tree_path(path)
            if includer is None or not os.path.isfile(path):
                continue
            for quoted, name in written_includes(path):
                candidates = ([os.path.dirname(path)] if quoted else []) + roots
                found = next((os.path.realpath(os.path.join(c, name)) for c in candidates
                              if os.path.isfile(os.path.join(c, name))), None)
                rel = self.places.tree_path(found) if found else None
                if rel is None or rel == includer:
                    continue
                if found not in seen:
                    seen.add(found)
                    todo.append(found)
                add_folder_edge(includer, rel, folder_graph, folder_witness)
                home = (subsystem(includer), os.path.dirname(includer))
                why = self.may_use(includer, home, is_test_path(includer), rel, is_test_path(rel))
                if why and (includer, subsystem(rel), why) not in reported:
                    reported.add((includer, subsystem(rel), why))
                    self.problems.append(f"{includer} includes {rel}: {why}")

    def object_source(self, obj, target, start):
        """The file an object is compiled from, found the way CMake names objects: the source's
        path from the target's folder (in the source tree, else in the build folder), "../" as
        "__/", with ".o" added. None for a unity batch (CMake's own file) or a file not found."""
        rel = obj[start:]
        if not rel.endswith(".o"):
            return None
        rel = rel[:-2].replace("__/", "../")
        for root in (self.places.source, self.build):
            candidate = os.path.normpath(os.path.join(root, target.home, rel))
            if os.path.isfile(candidate):
                return candidate
        return None

    def closure(self, name):
        seen, todo = set(), list(self.targets[name].depends)
        while todo:
            n = todo.pop()
            if n not in seen:
                seen.add(n)
                todo.extend(self.targets[n].depends)
        return seen


def main(args):
    if len(args) != 1:
        print(__doc__.strip().splitlines()[-4], file=sys.stderr)
        return 2
    checker = Checker(args[0])
    checker.check_targets()
    objects = checker.check_includes()
    for p in checker.problems:
        print("check-layering: " + p)
    if not checker.problems:
        print(f"check-layering: {len(checker.targets)} targets and {objects} objects of the build; includes "
              f"and links point one way")
    return 1 if checker.problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
