#!/usr/bin/env python3
"""Writes the sources of kx_header_check (cmake/HeaderCheck.cmake): one per header, each header
compiled as if alone, with fewer compiler runs than one a header.

Compiling a header alone costs a second or two, nearly all of it parsing the standard headers it
includes, and those are the same for a header and the headers it includes. So headers are compiled
in chains: a source includes H1, H2, ..., Hk in turn, where each Hi is included (directly or not)
by H(i+1). When Hi's own code is reached, the source has read only files Hi itself includes (the
headers before it in the chain, and what they include, are all included by Hi), so Hi is compiled
with exactly what it would see alone; a missing include fails as it does alone. A chain costs what
its last header costs alone. The last header's source holds the chain; each other header's source
is a comment naming where it is compiled.

That holds only where order does not matter, so a header is put after others only when:
  - every line before its last #include is blank, a comment, `#pragma once` or an #include (code
    or a #define before an include would see, in the chain, files it does not see alone);
  - it holds no conditional and includes nothing the scan cannot follow (#include MACRO,
    #include_next): what it includes must be known;
  - and every header it includes on the way to the one before it is followed the same way.
A header is put before others only when it holds no namespace-level `static` and no anonymous
namespace: a function of it that nothing uses is reported alone (-Wunused-function), and would not
be once a later header of the chain used it.

Usage: header_check_sources.py SOURCE_DIR OUTPUT_DIR HEADER_LIST_FILE
HEADER_LIST_FILE holds the headers to check, one path (relative to SOURCE_DIR) a line. Each source
is OUTPUT_DIR/<header>.cpp, rewritten only when its text changes, so a build compiles again only
the chains an edit changed.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
DIRECTIVE = re.compile(r"^\s*#\s*(\w+)")
CONDITIONAL = {"if", "ifdef", "ifndef", "elif", "else", "endif", "elifdef", "elifndef"}
# Code at namespace level whose unused parts the compiler reports: clang-format writes it at column 0.
UNUSED_REPORTED = re.compile(r"^(static\b|namespace\s*\{)")


class Header:
    """What the scan knows of one file of the tree."""

    def __init__(self, source_dir, path):
        self.path = path
        self.includes = []  # the project files it includes, resolved
        self.followed = True  # every include is known and unconditional
        self.includes_first = True  # nothing but includes and comments before its last include
        self.may_precede = True  # no namespace-level code whose unused parts are reported
        folder = os.path.dirname(path)
        seen_code = False
        in_comment = False
        with open(os.path.join(source_dir, path), encoding="utf-8", errors="replace") as f:
            for line in f:
                text, in_comment = strip_comments(line, in_comment)
                if not text.strip():
                    continue
                if UNUSED_REPORTED.match(text):
                    self.may_precede = False
                included = INCLUDE.match(text)
                if included:
                    if seen_code:
                        self.includes_first = False
                    quoted = included.group(1) == '"'
                    resolved = resolve(source_dir, folder if quoted else None, included.group(2))
                    if resolved:
                        self.includes.append(resolved)
                    elif quoted:
                        self.followed = False  # a header generated into the build folder
                    continue
                directive = DIRECTIVE.match(text)
                if directive and directive.group(1) == "pragma" and text.split()[-1] == "once":
                    continue
                if directive and (directive.group(1) in CONDITIONAL or directive.group(1).startswith("include")):
                    self.followed = False  # a conditional, #include MACRO or #include_next
                seen_code = True

    @property
    def may_follow(self):
        return self.followed and self.includes_first


def strip_comments(line, in_comment):
    """The line without its comments, and whether a block comment is still open at its end."""
    out = []
    i = 0
    while i < len(line):
        if in_comment:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i = end + 2
            in_comment = False
        elif line.startswith("//", i):
            break
        elif line.startswith("/*", i):
            in_comment = True
            i += 2
        else:
            out.append(line[i])
            i += 1
    return "".join(out), in_comment


def resolve(source_dir, folder, name):
    """The project file an include names (in quotes: beside the includer first; then from the top),
    or None."""
    for candidate in ([os.path.join(folder, name)] if folder is not None else []) + [name]:
        path = os.path.normpath(candidate)
        if not path.startswith("..") and os.path.isfile(os.path.join(source_dir, path)):
            return path
    return None


class Tree:
    def __init__(self, source_dir):
        self.source_dir = source_dir
        self.headers = {}
        self.reach = {}

    def header(self, path):
        if path not in self.headers:
            self.headers[path] = Header(self.source_dir, path)
        return self.headers[path]

    def surely_included(self, path):
        """The project files compiling `path` certainly reads: through followed files only."""
        if path not in self.reach:
            self.reach[path] = set()  # a cycle of includes ends here (#pragma once ends it too)
            found = set()
            h = self.header(path)
            if h.followed:
                for included in h.includes:
                    found.add(included)
                    found |= self.surely_included(included)
            self.reach[path] = found
        return self.reach[path]


def chains(tree, headers):
    """The fewest chains that hold every header once (a path cover of the order "is included by",
    found by matching each header to the one after it)."""
    checked = set(headers)
    after = {}
    for h in headers:
        if not tree.header(h).may_follow:
            continue
        for earlier in tree.surely_included(h) & checked:
            if tree.header(earlier).may_precede:
                after.setdefault(earlier, []).append(h)
    # The headers that include most are matched first: left last in a chain they cost the most.
    cost = {h: len(tree.surely_included(h)) for h in headers}
    next_of, previous_of = {}, {}

    def augment(h, visited):
        for candidate in sorted(after.get(h, []), key=lambda c: (cost[c], c)):
            if candidate in visited:
                continue
            visited.add(candidate)
            if candidate not in previous_of or augment(previous_of[candidate], visited):
                previous_of[candidate] = h
                next_of[h] = candidate
                return True
        return False

    for h in sorted(headers, key=lambda h: (-cost[h], h)):
        augment(h, set())
    result = []
    for h in sorted(headers):
        if h in previous_of:
            continue
        chain = [h]
        while chain[-1] in next_of:
            chain.append(next_of[chain[-1]])
        result.append(chain)
    return result


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main(source_dir, output_dir, list_file):
    with open(list_file, encoding="utf-8") as f:
        headers = [line.strip() for line in f if line.strip()]
    tree = Tree(source_dir)
    for chain in chains(tree, headers):
        last = chain[-1]
        text = "".join(f'#include "{h}"\n' for h in chain)
        if len(chain) > 1:
            text = "// Each header is compiled with only what it includes itself before it.\n" + text
        write_if_changed(os.path.join(output_dir, last + ".cpp"), text)
        for h in chain[:-1]:
            write_if_changed(os.path.join(output_dir, h + ".cpp"), f"// {h} is compiled in {last}.cpp.\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
