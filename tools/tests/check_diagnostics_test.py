#!/usr/bin/env python3
"""check-diagnostics.py reads the machine code of the product program: a small project laid out as
ours, built with Ninja as the suite's two builds are (plain: -O2; sanitizer: Debug, the libraries
at -O1 with AddressSanitizer and UndefinedBehaviorSanitizer), passes; each write planted in its
product code, once built, makes the check fail and name the file (the writes of the last kinds in
both builds, the others in one or the other); writes of tests, test helpers and other programs,
which the product does not link, are not its business. A name the plain build's -O2 turns into
instructions (the tree's writer handed "/dev/stderr" as a path) is found in the product's sources;
a comment that names one is no offence. The check reads each object on its own and
names each place by its file, so the writes of one build are planted together, each in a file of
its own, and one build and one run of the check must name every one of them.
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
        # The flags of our two builds (cmake/Kestrix.cmake).
        add_compile_options(-g1)
        option(KESTRIX_SANITIZE "The sanitizer build" OFF)
        if(KESTRIX_SANITIZE)
          add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
          add_link_options(-fsanitize=address,undefined)
        endif()
        # Every file of a folder but its tests, whatever it is called (as kestrix_library does);
        # objects/ folders hold OBJECT libraries' files.
        function(lib name folder)
          file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.cxx")
          list(FILTER sources EXCLUDE REGEX "/tests/|/objects/|/shared/|/outside/|/main.cpp$")
          add_library(${name} STATIC ${sources})
          target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
          if(KESTRIX_SANITIZE)
            target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O1>)
          endif()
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
        int quiet() { return open("/dev/null", O_WRONLY); }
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
    # The tree's own file writer: it opens whatever name it is handed, as a path (at -O2 a short
    # literal handed to it is built in instructions, and no string of it is left in the object).
    "platform/app/file_io.h": """
        #pragma once
        #include <filesystem>
        namespace platform { bool writeFile(const std::filesystem::path& file, const char* text); }
    """,
    "platform/app/file_io.cpp": """
        #include "platform/app/file_io.h"
        #include <fcntl.h>
        #include <cstring>
        #include <unistd.h>
        // Never named here as "/dev/stderr": a comment is no literal.
        namespace platform {
        bool writeFile(const std::filesystem::path& file, const char* text) {
          int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          bool ok = fd >= 0 && write(fd, text, std::strlen(text)) >= 0;
          if (fd >= 0) close(fd);
          return ok;
        }
        }  // namespace platform
    """,
    "Beacon/testing/sample.cpp": '#include <cstdio>\nvoid sample() { std::fprintf(stderr, "x"); }\n',
    "shell/tests/shell_test.cpp": '#include <iostream>\nint main() { std::cerr << "x"; std::printf("y"); }\n',
    "tools/kx_tool.cpp": '#include <cstdio>\nint main() { std::fputs("usage", stderr); puts("x"); }\n',
}

# Each planted write: the file, what is added to it, the stream the check must name, what else the
# plant adds to other files, and (when the check names another file, or says something else than
# "writes to <stream>") that file and the words.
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
    # The .inc file is read by a product source that includes it.
    ("platform/app/trace.inc", '#include <cstdio>\ninline void traced() { std::fprintf(stderr, "x"); }\n', "stderr",
     {"platform/app/spawn.cpp": '#include "platform/app/trace.inc"\nvoid useTrace() { traced(); }\n'}),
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
    # A stream's name as the system reads it, with a doubled slash or a "." folder.
    ("platform/io/doubled.cpp", '#include <cstdio>\n'
     'void d(const char* m) { std::FILE* f = std::fopen("/dev//stderr", "w"); if (f) std::fputs(m, f); }\n', "stderr"),
    # The tree's own writer handed a stream's name: the object that names it opens nothing itself.
    ("shell/report_writer.cpp", '#include "platform/app/file_io.h"\n'
     'void r(const char* m) { platform::writeFile("/dev/./stdout", m); }\n', "stdout"),
    # A static archive of the tree written outside the build and source folders.
    ("platform/outside/trace.cpp", '#include <cstdio>\nvoid outsideTrace() { std::puts("outside"); }\n', "stdout",
     {"CMakeLists.txt": "add_library(kx_outside STATIC platform/outside/trace.cpp)\n"
                        "set_target_properties(kx_outside PROPERTIES ARCHIVE_OUTPUT_DIRECTORY "
                        "\"${CMAKE_SOURCE_DIR}/../outside\")\n"
                        "target_link_libraries(kx_shell PUBLIC kx_outside)\n"}),
    ("platform/crash/guard.cpp",
     '#include "PMCrashReporter/Source/pmcrash_async.h"\n#include <unistd.h>\n'
     'void g() { BCpmcrash_async_writen(STDERR_FILENO, "x", 1); }\n', "stderr"),
]
# Planted in both builds: writes that reach the product by other ways than a call with the
# descriptor's number in the code.
BOTH = [
    # An OBJECT library linked into a product library: its objects are members of that library's
    # archive, whatever target compiled them.
    ("platform/log/objects/trace.cpp", '#include <cstdio>\nvoid trace(const char* m) { std::fputs(m, stderr); }\n',
     "stderr", {"CMakeLists.txt": "add_library(kx_trace OBJECT platform/log/objects/trace.cpp)\n"
                                  "target_link_libraries(kx_platform PRIVATE kx_trace)\n"}),
    ("platform/io/dump.cpp", '#include <fstream>\nvoid dump(const char* m) { std::ofstream("/dev/stderr") << m; }\n',
     "stderr"),
    ("platform/exec/raw_write.cpp", '#include <sys/syscall.h>\n#include <unistd.h>\n'
     'void rawWrite(const char* m, unsigned long n) { syscall(SYS_write, 2, m, n); }\n', "stderr"),
    ("platform/exec/libc_write.cpp", 'extern "C" long __write(int, const void*, unsigned long);\n'
     'void libcWrite(const char* m, unsigned long n) { if (__write(2, m, n) < 0) return; }\n', "stderr"),
    ("platform/exec/writer.cpp", '#include <unistd.h>\n'
     'void byAddress(const char* m, unsigned long n) {\n'
     '  ssize_t (*volatile w)(int, const void*, size_t) = ::write;\n  if (w(2, m, n) < 0) return;\n}\n',
     "a descriptor out of sight"),
    # The tree's writer handed a stream's or a log's name that the plain build's -O2 turns into
    # instructions: the source holds the literal.
    ("shell/error_writer.cpp", '#include "platform/app/file_io.h"\n'
     'void e(const char* m) { platform::writeFile("/dev/stderr", m); }\n', "stderr"),
    ("platform/log/kernel_log.cpp", '#include "platform/app/file_io.h"\n'
     'void k(const char* m) { platform::writeFile("/dev/kmsg", m); }\n', "the kernel log"),
    ("platform/log/journal.cpp", '#include "platform/app/file_io.h"\n'
     'void j(const char* m) { platform::writeFile("/run/systemd/journal/" "dev-log", m); }\n', "syslog"),
    # A stream's file reached through /proc: the running thread's descriptors.
    ("platform/io/thread_trace.cpp", '#include <cstdio>\n'
     'void t(const char* m) { std::FILE* f = std::fopen("/proc/thread-self/fd/2", "w"); if (f) std::fputs(m, f); }\n',
     "stderr"),
    # A shared library of the tree linked into the product: its calls go through its own tables, which
    # the check does not read; it is refused, named by its file.
    ("platform/shared/trace.cpp", '#include <cstdio>\nvoid sharedTrace(const char* m) { std::fputs(m, stderr); }\n',
     "stderr", {"CMakeLists.txt": "add_library(kx_shared_trace SHARED platform/shared/trace.cpp)\n"
                                  "target_link_libraries(kx_shell PUBLIC kx_shared_trace)\n"},
     ("libkx_shared_trace.so", "a shared library of the tree on the link line of kestrix")),
]


class Workspace:
    """The clean tree, configured and built once; the writes are planted, built, checked and taken
    out again."""

    def __init__(self, root, configuration):
        self.configuration = configuration
        self.source, self.build = os.path.join(root, "src"), os.path.join(root, "build")
        write_files(CLEAN_TREE, self.source, CLEAN_TREE)
        query = os.path.join(self.build, ".cmake", "api", "v1", "query")
        os.makedirs(query)
        open(os.path.join(query, "codemodel-v2"), "w").close()
        run_or_fail([CMAKE, "-S", self.source, "-B", self.build, "-G", "Ninja"] + CONFIGURATIONS[configuration])
        run_or_fail(["ninja", "-C", self.build])

    def check_with(self, plants):
        """The check's answer with every (path, text, {other path: text}) of plants added."""
        tree = dict(CLEAN_TREE)
        for path, text, also in plants:
            for where, added in [(path, text)] + list(also.items()):
                tree[where] = tree.get(where, "") + added

        def build_and_check():
            run_or_fail(["ninja", "-C", self.build])
            return run_check(self.build)
        return with_planted(CLEAN_TREE, tree, self.source, build_and_check)


