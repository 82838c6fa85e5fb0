#!/usr/bin/env python3
"""check-diagnostics.py reads the machine code of the product program: a small project laid out as
ours, built with Ninja as the plain build is (-O2 -g), passes; each write planted in its product
code, once built, makes the check fail and name the file; writes of tests, test helpers and other
programs, which the product does not link, are not its business.
Usage: check_diagnostics_test.py [CMAKE]
"""
import concurrent.futures
import os
import shutil
import sys
import tempfile
import unittest

import planted_tree
from planted_tree import run_or_fail, side_by_side, with_planted, write_files

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "check-diagnostics.py")
CMAKE = os.environ.get("KX_CMAKE", "cmake")

CLEAN_TREE = {
    "CMakeLists.txt": """
        cmake_minimum_required(VERSION 3.25)
        project(Mini LANGUAGES CXX)
        set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
        # Every file of a folder but its tests, whatever it is called (as kestrix_library does).
        function(lib name folder)
          file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.cxx")
          list(FILTER sources EXCLUDE REGEX "/tests/|/main.cpp$")
          add_library(${name} STATIC ${sources})
          target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
        endfunction()
        lib(kx_platform platform)
        lib(pmcrash PMCrashReporter/Source)
        lib(kx_shell shell)
        target_link_libraries(kx_shell PUBLIC kx_platform pmcrash)
        add_executable(kestrix shell/main.cpp)
        target_link_libraries(kestrix PRIVATE kx_shell)
        # Not linked into the product: a test helper, a test and a tool.
        lib(beacon_testing Beacon/testing)
        add_executable(shell_tests shell/tests/shell_test.cpp)
        target_link_libraries(shell_tests PRIVATE kx_shell beacon_testing)
        add_executable(kx_tool tools/kx_tool.cpp)
    """,
    "platform/log/system_log.cpp": """
        #include <cstdio>
        #include <syslog.h>
        void sink(const char* line) { std::fputs(line, stderr); syslog(LOG_ERR, "%s", line); }
    """,
    "PMCrashReporter/Source/pmcrash_async.h": """
        #pragma once
        #include <sys/types.h>
        ssize_t BCpmcrash_async_writen(int fd, const void* data, size_t length);
    """,
    "PMCrashReporter/Source/pmcrash_async.cpp": """
        #include "PMCrashReporter/Source/pmcrash_async.h"
        #include <unistd.h>
        ssize_t BCpmcrash_async_writen(int fd, const void* data, size_t length) { return write(fd, data, length); }
        void crashLine(const char* line, size_t n) { BCpmcrash_async_writen(STDERR_FILENO, line, n); }
    """,
    "shell/common/transcript.cpp": """
        #include <cstdio>
        #include <iostream>
        void printTranscript(const char* line) { std::fputs(line, stdout); std::fflush(stdout); }
        std::ostream& transcriptStream() { return std::cout; }
    """,
    "shell/main.cpp": """
        void printTranscript(const char* line);
        int main(int argc, char**) { printTranscript(argc > 1 ? "usage" : "launch"); return 0; }
    """,
    # Files, descriptors computed at run time, a child's streams at a spawn, formatting into a
    # buffer, and words in comments and literals.
    "platform/app/spawn.cpp": """
        #include <cstdio>
        #include <fcntl.h>
        #include <spawn.h>
        #include <unistd.h>
        // never prints to stderr or std::cerr
        const char* kWords = "stderr: printf(";
        void redirect(posix_spawn_file_actions_t* a, int fd) { posix_spawn_file_actions_adddup2(a, fd, STDERR_FILENO); }
        int save(const char* path, const char* text, unsigned long n) {
          int fd = open(path, O_WRONLY | O_CREAT, 0600);
          if (write(fd, text, n) < 0) return -1;
          char b[16];
          std::snprintf(b, sizeof b, "%d", fd);
          std::FILE* f = std::fopen(path, "a");
          std::fprintf(f, "%s", b);
          return close(fd);
        }
    """,
    "Beacon/testing/sample.cpp": '#include <cstdio>\nvoid sample() { std::fprintf(stderr, "x"); }\n',
    "shell/tests/shell_test.cpp": '#include <iostream>\nint main() { std::cerr << "x"; std::printf("y"); }\n',
    "tools/kx_tool.cpp": '#include <cstdio>\nint main() { std::fputs("usage", stderr); puts("x"); }\n',
}

