#!/usr/bin/env python3
"""Lists every skipped test of a build's run with its reason, and fails on a bad skip.

A test may skip only for a privilege the run does not have ("needs privilege: ...") or a fact of
the machine beyond our control ("not possible here: ..."). Anything else - above all a tool or
library that tools/install-deps.sh installs - must not quietly turn a test off.
The test programs' tests run one process per suite (cmake/TestSuites.cmake), and a suite passes
when some of its tests skip: their skips are read from the result file GoogleTest writes for each
suite (<build>/gtest-results/*.xml). CTest's JUnit report holds the skips of the other tests.
A suite that CTest saw pass but that left no result file ended its process before GoogleTest
finished (an `_exit(0)` in a test, which no handler in the process sees): it fails the check too,
whatever its output is. Which CTest tests are such suites, and the result file each writes, is
read from their registration (`ctest --show-only`, with the ctest of PATH, in the folder of the
JUnit report: the build folder).
Usage: check-skips.py <junit.xml> <label for the build>
"""
import glob
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

ALLOWED = ("needs privilege: ", "not possible here: ")


def skip_reason(output: str) -> str:
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1].strip()
    return "(no reason given)"


def gtest_skips(results_dir: str) -> list:
    """(name, reason) of each test a suite's GoogleTest result file marks skipped."""
    found = []
    for path in sorted(glob.glob(os.path.join(results_dir, "*.xml"))):
        for case in ET.parse(path).getroot().iter("testcase"):
            skip = case.find("skipped")
            if case.get("result") != "skipped" and skip is None:
                continue
            # The message is the place of GTEST_SKIP() on its first line, the reason after it.
            message = (skip.get("message") if skip is not None else "") or ""
            lines = [line.strip() for line in message.splitlines() if line.strip()]
            reason = " ".join(lines[1:]) if len(lines) > 1 else "(no reason given)"
            found.append((f"{case.get('classname')}.{case.get('name')}", reason))
    return found


RESULT_FLAG = "--gtest_output=xml:"


def result_files(build):
    """{CTest test: the result file its GoogleTest run writes} of the tests registered in the build
    folder with a result file (cmake/DiscoverTestSuites.cmake)."""
    try:
        listing = subprocess.run(["ctest", "--show-only=json-v1", "--test-dir", build], capture_output=True,
                                 text=True, check=True, timeout=300).stdout
    except (OSError, subprocess.SubprocessError) as e:
        sys.exit(f"check-skips: the tests registered in {build} cannot be listed with ctest: {e}")
    found = {}
    for test in json.loads(listing)["tests"]:
        # A relative path is the test's working folder's.
        folder = next((p["value"] for p in test.get("properties", []) if p.get("name") == "WORKING_DIRECTORY"), build)
        for word in test.get("command", []):
            if word.startswith(RESULT_FLAG):
                found[test["name"]] = os.path.join(folder, word[len(RESULT_FLAG):])
    return found


def unfinished_suites(report: str) -> list:
    """CTest tests that passed as a GoogleTest run yet wrote no result file, which GoogleTest
    writes only once every test ran."""
    expected = result_files(os.path.dirname(os.path.abspath(report)))
    missing = []
    for case in ET.parse(report).getroot().iter("testcase"):
        name = case.get("name") or ""
        if case.get("status") == "run" and name in expected and not os.path.exists(expected[name]):
            missing.append(name)
    return missing


def main() -> int:
    report, label = sys.argv[1], sys.argv[2]
    skipped = []
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.get("status") != "notrun" or case.find("skipped") is None:
            continue
        out = case.find("system-out")
        skipped.append((case.get("name"), skip_reason(out.text if out is not None and out.text else "")))
    results_dir = os.path.join(os.path.dirname(os.path.abspath(report)), "gtest-results")
    skipped += gtest_skips(results_dir)
    bad = [(name, why) for name, why in skipped if not why.startswith(ALLOWED)]
    if skipped:
        print(f"== skipped tests ({label}) ==")
        for name, why in skipped:
            print(f"  {name}: {why}")
    else:
        print(f"== skipped tests ({label}): none ==")
    if bad:
        print(f"check-skips: {len(bad)} test(s) skipped for a reason that is not a missing privilege "
              "or a machine limit; install what they need (tools/install-deps.sh) or mend them:")
        for name, why in bad:
            print(f"  {name}: {why}")
        return 1
    unfinished = unfinished_suites(report)
    if unfinished:
        print(f"check-skips: {len(unfinished)} suite(s) passed without writing GoogleTest's result file: "
              "the process ended before its tests had finished (look for _exit in the last test it ran):")
        for name in unfinished:
            print(f"  {name}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