# The suite's two builds.
CONFIGURATIONS = {"plain": ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                  "sanitizer": ["-DCMAKE_BUILD_TYPE=Debug", "-DKESTRIX_SANITIZE=ON"]}


def run_check(build):
    return planted_tree.run_check(CHECK, build)


class CheckDiagnostics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kx-diagnostics-")
        configurations = list(CONFIGURATIONS)
        cls.workspaces = side_by_side(lambda n: Workspace(os.path.join(cls.scratch, f"w{n}"), configurations[n]),
                                      len(configurations))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_the_clean_tree_passes(self):
        for workspace in self.workspaces:
            code, out = run_check(workspace.build)
            self.assertEqual(code, 0, f"{workspace.configuration}: {out}")
            self.assertIn("every diagnostic goes through the system log", out)

    def test_each_planted_write_fails_and_is_named(self):
        def plant_all(numbered):
            number, workspace = numbered
            plants = [p if len(p) > 3 else p + ({},) for p in PLANTED[number::len(self.workspaces)] + BOTH]
            code, out = workspace.check_with([(p[0], p[1], p[3]) for p in plants])
            run_or_fail(["ninja", "-C", workspace.build])
            return workspace.configuration, plants, code, out, run_check(workspace.build)

        with concurrent.futures.ThreadPoolExecutor(len(self.workspaces)) as pool:
            results = list(pool.map(plant_all, enumerate(self.workspaces)))
        for configuration, plants, code, out, (clean_code, clean_out) in results:
            self.assertEqual(code, 1, f"{configuration}: the check passed:\n{out}")
            for path, _, stream, _, *other in plants:
                named_as, words = other[0] if other else (path, f"writes to {stream}")
                with self.subTest(f"{configuration}: {path}"):
                    # The line that names the file says what it writes to.
                    named = [line for line in out.splitlines() if line.startswith(f"{named_as}:")]
                    self.assertTrue(named, f"{named_as} is not named:\n{out}")
                    self.assertTrue(any(words in line for line in named), "\n".join(named))
            self.assertEqual(clean_code, 0, f"{configuration}: the clean tree after the plants:\n{clean_out}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        CMAKE = sys.argv.pop(1)
    unittest.main(verbosity=2)