# Each planted write: the file, what is added to it, the stream the check must name.
PLANTED = [
    ("shell/main.cpp", '#include <iostream>\nvoid warnUser() { std::cout << "warning: no display\\n"; }\n', "stdout"),
    ("platform/desktop/x11/x11_trace.cpp",
     '#include <unistd.h>\nvoid trace(const char* l, unsigned long n) { if (::write(2, l, n) < 0) return; }\n',
     "stderr"),
    ("platform/net/url_session.cpp", '#include <cstdio>\nvoid fail(const char* m) { dprintf(2, "%s\\n", m); }\n',
     "stderr"),
    ("shell/common/alert.cpp", '#include <iostream>\nvoid alert() { std::wcerr << L"alert"; }\n', "stderr"),
    ("platform/exec/run_loop.cpp",
     '#include <cstdio>\nvoid r(const char* m) { std::FILE* f = fdopen(2, "w"); std::fprintf(f, "%s", m); }\n',
     "stderr"),
    ("shell/preferences/panes.cpp", '#include <iostream>\nusing namespace std;\nvoid p() { cerr << "pane"; }\n',
     "stderr"),
    ("platform/io/report.cpp",
     '#include <fcntl.h>\n#include <unistd.h>\n'
     'void o(const char* m) { int fd = open("/dev/stderr", O_WRONLY); if (write(fd, m, 1) < 0) return; }\n',
     "stderr"),
    ("platform/app/trace.inc", '#include <cstdio>\ninline void traced() { std::fprintf(stderr, "x"); }\n', "stderr"),
    ("platform/app/report.cxx", '#include <cstdio>\nvoid report() { std::puts("report"); }\n', "stdout"),
    ("platform/net/testing/echo.cpp", '#include <cstdio>\nvoid echo(int v) { std::printf("%d\\n", v); }\n', "stdout"),
    ("platform/json/fuzz/support.cpp", '#include <iostream>\nvoid f() { std::clog << "fuzz"; }\n', "stderr"),
    ("shell/update_checker.cpp", '#include <cstdio>\nvoid u(const char* m) { std::fprintf(stderr, "%s", m); }\n',
     "stderr"),
    ("platform/app/open.cpp", '#include <cstdio>\nvoid o() { std::perror("open"); }\n', "stderr"),
    ("shell/status_item.cpp", '#include <syslog.h>\nvoid s(const char* m) { syslog(LOG_ERR, "%s", m); }\n',
     "syslog"),
    ("platform/exec/queue.cpp",
     '#include <unistd.h>\nvoid q(const char* l, unsigned long n) { if (::write(STDOUT_FILENO, l, n) < 0) return; }\n',
     "stdout"),
    ("shell/builtin.cpp", '#include <cstdio>\nvoid b() { std::fputs("x", stdout); }\n', "stdout"),
    ("platform/crash/guard.cpp",
     '#include "PMCrashReporter/Source/pmcrash_async.h"\n#include <unistd.h>\n'
     'void g() { BCpmcrash_async_writen(STDERR_FILENO, "x", 1); }\n', "stderr"),
]
# The .inc file is read by a product source that includes it.
INCLUDERS = {"platform/app/trace.inc": ("platform/app/spawn.cpp",
                                        '#include "platform/app/trace.inc"\nvoid useTrace() { traced(); }\n')}


class Workspace:
    """The clean tree, configured and built once; each write is planted, built, checked and taken
    out again."""

    def __init__(self, root):
        self.source, self.build = os.path.join(root, "src"), os.path.join(root, "build")
        write_files(CLEAN_TREE, self.source, CLEAN_TREE)
        query = os.path.join(self.build, ".cmake", "api", "v1", "query")
        os.makedirs(query)
        open(os.path.join(query, "codemodel-v2"), "w").close()
        run_or_fail([CMAKE, "-S", self.source, "-B", self.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
        run_or_fail(["ninja", "-C", self.build])

    def check_with(self, path, text):
        tree = dict(CLEAN_TREE)
        tree[path] = tree.get(path, "") + text
        if path in INCLUDERS:
            includer, line = INCLUDERS[path]
            tree[includer] += line

        def build_and_check():
            run_or_fail(["ninja", "-C", self.build])
            return run_check(self.build)
        return with_planted(CLEAN_TREE, tree, self.source, build_and_check)


def run_check(build):
    return planted_tree.run_check(CHECK, build)


class CheckDiagnostics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kx-diagnostics-")
        count = max(1, min(2, len(os.sched_getaffinity(0))))
        cls.workspaces = side_by_side(lambda n: Workspace(os.path.join(cls.scratch, f"w{n}")), count)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_the_clean_tree_passes(self):
        code, out = run_check(self.workspaces[0].build)
        self.assertEqual(code, 0, out)
        self.assertIn("every diagnostic goes through the system log", out)

    def test_each_planted_write_fails_and_is_named(self):
        def plant_each(numbered):
            number, workspace = numbered
            found = [(path, stream, workspace.check_with(path, text))
                     for path, text, stream in PLANTED[number::len(self.workspaces)]]
            run_or_fail(["ninja", "-C", workspace.build])
            return found, run_check(workspace.build)

        with concurrent.futures.ThreadPoolExecutor(len(self.workspaces)) as pool:
            results = list(pool.map(plant_each, enumerate(self.workspaces)))
        for found, (clean_code, clean_out) in results:
            for path, stream, (code, out) in found:
                with self.subTest(path):
                    self.assertEqual(code, 1, f"{path}: the check passed:\n{out}")
                    self.assertIn(f"{path}:", out)
                    self.assertIn(f"writes to {stream}", out)
            self.assertEqual(clean_code, 0, f"the clean tree after the plants:\n{clean_out}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        CMAKE = sys.argv.pop(1)
    unittest.main(verbosity=2)
