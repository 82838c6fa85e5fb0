#!/usr/bin/env python3
"""The header check's sources (cmake/header_check_sources.py) report what compiling each header
alone reports: small trees of headers, the sources written for them compiled with the compiler
and flags of the check, and the headers that fail compared with those that fail alone.
Usage: header_check_sources_test.py <compiler>
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WRITER = os.path.join(HERE, "..", "..", "cmake", "header_check_sources.py")
COMPILER = sys.argv.pop(1) if len(sys.argv) > 1 else "c++"
FLAGS = ["-std=c++20", "-Wall", "-Wextra", "-Werror", "-O2", "-c", "-o", os.devnull]

VECTOR = {"vec.h": "#pragma once\n#include <vector>\nusing Ints = std::vector<int>;\n"}

# Each tree, the headers of it that fail alone (by the text the compiler gives), and which of its
# headers are checked when not all.
CASES = [
    ("a header missing an include, between headers of its chain",
     {"base.h": "#pragma once\n#include <string>\nstruct Base { std::string name; };\n",
      "bad.h": '#pragma once\n#include "base.h"\nstruct Bad { Base base; std::vector<int> v; };\n',
      "top.h": '#pragma once\n#include <vector>\n#include "bad.h"\nstruct Top { Bad bad; };\n'},
     {"bad.h": "vector"}),
    ("code before an include",
     dict(VECTOR, **{"late.h": '#pragma once\ninline std::vector<int> early;\n#include "vec.h"\n'}),
     {"late.h": "vector"}),
    ("a definition before an include that reads it",
     {"maybe.h": "#pragma once\n#ifdef WANT_VECTOR\n#include <vector>\n#endif\n",
      "wants.h": '#pragma once\n#define WANT_VECTOR\n#include "maybe.h"\ninline std::vector<int> wanted;\n'},
     {}),
    # cond.h is not one of the headers checked (in the sanitizer build only those that vary are),
    # so the chain of user.h could only be vec.h, user.h.
    ("an include under a conditional that is not taken",
     dict(VECTOR, **{"cond.h": '#pragma once\n#if 0\n#include "vec.h"\n#endif\n',
                     "user.h": '#pragma once\n#include "cond.h"\ninline std::vector<int> used;\n'}),
     {"user.h": "vector"}, ["user.h", "vec.h"]),
    # The compiler looks for <names.h> in the include folders (the top), not beside sub/user.h.
    ("an include in angle brackets named like a file beside the includer",
     {"names.h": "#pragma once\n", "sub/names.h": "#pragma once\n#include <vector>\n",
      "sub/user.h": '#pragma once\n#include <names.h>\ninline std::vector<int> used;\n'},
     {"sub/user.h": "vector"}),
    ("a static function nothing but a later header uses",
     {"helper.h": "#pragma once\nstatic int helper() { return 1; }\n",
      "user.h": '#pragma once\n#include "helper.h"\ninline int use() { return helper(); }\n'},
     {"helper.h": "defined but not used"}),
    ("a function in an anonymous namespace nothing but a later header uses",
     {"helper.h": "#pragma once\nnamespace {\nint helper() { return 1; }\n}  // namespace\n",
      "user.h": '#pragma once\n#include "helper.h"\ninline int use() { return helper(); }\n'},
     {"helper.h": "defined but not used"}),
]


def compile_source(root, source):
    done = subprocess.run([COMPILER, *FLAGS, "-I", root, source], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stderr


def failing_headers(root, sources):
    """{header: the compiler's message} for the headers whose compile fails, by the file the
    compiler's first error names."""
    failed = {}
    for source in sources:
        code, err = compile_source(root, source)
        if code == 0:
            continue
        first = next(line for line in err.splitlines() if ": error:" in line)
        failed[os.path.relpath(first.split(":", 1)[0], root)] = err
    return failed


class HeaderCheckSourcesTest(unittest.TestCase):
    def check(self, files, expected, checked=None):
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            headers = sorted(checked or files)
            out = os.path.join(root, "header_check")
            with open(os.path.join(root, "headers.txt"), "w") as f:
                f.write("\n".join(headers) + "\n")
            subprocess.run([sys.executable, WRITER, root, out, os.path.join(root, "headers.txt")], check=True)
            sources = [os.path.join(out, h + ".cpp") for h in headers]
            # What compiling each header alone (a one-line source) reports is the truth to match.
            os.makedirs(os.path.join(root, "alone"))
            for h in headers:
                os.makedirs(os.path.dirname(os.path.join(root, "alone", h)), exist_ok=True)
                with open(os.path.join(root, "alone", h + ".cpp"), "w") as f:
                    f.write(f'#include "{h}"\n')
            alone = failing_headers(root, [os.path.join(root, "alone", h + ".cpp") for h in headers])
            chained = failing_headers(root, sources)
            layout = {}
            for h, s in zip(headers, sources):
                with open(s) as f:
                    layout[h] = f.read()
            self.assertEqual(sorted(alone), sorted(expected), alone)
            for header, text in expected.items():
                self.assertIn(text, alone[header])
                self.assertIn(header, chained, f"{header} passes in its chain: {layout}")
                self.assertIn(text, chained[header])
            self.assertEqual(sorted(chained), sorted(expected), layout)
            return layout

    def test_each_header_fails_or_passes_as_it_does_alone(self):
        for name, files, expected, *checked in CASES:
            with self.subTest(name):
                self.check(files, expected, *checked)

    def test_a_chain_compiles_each_header_after_only_what_it_includes(self):
        layout = self.check(CASES[0][1], CASES[0][2])
        self.assertEqual(layout["top.h"].splitlines()[1:],
                         ['#include "base.h"', '#include "bad.h"', '#include "top.h"'])
        self.assertEqual(layout["base.h"], "// base.h is compiled in top.h.cpp.\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
