#!/usr/bin/env python3
"""Tests of check-layering.py: a small tree laid out as ours passes, and each violation planted in
it makes the check fail and name it.
Usage: check_layering_test.py (or python3 -m unittest)
"""
import contextlib
import importlib.util
import io
import os
import tempfile
import unittest

_spec = importlib.util.spec_from_file_location(
    "check_layering", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layering.py"))
check_layering = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layering)

# A tree in our layout: the platform core and three platform libraries, a test helper library,
# two telemetry subsystems, the switcher and the shell with its program; tests beside them.
CLEAN_TREE = {
    "platform/CMakeLists.txt": """
        set(CORE_DIRS app)
        kestrix_library(kx_platform DIRS ${CORE_DIRS} LIBS ZLIB::ZLIB)
        kestrix_tests(kx_platform_tests LABEL platform DIRS tests LIBS kx_platform)
    """,
    "platform/app/app.h": "#pragma once\n#include <string>\n",
    "platform/app/app.cpp": '#include "platform/app/app.h"\n',
    "platform/tests/app_test.cpp": '#include "platform/app/app.h"\n#include "platform/testing/temp_folder.h"\n',
    "platform/testing/temp_folder.h": "#pragma once\n#include <filesystem>\n",
    "platform/desktop/CMakeLists.txt": """
        # The simulated desktop (a comment with a "quote" in it).
        kestrix_platform_library(kx_desktop DIRS . LIBS kx_platform PkgConfig::CAIRO)
        kestrix_tests(kx_desktop_tests LABEL desktop DIRS tests LIBS kx_desktop kx_platform)
        add_subdirectory(x11)
    """,
    "platform/desktop/event.h": '#pragma once\n#include "platform/app/app.h"\n',
    "platform/desktop/desktop.cpp": '#include "platform/desktop/event.h"\n',
    "platform/desktop/tests/desktop_test.cpp": '#include "platform/desktop/event.h"\n#include <platform/app/app.h>\n',
    "platform/desktop/x11/CMakeLists.txt": """
        kestrix_platform_library(kx_desktop_x11 DIRS . LIBS kx_desktop)
        add_library(kx_x11_testing STATIC tests/support/x_session.cpp)
        target_link_libraries(kx_x11_testing PUBLIC kx_desktop_x11)
        kestrix_tests(kx_desktop_x11_tests LABEL desktop-x11 DIRS tests LIBS kx_x11_testing kx_desktop_x11
                      kx_desktop switcher)
        if(TARGET kx_desktop_x11_tests)
          add_dependencies(kx_desktop_x11_tests kestrix)
        endif()
    """,
    "platform/desktop/x11/x11_session.h": '#pragma once\n#include "platform/desktop/event.h"\n',
    "platform/desktop/x11/tests/support/x_session.h": '#pragma once\n#include "platform/desktop/x11/x11_session.h"\n',
    "platform/desktop/x11/tests/support/x_session.cpp": '#include "x_session.h"\n',
    "platform/desktop/x11/tests/x11_test.cpp":
        '#include "platform/desktop/x11/tests/support/x_session.h"\n#include "platform/desktop/event.h"\n'
        '#include "platform/desktop/x11/x11_session.h"\n#include "switcher/switcher.h"\n',
    "platform/keyboard/CMakeLists.txt": "kestrix_platform_library(kx_keyboard DIRS . LIBS kx_desktop)\n",
    "platform/keyboard/layout.h": '#pragma once\n#include "platform/desktop/event.h"\n',
    "platform/net/CMakeLists.txt": """
        kestrix_platform_library(kx_platform_net DIRS . LIBS kx_platform CURL::libcurl)
        kestrix_library(kx_net_testing DIRS testing LIBS kx_platform_net)
    """,
    "platform/net/session.h": '#pragma once\n#include "platform/app/app.h"\n',
    "platform/net/testing/server.h": '#pragma once\n#include "platform/net/session.h"\n',
    "platform/net/testing/server.cpp": '#include "server.h"\n',
    "Beacon/CMakeLists.txt": """
        set(beacon_dirs .)
        foreach(dir ${found})
          list(APPEND beacon_dirs "${dir}")
        endforeach()
        kestrix_library(beacon DIRS ${beacon_dirs} LIBS kx_platform kx_platform_net SQLite::SQLite3)
        kestrix_tests(beacon_tests LABEL Beacon DIRS tests LIBS beacon kx_net_testing kx_platform)
    """,
    "Beacon/beacon.h": '#pragma once\n#include "platform/app/app.h"\n#include "platform/net/session.h"\n',
    "Beacon/Internals/Store/store.h": '#pragma once\n#include "Beacon/beacon.h"\n',
    "Beacon/Internals/Store/store.cpp": '#include "store.h"\n',
    "Beacon/tests/store_test.cpp":
        '#include "Beacon/Internals/Store/store.h"\n#include "platform/net/testing/server.h"\n'
        '#include "platform/app/app.h"\n#include "platform/testing/temp_folder.h"\n',
    "Beacon/tests/store_support.h": '#pragma once\n#include "platform/net/testing/server.h"\n',
    "BeaconCrashes/CMakeLists.txt": """
        kestrix_library(beacon_crashes DIRS . LIBS beacon kx_platform ${CMAKE_DL_LIBS})
        add_executable(crashes_child tests/child/crashes_child.cpp)
        target_link_libraries(crashes_child PRIVATE beacon_crashes)
        kestrix_tests(beacon_crashes_tests LABEL BeaconCrashes DIRS tests LIBS beacon_crashes)
        add_dependencies(beacon_crashes_tests crashes_child)
    """,
    "BeaconCrashes/crashes.h": '#pragma once\n#include "Beacon/beacon.h"\n#include "platform/app/app.h"\n',
    "BeaconCrashes/tests/child/crashes_child.cpp": '#include "BeaconCrashes/crashes.h"\n',
    "BeaconCrashes/tests/crashes_test.cpp": '#include "BeaconCrashes/crashes.h"\n',
    "switcher/CMakeLists.txt": "kestrix_library(switcher DIRS . LIBS kx_desktop kx_keyboard kx_platform)\n",
    "switcher/switcher.h":
        '#pragma once\n#include "platform/desktop/event.h"\n#include "platform/keyboard/layout.h"\n'
        '#include "platform/app/app.h"\n',
    "shell/CMakeLists.txt": """
        kestrix_library(kx_shell DIRS . EXCLUDE "/main\\.cpp$" LIBS switcher beacon_crashes beacon kx_platform)
        add_executable(kestrix main.cpp)
        target_link_libraries(kestrix PRIVATE kx_shell kx_desktop_x11 kx_platform)
    """,
    "shell/app_delegate.h":
        '#pragma once\n#include "switcher/switcher.h"\n#include "BeaconCrashes/crashes.h"\n#include "Beacon/beacon.h"\n'
        '#include "platform/app/app.h"\n',
    "shell/main.cpp":
        '#include "shell/app_delegate.h"\n#include "platform/desktop/x11/x11_session.h"\n#include "platform/app/app.h"\n',
    "bench/CMakeLists.txt": "# every *_bench.cpp links every library\n",
    "bench/store_bench.cpp": '#include "Beacon/Internals/Store/store.h"\n#include "platform/testing/temp_folder.h"\n',
    "PMCrashReporter/tests/fixtures/src/anything.c": '#include "Beacon/beacon.h"\n',
}


