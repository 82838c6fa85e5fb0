#!/usr/bin/env python3
"""Tests of check-layering.py: a small CMake project laid out as ours, configured and built with
Ninja, passes; each violation planted in a copy of it, once its objects are built, makes the check fail and name it.
The check reads the build (CMake's codemodel, the compiler's dependency files), so every plant is
built: in one of two copies of the clean tree (one per build configuration), each built once,
planted one at a time.
Usage: check_layering_test.py [CMAKE] (or python3 -m unittest)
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
CHECK = os.path.join(HERE, "..", "check-layering.py")
HEADER_CHECK = os.path.join(HERE, "..", "..", "cmake", "HeaderCheck.cmake")
HEADER_CHECK_SOURCES = os.path.join(HERE, "..", "..", "cmake", "header_check_sources.py")
CMAKE = os.environ.get("KX_CMAKE", "cmake")

# A project in our layout: the platform core and its libraries (with a generated header and the
# X11 backend, whose tests use the switcher and run the program), the telemetry subsystems, the
# crash engine, the switcher and the shell with its program; tests and test helpers beside them.
# The real cmake/HeaderCheck.cmake compiles every product header alone, as in our build.
CLEAN_TREE = {
    "CMakeLists.txt": """
        cmake_minimum_required(VERSION 3.25)
        project(Mini LANGUAGES CXX)
        set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
        option(KESTRIX_SANITIZE "The sanitizer build" OFF)
        function(kx_library_code_optimization target)
        endfunction()
        function(lib name)
          cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
          add_library(${name} STATIC ${L_UNPARSED_ARGUMENTS})
          target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
          target_link_libraries(${name} PUBLIC ${L_LIBS})
          set_property(GLOBAL APPEND PROPERTY KX_ALL_LIBRARIES ${name})
        endfunction()
        function(prog name)
          cmake_parse_arguments(P "" "" "LIBS" ${ARGN})
          add_executable(${name} ${P_UNPARSED_ARGUMENTS})
          target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
          target_link_libraries(${name} PRIVATE ${P_LIBS})
        endfunction()
        foreach(dir platform Beacon BeaconAnalytics PMCrashReporter BeaconCrashes switcher shell)
          add_subdirectory(${dir})
        endforeach()
        include(cmake/HeaderCheck.cmake)
        kestrix_header_check()
    """,
    "platform/CMakeLists.txt": """
        configure_file(app/build_info.h.in "${CMAKE_CURRENT_BINARY_DIR}/generated/platform/build_info.h" @ONLY)
        lib(kx_platform app/app.cpp app/version.cpp)
        target_include_directories(kx_platform PUBLIC "${CMAKE_CURRENT_BINARY_DIR}/generated")
        add_subdirectory(desktop)
        add_subdirectory(keyboard)
        add_subdirectory(net)
        # Compiled in unity batches: the compiler's files name the batch, not each source.
        lib(kx_platform_text crypto/base64.cpp text/utf16.cpp LIBS kx_platform)
        set_target_properties(kx_platform_text PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
        prog(kx_platform_tests tests/app_test.cpp LIBS kx_platform)
    """,
    "platform/app/build_info.h.in": "#pragma once\n#define KX_VERSION 1\n",
    "platform/app/app.h": "#pragma once\nint app();\n",
    "platform/app/app.cpp": '#include "platform/app/app.h"\nint app() { return 1; }\n',
    "platform/app/version.cpp": '#include "platform/build_info.h"\nint version() { return KX_VERSION; }\n',
    "platform/tests/app_test.cpp":
        '#include "platform/app/app.h"\n#include "platform/testing/temp_folder.h"\nint main() { return 0; }\n',
    "platform/testing/temp_folder.h": "#pragma once\nint tempFolder();\n",
    "platform/crypto/base64.h": '#pragma once\n#include "platform/app/app.h"\nint base64();\n',
    "platform/crypto/base64.cpp": '#include "platform/crypto/base64.h"\nint base64() { return 22; }\n',
    "platform/text/utf16.h": '#pragma once\n#include "platform/app/app.h"\nint utf16();\n',
    "platform/text/utf16.cpp": '#include "platform/text/utf16.h"\nint utf16() { return 23; }\n',
    "platform/desktop/CMakeLists.txt": """
        lib(kx_desktop desktop.cpp LIBS kx_platform)
        prog(kx_desktop_tests tests/desktop_test.cpp LIBS kx_desktop)
        add_subdirectory(x11)
    """,
    "platform/desktop/event.h": '#pragma once\n#include "platform/app/app.h"\nint event();\n',
    "platform/desktop/desktop.cpp": '#include "platform/desktop/event.h"\nint event() { return 2; }\n',
    "platform/desktop/tests/desktop_test.cpp":
        '#include "platform/desktop/event.h"\n#include <platform/app/app.h>\nint main() { return 0; }\n',
    "platform/desktop/x11/CMakeLists.txt": """
        lib(kx_desktop_x11 x11_session.cpp LIBS kx_desktop)
        lib(kx_x11_testing tests/support/x_session.cpp LIBS kx_desktop_x11)
        prog(kx_desktop_x11_tests tests/x11_test.cpp LIBS kx_x11_testing switcher)
        add_dependencies(kx_desktop_x11_tests kestrix)
    """,
    "platform/desktop/x11/x11_session.h": '#pragma once\n#include "platform/desktop/event.h"\n',
    "platform/desktop/x11/x11_session.cpp": '#include "platform/desktop/x11/x11_session.h"\nint x11() { return 3; }\n',
    "platform/desktop/x11/tests/support/x_session.h": '#pragma once\n#include "platform/desktop/x11/x11_session.h"\n',
    "platform/desktop/x11/tests/support/x_session.cpp": '#include "x_session.h"\nint xSession() { return 4; }\n',
    "platform/desktop/x11/tests/x11_test.cpp":
        '#include "platform/desktop/x11/tests/support/x_session.h"\n#include "switcher/switcher.h"\n'
        "int main() { return 0; }\n",
    "platform/keyboard/CMakeLists.txt": "lib(kx_keyboard layout.cpp LIBS kx_desktop)\n",
    "platform/keyboard/layout.h": '#pragma once\n#include "platform/desktop/event.h"\n',
    "platform/keyboard/layout.cpp": '#include "platform/keyboard/layout.h"\nint layout() { return 5; }\n',
    "platform/net/CMakeLists.txt": """
        lib(kx_platform_net session.cpp LIBS kx_platform)
        lib(kx_net_testing testing/server.cpp LIBS kx_platform_net)
    """,
    "platform/net/session.h": '#pragma once\n#include "platform/app/app.h"\n',
    "platform/net/session.cpp": '#include "platform/net/session.h"\nint session() { return 6; }\n',
    "platform/net/testing/server.h": '#pragma once\n#include "platform/net/session.h"\n',
    "platform/net/testing/server.cpp": '#include "server.h"\nint server() { return 7; }\n',
    "Beacon/CMakeLists.txt": """
        lib(beacon beacon.cpp Internals/Store/store.cpp Internals/Channel/BCLogger.cpp LIBS kx_platform kx_platform_net)
        lib(beacon_testing testing/sample.cpp LIBS beacon)
        prog(beacon_tests tests/store_test.cpp LIBS beacon beacon_testing kx_net_testing)
    """,
    "Beacon/beacon.h": '#pragma once\n#include "platform/app/app.h"\n#include "platform/net/session.h"\n',
    "Beacon/beacon.cpp": '#include "Beacon/beacon.h"\nint beacon() { return 8; }\n',
    "Beacon/Internals/Store/store.h": '#pragma once\n#include "Beacon/beacon.h"\n',
    "Beacon/Internals/Store/store.cpp": '#include "store.h"\nint store() { return 9; }\n',
    "Beacon/Internals/Channel/BCLogger.h": '#pragma once\n#include "Beacon/Internals/Store/store.h"\n',
    "Beacon/Internals/Channel/BCLogger.cpp":
        '#include "Beacon/Internals/Channel/BCLogger.h"\nint logger() { return 10; }\n',
    "Beacon/testing/sample.h": '#pragma once\n#include "Beacon/beacon.h"\n',
    "Beacon/testing/sample.cpp": '#include "Beacon/testing/sample.h"\nint sample() { return 11; }\n',
    "Beacon/tests/store_support.h": '#pragma once\n#include "platform/net/testing/server.h"\n',
    "Beacon/tests/store_test.cpp":
        '#include "Beacon/Internals/Store/store.h"\n#include "Beacon/testing/sample.h"\n'
        '#include "Beacon/tests/store_support.h"\n#include "platform/testing/temp_folder.h"\nint main() { return 0; }\n',
    "BeaconAnalytics/CMakeLists.txt": "lib(beacon_analytics analytics.cpp LIBS beacon)\n",
    "BeaconAnalytics/analytics.h": '#pragma once\n#include "Beacon/beacon.h"\n',
    "BeaconAnalytics/analytics.cpp": '#include "BeaconAnalytics/analytics.h"\nint analytics() { return 12; }\n',
    "PMCrashReporter/CMakeLists.txt": "lib(pmcrash Source/engine.cpp LIBS kx_platform)\n",
    "PMCrashReporter/Source/engine.h": '#pragma once\n#include "platform/app/app.h"\n',
    "PMCrashReporter/Source/engine.cpp": '#include "PMCrashReporter/Source/engine.h"\nint engine() { return 13; }\n',
    # Built by a script of its own, never by CMake.
    "PMCrashReporter/tests/fixtures/fixture.h": "#pragma once\nint fixture();\n",
    "BeaconCrashes/CMakeLists.txt": """
        lib(beacon_crashes crashes.cpp LIBS beacon pmcrash)
        prog(crashes_child tests/child/crashes_child.cpp LIBS beacon_crashes)
        prog(beacon_crashes_tests tests/crashes_test.cpp LIBS beacon_crashes)
        add_dependencies(beacon_crashes_tests crashes_child)
    """,
    "BeaconCrashes/crashes.h":
        '#pragma once\n#include "Beacon/beacon.h"\n#include "PMCrashReporter/Source/engine.h"\n',
    "BeaconCrashes/crashes.cpp": '#include "BeaconCrashes/crashes.h"\nint crashes() { return 14; }\n',
    "BeaconCrashes/tests/child/crashes_child.cpp": '#include "BeaconCrashes/crashes.h"\nint main() { return 0; }\n',
    "BeaconCrashes/tests/crashes_test.cpp": '#include "BeaconCrashes/crashes.h"\nint main() { return 0; }\n',
    "switcher/CMakeLists.txt": """
        lib(switcher switcher.cpp LIBS kx_desktop kx_keyboard)
        prog(switcher_tests tests/switcher_test.cpp LIBS switcher)
    """,
    "switcher/switcher.h": '#pragma once\n#include "platform/desktop/event.h"\n#include "platform/keyboard/layout.h"\n',
    "switcher/switcher.cpp": '#include "switcher/switcher.h"\nint switcher() { return 15; }\n',
    "switcher/tests/switcher_test.cpp": '#include "switcher/switcher.h"\nint main() { return 0; }\n',
    "shell/CMakeLists.txt": """
        lib(kx_shell app_delegate.cpp LIBS switcher beacon_crashes beacon_analytics)
        prog(kestrix main.cpp LIBS kx_shell kx_desktop_x11)
    """,
    "shell/app_delegate.h":
        '#pragma once\n#include "switcher/switcher.h"\n#include "BeaconCrashes/crashes.h"\n'
        '#include "BeaconAnalytics/analytics.h"\n',
    "shell/app_delegate.cpp": '#include "shell/app_delegate.h"\nint delegate() { return 16; }\n',
    "shell/main.cpp":
        '#include "shell/app_delegate.h"\n#include "platform/desktop/x11/x11_session.h"\nint main() { return 0; }\n',
}


def add(path, text):
    return lambda tree: tree.__setitem__(path, tree.get(path, "") + text)


def prepend(path, text):
    return lambda tree: tree.__setitem__(path, text + tree[path])


def replace(path, old, new):
    def apply(tree):
        assert old in tree[path], (path, old)
        tree[path] = tree[path].replace(old, new)
    return apply


def both(*plants):
    def apply(tree):
        for p in plants:
            p(tree)
    return apply


# Each planted violation: what it is, how it is planted, and what the check must say about it.
PLANTED = [
    # Sideways edges, with no cycle.
    ("the switcher includes and links the telemetry client",
     both(add("switcher/switcher.cpp", '#include "Beacon/beacon.h"\n'),
          replace("switcher/CMakeLists.txt", "LIBS kx_desktop kx_keyboard", "LIBS kx_desktop kx_keyboard beacon")),
     "target switcher links beacon: switcher may not use Beacon"),
    ("the telemetry client includes and links the switcher",
     both(add("Beacon/beacon.cpp", '#include "switcher/switcher.h"\n'),
          replace("Beacon/CMakeLists.txt", "LIBS kx_platform kx_platform_net)", "LIBS kx_platform kx_platform_net switcher)")),
     "target beacon links switcher: Beacon may not use switcher"),
    ("the analytics include and link the crash engine",
     both(add("BeaconAnalytics/analytics.cpp", '#include "PMCrashReporter/Source/engine.h"\n'),
          replace("BeaconAnalytics/CMakeLists.txt", "LIBS beacon", "LIBS beacon pmcrash")),
     "target beacon_analytics links pmcrash: BeaconAnalytics may not use PMCrashReporter"),
    ("a new subsystem folder links the switcher and the telemetry client uses it",
     both(replace("CMakeLists.txt", "switcher shell)", "switcher Bridge shell)"),
          add("Bridge/CMakeLists.txt", "lib(bridge bridge.cpp LIBS switcher)\n"),
          add("Bridge/bridge.h", '#pragma once\n#include "switcher/switcher.h"\n'),
          add("Bridge/bridge.cpp", '#include "Bridge/bridge.h"\nint bridge() { return 20; }\n'),
          add("Beacon/beacon.cpp", '#include "Bridge/bridge.h"\n'),
          replace("Beacon/CMakeLists.txt", "LIBS kx_platform kx_platform_net)", "LIBS kx_platform kx_platform_net bridge)")),
     "target beacon links bridge: Beacon may not use Bridge"),
    ("a switcher test includes and links the telemetry client",
     both(add("switcher/tests/switcher_test.cpp", '#include "Beacon/beacon.h"\n'),
          replace("switcher/CMakeLists.txt", "LIBS switcher)", "LIBS switcher beacon)")),
     "target switcher_tests links beacon: switcher may not use Beacon"),
    # CMake's other ways to link or compile.
    ("a platform library links a subsystem through $<LINK_ONLY:...>",
     add("platform/keyboard/CMakeLists.txt", "target_link_libraries(kx_keyboard PUBLIC $<LINK_ONLY:beacon>)\n"),
     "target kx_keyboard links beacon: platform may not use Beacon"),
    ("a platform library compiles a file of a subsystem",
     add("platform/net/CMakeLists.txt",
         'target_sources(kx_platform_net PRIVATE "${CMAKE_SOURCE_DIR}/Beacon/Internals/Channel/BCLogger.cpp")\n'),
     "target kx_platform_net of platform/net compiles Beacon/Internals/Channel/BCLogger.cpp"),
    ("a platform folder links a subsystem into all its targets with link_libraries",
     prepend("platform/keyboard/CMakeLists.txt", "link_libraries(beacon)\n"),
     "target kx_keyboard links beacon: platform may not use Beacon"),
    # What only the compiler sees.
    ("a platform file includes a subsystem through a macro",
     add("platform/desktop/desktop.cpp", '#define KX_HEADER "Beacon/beacon.h"\n#include KX_HEADER\n'),
     "target kx_desktop includes Beacon/beacon.h: platform may not use Beacon"),
    ("a platform file includes a subsystem with a comment in the line",
     add("platform/app/app.cpp", '#include /* the client */ "Beacon/beacon.h"\n'),
     "target kx_platform includes Beacon/beacon.h: platform may not use Beacon"),
    ("a generated platform header includes a subsystem",
     add("platform/app/build_info.h.in", '#include "Beacon/beacon.h"\n'),
     "target kx_platform includes Beacon/beacon.h: platform may not use Beacon"),
    ("a platform file includes a header under a fixtures folder",
     add("platform/app/app.cpp", '#include "PMCrashReporter/tests/fixtures/fixture.h"\n'),
     "target kx_platform includes PMCrashReporter/tests/fixtures/fixture.h: platform may not use PMCrashReporter"),
    ("a platform file includes a header under a folder whose name starts with build",
     both(add("Beacon/build_support/flags.h", "#pragma once\n"),
          add("platform/app/app.cpp", '#include "Beacon/build_support/flags.h"\n')),
     "target kx_platform includes Beacon/build_support/flags.h: platform may not use Beacon"),
    # The rest of the rules.
    ("a platform file includes a subsystem in angle brackets",
     add("platform/desktop/desktop.cpp", "#include <switcher/switcher.h>\n"),
     "target kx_desktop includes switcher/switcher.h: platform may not use switcher"),
    # The sanitizer build compiles alone only the headers that vary by configuration: the plain
    # build's check reads the others.
    ("a platform header includes a subsystem though no source includes the header",
     add("platform/net/idle.h", '#pragma once\n#include "Beacon/beacon.h"\n'),
     "platform/net/idle.h includes Beacon/beacon.h: platform may not use Beacon", {"where": "plain"}),
    ("a platform header includes a subsystem under #ifndef NDEBUG though no source includes the header",
     add("platform/net/idle.h", '#pragma once\n#ifndef NDEBUG\n#include "Beacon/beacon.h"\n#endif\n'),
     "platform/net/idle.h includes Beacon/beacon.h: platform may not use Beacon", {"where": "sanitizer"}),
    ("a platform test helper includes a subsystem",
     add("platform/net/testing/server.cpp", '#include "Beacon/beacon.h"\n'),
     "target kx_net_testing includes Beacon/beacon.h: platform may not use Beacon"),
    ("a platform test other than the allowed ones includes a subsystem",
     add("platform/desktop/tests/desktop_test.cpp", '#include "switcher/switcher.h"\n'),
     "target kx_desktop_tests includes switcher/switcher.h: platform may not use switcher"),
    ("a platform test other than the allowed ones links a subsystem",
     replace("platform/desktop/CMakeLists.txt", "LIBS kx_desktop)", "LIBS kx_desktop beacon)"),
     "target kx_desktop_tests links beacon: platform may not use Beacon"),
    ("a platform library links a subsystem only in CMake",
     replace("platform/keyboard/CMakeLists.txt", "LIBS kx_desktop", "LIBS kx_desktop beacon"),
     "target kx_keyboard links beacon: platform may not use Beacon"),
    ("two folders of one subsystem include each other",
     add("Beacon/beacon.h", '#include "Beacon/Internals/Store/store.h"\n'),
     "folder include cycle between Beacon, Beacon/Internals/Store"),
    ("a subsystem includes another above it from a new subfolder",
     both(add("Beacon/Internals/Fresh/fresh.cpp", '#include "BeaconCrashes/crashes.h"\nint fresh() { return 21; }\n'),
          replace("Beacon/CMakeLists.txt", "lib(beacon beacon.cpp", "lib(beacon beacon.cpp Internals/Fresh/fresh.cpp")),
     "target beacon includes BeaconCrashes/crashes.h: Beacon may not use BeaconCrashes"),
    ("a test includes a subsystem above its own",
     add("Beacon/tests/store_test.cpp", "#include <BeaconCrashes/crashes.h>\n"),
     "target beacon_tests includes BeaconCrashes/crashes.h: Beacon may not use BeaconCrashes"),
    ("two subsystems link each other only in CMake",
     replace("Beacon/CMakeLists.txt", "LIBS kx_platform kx_platform_net)", "LIBS kx_platform kx_platform_net beacon_crashes)"),
     "target beacon links beacon_crashes: Beacon may not use BeaconCrashes"),
    ("two platform libraries include each other",
     add("platform/desktop/desktop.cpp", '#include "platform/keyboard/layout.h"\n'),
     "target include cycle between kx_desktop, kx_keyboard"),
    ("a platform library includes another without linking it",
     replace("platform/keyboard/CMakeLists.txt", "LIBS kx_desktop", "LIBS kx_platform"),
     "target kx_keyboard includes platform/desktop/event.h of kx_desktop without linking kx_desktop"),
    ("a test program includes a test helper library without linking it",
     replace("Beacon/CMakeLists.txt", "beacon_testing kx_net_testing)", "beacon_testing)"),
     "target beacon_tests includes platform/net/testing/server.h of kx_net_testing without linking kx_net_testing"),
    ("a test uses another test program's header without linking what that header needs",
     add("BeaconCrashes/tests/crashes_test.cpp", '#include "Beacon/tests/store_support.h"\n'),
     "target beacon_crashes_tests includes platform/net/testing/server.h of kx_net_testing without linking"),
    ("product code includes a test helper",
     add("Beacon/beacon.h", '#include "platform/testing/temp_folder.h"\n'),
     "Beacon/beacon.h includes platform/testing/temp_folder.h: test code is for tests only"),
    ("a product library links a test helper library",
     replace("BeaconAnalytics/CMakeLists.txt", "LIBS beacon", "LIBS beacon beacon_testing"),
     "target beacon_analytics links beacon_testing: test code is for tests only"),
    ("a library depends on a program",
     add("BeaconAnalytics/CMakeLists.txt", "add_dependencies(beacon_analytics crashes_child)\n"),
     "target beacon_analytics depends on the program crashes_child: only tests run programs"),
    ("a test runs a program of a subsystem it may not use",
     add("switcher/CMakeLists.txt", "add_dependencies(switcher_tests crashes_child)\n"),
     "target switcher_tests runs the program crashes_child of BeaconCrashes"),
    ("two static libraries link each other (the codemodel's dependencies drop one edge of the cycle)",
     replace("Beacon/CMakeLists.txt", "LIBS kx_platform kx_platform_net)", "LIBS kx_platform kx_platform_net beacon_crashes)"),
     "target link cycle between beacon, beacon_crashes", {"absent": "without linking"}),
    # Edges one configuration alone has: the plain build's compiler skips the first; the other two
    # exist only in the sanitizer build's configuration (Debug, KESTRIX_SANITIZE).
    ("a platform file includes a subsystem under #ifndef NDEBUG",
     add("platform/app/app.cpp", '#ifndef NDEBUG\n#include "Beacon/beacon.h"\n#endif\n'),
     "platform/app/app.cpp includes Beacon/beacon.h: platform may not use Beacon", {"where": "plain"}),
    ("a platform library compiles a subsystem's file in the Debug configuration only",
     add("platform/net/CMakeLists.txt", 'target_sources(kx_platform_net PRIVATE '
         '"$<$<CONFIG:Debug>:${CMAKE_SOURCE_DIR}/Beacon/Internals/Channel/BCLogger.cpp>")\n'),
     "target kx_platform_net of platform/net compiles Beacon/Internals/Channel/BCLogger.cpp", {"where": "sanitizer"}),
    ("a platform library links a subsystem in the sanitizer build only",
     add("platform/keyboard/CMakeLists.txt", "if(KESTRIX_SANITIZE)\ntarget_link_libraries(kx_keyboard PRIVATE beacon)\nendif()\n"),
     "target kx_keyboard links beacon: platform may not use Beacon", {"where": "sanitizer"}),
    # Sources of one unity batch including each other's folders.
    ("two folders include each other from the sources of one unity batch",
     both(add("platform/crypto/base64.cpp", '#include "platform/text/utf16.h"\n'),
          add("platform/text/utf16.cpp", '#include "platform/crypto/base64.h"\n')),
     "folder include cycle between platform/crypto, platform/text"),
    # The same, through a macro: only the compiler resolves it, and the compiler's files of the batch
    # do not say which source included what.
    ("two folders include each other through a macro from the sources of one unity batch",
     both(add("platform/crypto/base64.cpp", '#define KX_TEXT_HEADER "platform/text/utf16.h"\n#include KX_TEXT_HEADER\n'),
          add("platform/text/utf16.cpp", '#include "platform/crypto/base64.h"\n')),
     "folder include cycle between platform/crypto, platform/text", {"where": "both"}),
    # Link items that are not targets.
    ("a platform library links an IMPORTED library located at a subsystem's archive",
     add("platform/keyboard/CMakeLists.txt", "add_library(beacon_prebuilt STATIC IMPORTED)\n"
         'set_target_properties(beacon_prebuilt PROPERTIES IMPORTED_LOCATION "${CMAKE_BINARY_DIR}/Beacon/libbeacon.a")\n'
         "target_link_libraries(kx_keyboard PUBLIC beacon_prebuilt)\n"),
     "links Beacon/libbeacon.a (the archive of beacon) through a link item that is no target (an IMPORTED "
     "library or a path; declared: kx_keyboard -> beacon_prebuilt): switcher may not use Beacon"),
    ("a platform library that only programs linking the subsystem link links an IMPORTED library located at the "
     "subsystem's archive",
     add("platform/net/CMakeLists.txt", "add_library(beacon_prebuilt STATIC IMPORTED)\n"
         'set_target_properties(beacon_prebuilt PROPERTIES IMPORTED_LOCATION "${CMAKE_BINARY_DIR}/Beacon/libbeacon.a")\n'
         "target_link_libraries(kx_platform_net PUBLIC beacon_prebuilt)\n"),
     "target kx_platform_net links Beacon/libbeacon.a (the archive of beacon) through the IMPORTED library "
     "beacon_prebuilt, not as a target: platform may not use Beacon", {"where": "both"}),
    ("a platform library links a subsystem's archive by its path",
     add("platform/keyboard/CMakeLists.txt", 'target_link_libraries(kx_keyboard PUBLIC "${CMAKE_BINARY_DIR}/Beacon/libbeacon.a")\n'),
     "target kx_keyboard links Beacon/libbeacon.a by its path (the archive of beacon), not as a target: "
     "platform may not use Beacon"),
    # A copy of a subsystem's header in the build folder, which mirrors no folder of the tree.
    ("a platform file includes a copy of a subsystem's header made by configure_file",
     both(add("Beacon/CMakeLists.txt", 'configure_file(beacon.h "${CMAKE_BINARY_DIR}/generated/beacon_copy.h" COPYONLY)\n'),
          add("platform/desktop/CMakeLists.txt", 'target_include_directories(kx_desktop PRIVATE "${CMAKE_BINARY_DIR}/generated")\n'),
          add("platform/desktop/desktop.cpp", '#include "beacon_copy.h"\n')),
     "target kx_desktop includes Beacon/beacon.h: platform may not use Beacon"),
]


def write_tree(tree, root):
    write_files(tree, root, tree)
    os.makedirs(os.path.join(root, "cmake"), exist_ok=True)
    shutil.copy(HEADER_CHECK, os.path.join(root, "cmake", "HeaderCheck.cmake"))
    shutil.copy(HEADER_CHECK_SOURCES, os.path.join(root, "cmake", "header_check_sources.py"))


class Workspace:
    """A copy of the clean tree, configured and built once; each violation is then planted in it,
    built (only what the plant changed is compiled again, and CMake runs again when a CMake file
    changed), checked and taken out again, so the tree between two plants is the clean one (Ninja
    forgets the dependencies of objects the build no longer makes); the test checks it is."""

    def __init__(self, root, configuration):
        self.configuration = configuration
        self.source = os.path.join(root, "src")
        self.build = os.path.join(root, "build")
        write_tree(CLEAN_TREE, self.source)
        # The check's own query, as tools/test.sh writes it before the first configure.
        query = os.path.join(self.build, ".cmake", "api", "v1", "query")
        os.makedirs(query)
        open(os.path.join(query, "codemodel-v2"), "w").close()
        run_or_fail([CMAKE, "-S", self.source, "-B", self.build, "-G", "Ninja"] + CONFIGURATIONS[configuration])
        self.build_objects()

    def build_objects(self):
        # CMake first, when a CMake file or the set of headers changed; then only the objects:
        # the check reads the compiler's dependency files, and nothing is linked.
        run_or_fail(["ninja", "-C", self.build, "build.ninja"])
        targets = run_or_fail(["ninja", "-C", self.build, "-t", "targets", "all"])
        run_or_fail(["ninja", "-C", self.build] + [line.split(":")[0] for line in targets.splitlines()
                                                   if line.split(":")[0].endswith(".o")])

    def check_with(self, plant):
        tree = dict(CLEAN_TREE)
        plant(tree)

        def build_and_check():
            self.build_objects()
            return run_check(self.build)
        return with_planted(CLEAN_TREE, tree, self.source, build_and_check)


# The suite's two builds, each with the header check tools/test.sh gives it: the sanitizer build
# compiles only the headers that vary by configuration.
CONFIGURATIONS = {"plain": ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                  "sanitizer": ["-DCMAKE_BUILD_TYPE=Debug", "-DKESTRIX_SANITIZE=ON",
                                "-DKESTRIX_HEADER_CHECK_VARYING_ONLY=ON"]}


def run_check(build):
    return planted_tree.run_check(CHECK, build)


class CheckLayering(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kx-layering-")
        # The plants are shared out between two workspaces, built side by side, one in each build's
        # configuration: building a workspace costs as much as a dozen plants.
        configurations = ["sanitizer", "plain"]
        cls.workspaces = side_by_side(lambda n: Workspace(os.path.join(cls.scratch, f"w{n}"), configurations[n]),
                                      len(configurations))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_the_clean_tree_passes(self):
        for workspace in self.workspaces:
            code, out = run_check(workspace.build)
            self.assertEqual(code, 0, f"{workspace.configuration}: {out}")
            self.assertIn("point one way", out)

    def test_a_folder_built_with_another_generator_fails_in_one_line_that_says_what_is_needed(self):
        build = os.path.join(self.scratch, "makefiles")
        run_or_fail([CMAKE, "-S", self.workspaces[0].source, "-B", build, "-G", "Unix Makefiles"])
        code, out = run_check(build)
        self.assertNotEqual(code, 0, out)
        self.assertEqual(1, len(out.strip().splitlines()), out)
        self.assertIn("configured with `cmake -G Ninja`", out)

    def test_a_product_header_leaning_on_a_test_helpers_definition_fails_the_header_check(self):
        workspace = self.workspaces[-1]
        plant = both(add("platform/net/CMakeLists.txt", "target_compile_definitions(kx_net_testing PUBLIC KX_TEST_PORT=1)\n"),
                     add("platform/net/port.h", "#pragma once\nconstexpr int kPort = KX_TEST_PORT;\n"))
        with self.assertRaises(AssertionError) as failed:
            workspace.check_with(plant)
        self.assertIn("header_check/platform/net/port.h.cpp", str(failed.exception))
        self.assertIn("KX_TEST_PORT", str(failed.exception))

    def test_a_header_missing_an_include_only_in_the_debug_configuration_fails_the_sanitizer_builds_header_check(self):
        # The sanitizer build compiles only the headers that vary by configuration: the one with the
        # #ifndef; one with none that includes a header giving <string> only under #ifdef NDEBUG; one
        # whose assert() calls what it does not include (NDEBUG drops the expression); and one that
        # includes, in angle brackets, a header generated into the build folder per configuration.
        cases = [("platform/app/debug_name.h", "string",
                  add("platform/app/debug_name.h", '#pragma once\n#ifndef NDEBUG\ninline std::string debugName() '
                      '{ return "debug"; }\n#endif\n')),
                 ("platform/app/release_name.h", "string",
                  both(add("platform/app/release_string.h", "#pragma once\n#ifdef NDEBUG\n#include <string>\n#endif\n"),
                       add("platform/app/release_name.h", '#pragma once\n#include "platform/app/release_string.h"\n'
                           'inline std::string releaseName() { return "release"; }\n'))),
                 ("platform/app/checked_name.h", "validName",
                  both(add("platform/app/valid_name.h", "#pragma once\ninline bool validName(const char* n) "
                           "{ return n != nullptr; }\n"),
                       add("platform/app/checked_name.h", "#pragma once\n#include <cassert>\n"
                           "inline const char* checkedName(const char* n) { assert(validName(n)); return n; }\n"))),
                 ("platform/app/config_name.h", "string",
                  both(add("platform/CMakeLists.txt", 'set(kx_strings "#include <string>")\nif(KESTRIX_SANITIZE)\n'
                           'set(kx_strings "")\nendif()\nfile(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/generated/'
                           'kx_strings.h" CONTENT "#pragma once\\n${kx_strings}\\n")\n'),
                       add("platform/app/config_name.h", "#pragma once\n#include <kx_strings.h>\n"
                           'inline std::string configName() { return "config"; }\n')))]
        sanitizer, plain = self.workspaces[0], self.workspaces[1]
        for header, missing, plant in cases:
            with self.subTest(header):
                with self.assertRaises(AssertionError) as failed:
                    sanitizer.check_with(plant)
                self.assertIn(f"header_check/{header}.cpp", str(failed.exception))
                self.assertIn(missing, str(failed.exception))
                code, out = plain.check_with(plant)  # the plain build defines NDEBUG: the header compiles there
                self.assertEqual(code, 0, out)

    def test_each_planted_violation_fails_and_is_named(self):
        shares = [[] for _ in self.workspaces]
        for number, (what, plant, expected, *options) in enumerate(PLANTED):
            where = (options[0] if options else {}).get("where")
            for n in ([0, 1] if where == "both" else [0] if where == "sanitizer" else [1] if where == "plain" else
                      [number % len(self.workspaces)]):
                shares[n].append((f"{self.workspaces[n].configuration}: {what}", plant, expected,
                                  options[0] if options else {}))

        def plant_each(n):
            workspace = self.workspaces[n]
            found = []
            for batch in batches(shares[n]):
                answer = workspace.check_with(both(*[plant for _, plant, _, _ in batch]))
                found += [(what, expected, options, answer) for what, _, expected, options in batch]
            # Back to the clean tree, with what the plants left in the build: it passes again.
            workspace.build_objects()
            return found, run_check(workspace.build)

        with concurrent.futures.ThreadPoolExecutor(len(self.workspaces)) as pool:
            results = list(pool.map(plant_each, range(len(self.workspaces))))
        for found, (clean_code, clean_out) in results:
            for what, expected, options, (code, out) in found:
                with self.subTest(what):
                    self.assertEqual(code, 1, f"{what}: the check passed:\n{out}")
                    self.assertIn(expected, out, what)
                    if "absent" in options:
                        self.assertNotIn(options["absent"], out, what)
            self.assertEqual(clean_code, 0, f"the clean tree after the plants:\n{clean_out}")


def batches(plants):
    """The plants in batches planted, built and checked together (each build and check of the
    project costs seconds): plants of one batch change no file in common and their offences are
    about different targets or files (the check names an offence once per target, subsystem and
    reason) using different things, at most one cycle, and a plant whose answer must lack some words, or does not start with
    the target or file it is about, is planted alone."""
    found = []  # [(plants, files changed, subjects)]
    for plant in plants:
        _, apply, expected, options = plant
        tree = dict(CLEAN_TREE)
        apply(tree)
        files = {path for path in tree if tree[path] != CLEAN_TREE.get(path)}
        subject = "a cycle" if " cycle between " in expected else \
            " ".join(expected.split()[:2]) if expected.startswith("target ") else expected.split()[0]
        # An answer that names no target nor file first (the link line of whichever target links
        # it) is read alone too.
        alone = "absent" in options or not (subject.startswith(("target ", "a cycle")) or "/" in subject)
        # What it uses: a plant on a library's links changes the links of every target that links
        # that library, so two plants of a batch use different things too.
        used = "used: " + expected.split(":")[0][len(subject):].strip()
        batch = None if alone else next((b for b in found if not b[1] & files and not {subject, used} & b[2] and
                                         "alone" not in b[2]), None)
        if batch is None:
            batch = ([], set(), {"alone"} if alone else set())
            found.append(batch)
        batch[0].append(plant)
        batch[1].update(files)
        batch[2].update({subject, used})
    return [plants for plants, _, _ in found]

if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        CMAKE = sys.argv.pop(1)
    unittest.main(verbosity=2)
