#!/usr/bin/env python3
"""Checks that includes point one way between the folders of the tree.

Two rules, over every product source file (tests, test helpers and benchmarks excepted):
  1. nothing under platform/ includes from a subsystem folder (platform is the bottom layer);
  2. the folders' include graph has no cycle (folder A includes B and B, directly or through
     others, includes A).
Prints every offending include or cycle and exits 1; exits 0 when the tree is clean.
Usage: check-layering.py [REPO_ROOT]
"""
import os
import re
import sys

SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp", ".S")
SKIPPED_PARTS = {"tests", "testing", "bench", "build", "build-asan", "build-tsan", ".git", "fixtures", "tools"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def product_files(root):
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        parts = [] if rel == "." else rel.split(os.sep)
        dirs[:] = [d for d in dirs if d not in SKIPPED_PARTS and not d.startswith("build")]
        if any(p in SKIPPED_PARTS for p in parts):
            continue
        for name in files:
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.join(rel, name) if parts else name


def resolve(root, including, target):
    for candidate in (os.path.join(os.path.dirname(including), target), target):
        path = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, path)):
            return path
    return None


def find_cycles(graph):
    index, low, stack, on_stack, cycles, counter = {}, {}, [], set(), [], [0]

    def visit(node):  # Tarjan's strongly connected components
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in graph.get(node, ()):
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
    for node in list(graph):
        if node not in index:
            visit(node)
    return cycles


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    graph, witnesses, problems = {}, {}, []
    for path in product_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        here = os.path.dirname(path)
        for target in INCLUDE.findall(text):
            resolved = resolve(root, path, target)
            if resolved is None:
                continue
            there = os.path.dirname(resolved)
            if path.startswith("platform" + os.sep) and not resolved.startswith("platform" + os.sep):
                problems.append(f"{path} includes {resolved}: platform/ must not depend on a subsystem")
            if there != here:
                graph.setdefault(here, set()).add(there)
                witnesses.setdefault((here, there), f"{path} -> {resolved}")
    for cycle in find_cycles(graph):
        members = set(cycle)
        edges = [witnesses[(a, b)] for a in cycle for b in graph.get(a, ()) if b in members]
        problems.append("include cycle between folders " + ", ".join(cycle) + ":\n    " + "\n    ".join(edges))
    for p in problems:
        print("check-layering: " + p)
    if not problems:
        print(f"check-layering: {len(graph)} folders, includes point one way")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