def add(path, text):
    return lambda tree: tree.__setitem__(path, tree.get(path, "") + text)


def replace(path, old, new):
    def apply(tree):
        assert old in tree[path], (path, old)
        tree[path] = tree[path].replace(old, new)
    return apply


# Each planted violation: what it is, how it is planted, and what the check must say about it.
PLANTED = [
    ("a platform file includes a subsystem (quoted)",
     add("platform/app/app.cpp", '#include "Beacon/beacon.h"\n'), "platform/ must not depend on a subsystem"),
    ("a platform file includes a subsystem in angle brackets",
     add("platform/desktop/desktop.cpp", "#include <switcher/switcher.h>\n"),
     "platform/ must not depend on a subsystem"),
    ("a platform test helper includes a subsystem",
     add("platform/net/testing/server.cpp", '#include "Beacon/beacon.h"\n'),
     "platform/ must not depend on a subsystem"),
    ("a platform test other than the allowed ones includes a subsystem",
     add("platform/desktop/tests/desktop_test.cpp", '#include "switcher/switcher.h"\n'),
     "platform/ must not depend on a subsystem"),
    ("two folders of one subsystem include each other",
     add("Beacon/beacon.h", '#include "Beacon/Internals/Store/store.h"\n'), "include cycle between Beacon, Beacon/Internals/Store"),
    ("two subsystems include each other through a new subfolder",
     lambda t: (t.__setitem__("Beacon/Internals/Fresh/fresh.cpp", '#include "BeaconCrashes/crashes.h"\n')),
     "subsystem cycle between Beacon, BeaconCrashes"),
    ("a test includes a subsystem above its own",
     add("Beacon/tests/store_test.cpp", '#include <BeaconCrashes/crashes.h>\n'), "subsystem cycle between Beacon, BeaconCrashes"),
    ("two platform libraries include each other",
     add("platform/desktop/desktop.cpp", '#include "platform/keyboard/layout.h"\n'), "target include cycle between kx_desktop, kx_keyboard"),
    ("a platform library links a subsystem only in CMake",
     replace("platform/keyboard/CMakeLists.txt", "LIBS kx_desktop", "LIBS kx_desktop beacon"),
     "target kx_keyboard links beacon: platform/ must not depend on a subsystem"),
    ("two subsystems link each other only in CMake",
     replace("Beacon/CMakeLists.txt", "LIBS kx_platform kx_platform_net", "LIBS kx_platform kx_platform_net beacon_crashes"),
     "CMake link cycle between beacon, beacon_crashes"),
    ("a platform library includes another without linking it",
     replace("platform/keyboard/CMakeLists.txt", "LIBS kx_desktop", "LIBS kx_platform"),
     "target kx_keyboard includes platform library kx_desktop without linking it"),
    ("a test program includes a platform library without linking it",
     replace("Beacon/CMakeLists.txt", "LIBS beacon kx_net_testing kx_platform", "LIBS beacon kx_net_testing"),
     "target beacon_tests includes platform library kx_platform without linking it"),
    ("a test uses another test program's header without linking what that header needs",
     add("BeaconCrashes/tests/crashes_test.cpp", '#include "Beacon/tests/store_support.h"\n'),
     "target beacon_crashes_tests includes kx_net_testing without linking it"),
    ("a subsystem includes a library it does not link at all",
     add("switcher/switcher.h", '#include "Beacon/beacon.h"\n'), "target switcher includes beacon without linking it"),
    ("a target links a library it includes nothing of",
     replace("switcher/CMakeLists.txt", "LIBS kx_desktop", "LIBS kx_platform_net kx_desktop"),
     "target switcher links kx_platform_net but includes nothing of it"),
    ("an aggregate of libraries is linked instead of the ones included",
     lambda t: (t.__setitem__("platform/all/CMakeLists.txt", "add_library(kx_platform_all INTERFACE)\n"
                              "target_link_libraries(kx_platform_all INTERFACE kx_platform kx_desktop kx_keyboard)\n"),
                replace("switcher/CMakeLists.txt", "LIBS kx_desktop kx_keyboard kx_platform", "LIBS kx_platform_all")(t)),
     "target switcher includes platform library kx_desktop without linking it"),
    ("product code includes a test helper",
     add("Beacon/beacon.h", '#include "platform/testing/temp_folder.h"\n'), "test helpers are for tests only"),
    ("a library depends on a program",
     add("switcher/CMakeLists.txt", "add_dependencies(switcher kestrix)\n"), "depends on the program kestrix"),
    ("a platform test links a subsystem other than the allowed ones",
     replace("platform/desktop/CMakeLists.txt", "LIBS kx_desktop kx_platform)", "LIBS kx_desktop kx_platform beacon)"),
     "target kx_desktop_tests links beacon: platform/ must not depend on a subsystem"),
    ("a source file belongs to no target",
     lambda t: t.__setitem__("orphan/loose.cpp", '#include "platform/app/app.h"\n'), "orphan/loose.cpp belongs to no CMake target"),
]


def run_check(tree):
    with tempfile.TemporaryDirectory(prefix="kx-layering-") as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write("\n".join(line.strip() for line in text.splitlines()) + "\n")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = check_layering.main([root])
        return code, out.getvalue()


class CheckLayering(unittest.TestCase):
    def test_the_clean_tree_passes(self):
        code, out = run_check(CLEAN_TREE)
        self.assertEqual(code, 0, out)
        self.assertIn("point one way", out)

    def test_each_planted_violation_fails_and_is_named(self):
        for what, plant, expected in PLANTED:
            with self.subTest(what):
                tree = dict(CLEAN_TREE)
                plant(tree)
                code, out = run_check(tree)
                self.assertEqual(code, 1, f"{what}: the check passed:\n{out}")
                self.assertIn(expected, out, what)


if __name__ == "__main__":
    unittest.main(verbosity=2)
