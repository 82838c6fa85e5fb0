#!/usr/bin/env python3
"""check-diagnostics.py passes a small clean tree and catches each write planted in it."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-diagnostics.py")

CLEAN = {
    "platform/log/system_log.cpp": 'void sink() { ::write(STDERR_FILENO, "x", 1); syslog(3, "%s", "x"); }\n',
    "PMCrashReporter/Source/pmcrash_async.cpp": "void w() { writen(STDERR_FILENO, buf, n); }\n",
    "shell/main.cpp": 'int main() { std::printf("launch: %s\\n", "x"); usage(stdout); }\n',
    "shell/common/transcript.cpp": "void t() { std::fputc('\\n', stdout); }\n",
    # Words in comments and literals, a child's streams at a spawn, formatting into a buffer.
    "platform/app/spawn.cpp": ('// never prints to stderr or std::cerr\n'
                               '/* printf("x") to stdout */\n'
                               'const char* k = "stderr: printf(";\n'
                               'auto r = R"(std::cout << perror(x))";\n'
                               "void s() { posix_spawn_file_actions_adddup2(&a, fd, STDERR_FILENO); }\n"
                               'void f(char* b) { std::snprintf(b, 8, "%d", 1); std::fprintf(file, "x"); }\n'),
    # Not product code.
    "switcher/tests/switcher_test.cpp": 'void t() { fprintf(stderr, "x"); std::cout << 1; }\n',
    "bench/bench.cpp": 'void b() { std::printf("x"); }\n',
    "tools/kx_tool.cpp": 'void u() { std::fputs("usage", stderr); }\n',
    "PMCrashReporter/tool/print.cpp": 'void p() { fprintf(stderr, "usage"); }\n',
}

PLANTED = [
    ("shell/main.cpp", 'void f() { std::fprintf(stderr, "kestrix: %s\\n", m); }\n', "stderr"),
    ("shell/common/alert.cpp", 'void a() { std::printf("alert: %s\\n", t); }\n', "stdout"),
    ("platform/exec/run_loop.cpp", 'void r() { std::cerr << "poll failed"; }\n', "stderr"),
    ("Beacon/Internals/Util/BCLogger.cpp", 'void l() { std::clog << "x"; }\n', "stderr"),
    ("switcher/switcher.cpp", 'void s() { perror("open"); }\n', "stderr"),
    ("platform/desktop/x11/x11_trace.cpp", 'void t() { ::write(STDERR_FILENO, l, n); }\n', "stderr"),
    ("BeaconCrashes/BCCrashes.cpp", 'void c() { syslog(LOG_ERR, "%s", m); }\n', "stderr"),
    ("shell/preferences/panes.cpp", 'void p() { puts("x"); }\n', "stdout"),
    ("platform/net/url_session.cpp", 'void u() { std::cout << "x"; }\n', "stdout"),
    ("shell/update_checker.cpp", 'void u() { ::write(STDOUT_FILENO, l, n); }\n', "stdout"),
    ("shell/builtin.cpp", 'void b() { std::fputs("x", stdout); }\n', "stdout"),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)


failures = []
with tempfile.TemporaryDirectory() as clean:
    write_tree(clean, CLEAN)
    result = run(clean)
    if result.returncode != 0:
        failures.append(f"the clean tree fails: {result.stdout}{result.stderr}")

for path, text, stream in PLANTED:
    with tempfile.TemporaryDirectory() as tree:
        files = dict(CLEAN)
        files[path] = files.get(path, "") + text
        write_tree(tree, files)
        result = run(tree)
        expected = f"{path}:"
        if result.returncode != 1 or expected not in result.stdout or f"writes to {stream}" not in result.stdout:
            failures.append(f"planted {stream} write in {path} not caught: {result.stdout}{result.stderr}")

for failure in failures:
    print(failure)
print(f"{len(PLANTED) - len([f for f in failures if f.startswith('planted')])} of {len(PLANTED)} planted writes caught")
sys.exit(1 if failures else 0)
