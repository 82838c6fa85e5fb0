#!/usr/bin/env python3
"""The watch over each test of a suite's process (platform/testing/test_watch.h), through CTest as
the suite runs: a suite whose first test ends the process with status 0 fails and names that test
(its second test, which fails, never runs); a test that hangs past its bound of one second fails
its suite well within the two minutes after which it would give up by itself, and is named, and
so is a test whose child hangs (a death test's statement in either style, a forked child): the
run ends then and no process of it is left; the children a test may have (a forked child that
exits, death tests of both styles, a child role) end without failing the suite, and a forked
child that returns into the program ends there. A suite ended by _exit(0), which passes CTest,
fails check-skips.py, though a static constructor printed before GoogleTest's first line.
The fixture program's suites are registered by cmake/DiscoverTestSuites.cmake, as every test
program's are.
Usage: watched_runs_test.py <fixture program> <DiscoverTestSuites.cmake> <cmake> <ctest> <check-skips.py>
"""
import os
import signal
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

program, discover, cmake, ctest, check_skips = sys.argv[1:6]
failures = []


def leftovers(session):
    """The processes of a session that still run (a zombie runs nothing and holds no pipe)."""
    found = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue  # gone
        if int(fields[3]) == session and fields[0] != "Z":
            found.append(int(name))
    return found


with tempfile.TemporaryDirectory() as folder:
    results = os.path.join(folder, "gtest-results")
    done = subprocess.run([cmake, f"-DPROGRAM={program}", f"-DOUT={folder}/CTestTestfile.cmake",
                           f"-DWORKDIR={folder}", "-DLABEL=fixture", "-DPROCESSORS=1", f"-DRESULTS={results}",
                           "-DALONE=HangsInAChild", "-P", discover], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"registering the fixture's suites failed:\n{done.stdout}{done.stderr}")
    # The programs' temporary homes go into this folder, so even one a failing run leaves is removed.
    env = dict(os.environ, TMPDIR=folder)
    env.pop("KX_TEST_FILTER", None)
    env.pop("KX_TEST_TIME_LIMIT", None)
    # CTest keeps a passed test's output only up to 1 KiB unless told otherwise. It runs in a session
    # of its own: what is left of the run afterwards is what is left in that session.
    run = subprocess.Popen([ctest, "--test-dir", folder, "-j", "3", "--output-junit", "junit.xml",
                            "--test-output-size-passed", "100000", "--test-output-size-failed", "100000"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        run.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        sys.exit("the fixture's run did not end within four minutes")
    left = leftovers(run.pid)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    if left:
        failures.append(f"processes of the run were left after it: {left}")
    runs = {case.get("name"): case for case in ET.parse(os.path.join(folder, "junit.xml")).getroot().iter("testcase")}
    # check-skips.py reads the run's registered suites through the ctest of PATH.
    skips = subprocess.run([sys.executable, check_skips, os.path.join(folder, "junit.xml"), "fixture"],
                           env=dict(env, PATH=os.path.dirname(ctest) + os.pathsep + env.get("PATH", "")),
                           capture_output=True, text=True, timeout=120)


def suite(name):
    """(CTest's status, seconds, output) of one suite's CTest test."""
    case = runs.get(name)
    if case is None:
        failures.append(f"CTest ran no test {name}: {sorted(runs)}")
        return None, 0.0, ""
    out = case.find("system-out")
    return case.get("status"), float(case.get("time", "0")), out.text if out is not None and out.text else ""


status, _, out = suite("EndsEarly")
if status != "fail" or "ended by exit() while EndsEarly.ExitsWithStatusZero ran" not in out:
    failures.append(f"a suite ended by exit(0) in its first test: {status}, and it is not named\n{out}")
if "[ RUN      ] EndsEarly.Fails" in out:
    failures.append(f"a test ran after the one that ended the process\n{out}")

status, seconds, out = suite("Hangs")
if status != "fail" or "Hangs.PastItsBound did not finish within 1 s" not in out:
    failures.append(f"a test hung past its bound: {status}, and it is not named\n{out}")
elif seconds >= 60:
    failures.append(f"a test bound to 1 s failed its suite only after {seconds:.1f} s\n{out}")

status, _, out = suite("ChildrenEnd")
if status != "run" or "[  PASSED  ] 5 tests" not in out:
    failures.append(f"the suite whose tests' children end: {status}\n{out}")
if "a child process forked by ChildrenEnd.AForkedChildThatReturnsEndsAtTheTestsEnd returned" not in out:
    failures.append(f"the child that returned into the program was not named\n{out}")

for name in ("ADeathTestsStatement", "AThreadsafeDeathTestsStatement", "AForkedChild"):
    status, seconds, out = suite(f"HangsInAChild.{name}")
    if status != "fail" or f"HangsInAChild.{name} did not finish within 1 s" not in out:
        failures.append(f"a test whose child hung: {status}, and it is not named\n{out}")
    elif seconds >= 60:
        failures.append(f"a test bound to 1 s whose child hung failed only after {seconds:.1f} s\n{out}")

status, _, out = suite("EndsUnseen")
if status != "run" or not out.startswith("note: "):
    failures.append(f"the suite ended by _exit(0) after a static constructor's note: {status}\n{out}")
if skips.returncode != 1 or "\n  EndsUnseen\n" not in skips.stdout or "ChildrenEnd" in skips.stdout:
    failures.append(f"check-skips on the run with a suite ended by _exit(0): status {skips.returncode}\n"
                    f"{skips.stdout}{skips.stderr}")

for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)
