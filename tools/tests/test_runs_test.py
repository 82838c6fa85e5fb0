#!/usr/bin/env python3
"""How the suite runs the test programs: one process per test suite, KX_TEST_FILTER narrowing it
to some of the suite's tests, and check-skips.py finding a skip inside a suite that passed, or a
suite that passed without writing its result file.
Usage: test_runs_test.py <a test program> <check-skips.py> <GoogleTest result file with skips>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape as xml_escape

program, check_skips, skips_fixture = sys.argv[1:4]
failures = []


def run_suite(env_filter):
    env = dict(os.environ)
    env.pop("KX_TEST_FILTER", None)
    if env_filter is not None:
        env["KX_TEST_FILTER"] = env_filter
    done = subprocess.run([program, "--gtest_filter=SwitcherStateMachineTest.*"], env=env,
                          capture_output=True, text=True, timeout=300)
    ran = re.findall(r"^\[       OK \] (\S+)", done.stdout, re.M)
    return done.returncode, ran, done.stdout + done.stderr


# The whole suite, then the tests the expression matches, then none.
status, everything, out = run_suite(None)
if status != 0 or len(everything) < 3:
    failures.append(f"the suite alone: status {status}, {len(everything)} tests\n{out}")
status, some, out = run_suite("TabCycles|ReleaseActivates")
expected = [name for name in everything if re.search("TabCycles|ReleaseActivates", name)]
if status != 0 or sorted(some) != sorted(expected) or not expected:
    failures.append(f"KX_TEST_FILTER ran {some}, expected {expected} (status {status})")
status, none, out = run_suite("^NoSuchSuite\\.")
if status != 0 or none:
    failures.append(f"a filter matching nothing ran {none} (status {status})")
# A filter that is no regular expression is refused, not taken as "everything".
status, _, out = run_suite("(")
if status != 2 or "KX_TEST_FILTER" not in out:
    failures.append(f"an invalid expression: status {status}\n{out}")

# check-skips.py: a suite that passed with one test skipped for a tool that is not installed fails
# the check; the skip for a missing privilege alone passes it.
with tempfile.TemporaryDirectory() as build:
    results = os.path.join(build, "gtest-results")
    os.makedirs(results)
    junit = os.path.join(build, "junit.xml")
    with open(junit, "w") as f:
        f.write('<?xml version="1.0"?>\n<testsuite name="Kestrix" tests="1">\n'
                '<testcase name="Sample" classname="Sample" time="0.01" status="run"/>\n</testsuite>\n')
    shutil.copy(skips_fixture, os.path.join(results, "Sample.xml"))
    done = subprocess.run([sys.executable, check_skips, junit, "build"], capture_output=True, text=True)
    if done.returncode != 1 or "Sample.SkipsForAToolNotInstalled: xdotool is not installed" not in done.stdout:
        failures.append(f"check-skips on a tool's skip: status {done.returncode}\n{done.stdout}")
    with open(skips_fixture) as f:
        privilegeOnly = re.sub(r'\s*<testcase name="SkipsForAToolNotInstalled".*?</testcase>', "", f.read(),
                               flags=re.S)
    with open(os.path.join(results, "Sample.xml"), "w") as f:
        f.write(privilegeOnly)
    done = subprocess.run([sys.executable, check_skips, junit, "build"], capture_output=True, text=True)
    if done.returncode != 0 or "Sample.SkipsWithoutPrivilege: needs privilege:" not in done.stdout:
        failures.append(f"check-skips on a privilege's skip: status {done.returncode}\n{done.stdout}")

# check-skips.py: a GoogleTest suite that CTest saw pass but whose process ended before GoogleTest
# wrote its result file (an _exit(0) inside a test) fails the check and is named; once the file is
# there, the same report passes. The report holds the suite's real output; the suite is registered
# as cmake/DiscoverTestSuites.cmake registers it, with the result file it writes.
with tempfile.TemporaryDirectory() as build:
    results = os.path.join(build, "gtest-results")
    os.makedirs(results)
    with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
        f.write(f"add_test([==[SwitcherStateMachineTest]==] [==[{program}]==] "
                "[==[--gtest_filter=SwitcherStateMachineTest.*]==] "
                f"[==[--gtest_output=xml:{results}/SwitcherStateMachineTest.xml]==])\n")
    done = subprocess.run([program, "--gtest_filter=SwitcherStateMachineTest.*"], capture_output=True, text=True,
                          timeout=300)
    junit = os.path.join(build, "junit.xml")
    with open(junit, "w") as f:
        f.write('<?xml version="1.0"?>\n<testsuite name="Kestrix" tests="1">\n'
                '<testcase name="SwitcherStateMachineTest" classname="SwitcherStateMachineTest" status="run">'
                f'<system-out>{xml_escape(done.stdout[:1024])}</system-out></testcase>\n</testsuite>\n')
    unfinished = subprocess.run([sys.executable, check_skips, junit, "build"], capture_output=True, text=True)
    if unfinished.returncode != 1 or "  SwitcherStateMachineTest" not in unfinished.stdout:
        failures.append(f"check-skips on a suite without its result file: status {unfinished.returncode}\n"
                        f"{unfinished.stdout}")
    subprocess.run([program, "--gtest_filter=SwitcherStateMachineTest.*",
                    f"--gtest_output=xml:{os.path.join(results, 'SwitcherStateMachineTest.xml')}"],
                   capture_output=True, timeout=300, check=True)
    finished = subprocess.run([sys.executable, check_skips, junit, "build"], capture_output=True, text=True)
    if finished.returncode != 0:
        failures.append(f"check-skips on a suite with its result file: status {finished.returncode}\n"
                        f"{finished.stdout}")

for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)
