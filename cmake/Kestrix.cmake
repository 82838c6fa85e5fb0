# Shared build rules: warnings, sanitizers, and the helpers every subsystem folder uses.

add_compile_options(-Wall -Wextra)
# The test builds (tools/test.sh) turn warnings into errors, so the tree stays free of them; a
# build with another compiler, whose warnings differ, is not stopped by default.
option(KESTRIX_WERROR "Treat compiler warnings as errors" OFF)
if(KESTRIX_WERROR)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Werror>)
endif()
# Line tables are all the debug information tests, sanitizer reports and debuggers need here;
# full -g costs a fifth more build time.
add_compile_options(-g1)
# Every file is compiled with -pthread (some package flags bring it, Threads::Threads does not
# here), so all files of a kind see the same macros and can share one precompiled header.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-pthread>)
if(KESTRIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The programs are linked at a fixed address: a position-independent program of this build
  # spends over half a second of every start relocating the millions of pointers in the
  # sanitizer's descriptions of its globals, and the suite starts a program for each of its ~1000
  # tests. The plain build keeps position-independent programs (its start relocates a few
  # thousand pointers), so the suite runs crashing programs of both layouts.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# kx_test_code_options(<target>): how the test programs' own code is compiled.
# Optimization: none, in every build. The code under test keeps the build's optimization; the test
# code's assertion macros make large functions that take long to optimize (a batch of the
# telemetry tests compiles in 57 s of CPU at -O0, 58 s at -Og, 68 s at -O1 and a third more at
# -O2), while the tests spend their time in the libraries. The sanitizer build has always compiled
# the test code this way, so it is warning-free at -O0 under -Werror; the flow analysis behind
# "may be used uninitialized" still checks every library.
# Sanitizers: in the sanitizer build the test code has AddressSanitizer, and the libraries (the
# product and the test helpers) have UndefinedBehaviorSanitizer as well. Its checks double the
# compile time of the assertion-heavy test code (a batch of the telemetry tests: 54 s of CPU with
# them, 25 s without), and the test code is half of what that build compiles.
function(kx_test_code_options target)
  if(KESTRIX_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
  endif()
endfunction()

# kx_library_code_optimization(<target>): the sanitizer build compiles the product libraries with
# -O1, the tests and programs stay at -O0. The libraries do the tests' heavy work (drawing, the
# stores, the crash engine's readers), which runs several times faster at -O1 under the
# sanitizers, while compiling them takes only about a tenth longer. With the sanitizers' checks in
# the code, g++ 12 reports false "may be used uninitialized" warnings at -O1 (in the standard
# library's variant code); the plain build, which checks the same code at -O2, keeps that warning.
function(kx_library_code_optimization target)
  if(KESTRIX_SANITIZE)
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Debug>:-O1;-Wno-maybe-uninitialized>")
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/BuildTime.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TestSuites.cmake)

# kestrix_library(<target> DIRS <dir>... [EXCLUDE <regex>] [LIBS <lib>...] [INCLUDE <dir>...] [UNITY])
# Builds a static library from every .cpp/.c/.S file directly inside the given folders, so adding a
# source file needs no CMake edit. Test folders ("tests") are never part of a library.
# UNITY: compile the files in batches (see BuildTime.cmake).
function(kestrix_library target)
  cmake_parse_arguments(KL "UNITY" "EXCLUDE" "DIRS;LIBS;INCLUDE" ${ARGN})
  set(sources)
  foreach(dir ${KL_DIRS})
    file(GLOB found CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp"
         "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c"
         "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.S")
    list(APPEND sources ${found})
  endforeach()
  if(KL_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${KL_EXCLUDE}")
  endif()
  if(NOT sources)
    # A subsystem with no sources yet is an interface target, so its dependants still link.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${KL_INCLUDE})
    target_link_libraries(${target} INTERFACE ${KL_LIBS} Threads::Threads)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${KL_INCLUDE})
  target_link_libraries(${target} PUBLIC ${KL_LIBS} Threads::Threads)
  kx_library_code_optimization(${target})
  kestrix_use_library_pch(${target})
  if(KL_UNITY)
    kestrix_unity_build(${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY KX_ALL_LIBRARIES ${target})
endfunction()

# The cores this build runs on, as nproc counts them (it honours the CPU affinity the build was
# started with, e.g. under taskset), halved: the most processors one test may claim. A test that
# claims all of a 2-core machine runs alone, and the suite's other tests wait beside an idle core.
execute_process(COMMAND nproc OUTPUT_VARIABLE KX_CORES OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT KX_CORES MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT KX_CORES QUERY NUMBER_OF_LOGICAL_CORES)
endif()
math(EXPR KX_TEST_PROCESSORS_CAP "${KX_CORES} / 2")
if(KX_TEST_PROCESSORS_CAP LESS 1)
  set(KX_TEST_PROCESSORS_CAP 1)
endif()

# kestrix_tests(<target> LABEL <label> DIRS <dir>... [LIBS <lib>...] [UNITY] [PROCESSORS <n>]
#               [ALONE <suite>...])
# One GoogleTest executable from every *_test.cpp in the folders; each of its test suites becomes a
# CTest test carrying the subsystem's label (ctest -L <label>; see TestSuites.cmake).
# UNITY: compile the files in batches (see BuildTime.cmake).
function(kestrix_tests target)
  cmake_parse_arguments(KT "UNITY" "LABEL;PROCESSORS" "DIRS;LIBS;SOURCES;ALONE" ${ARGN})
  # ALONE: suites whose tests each need a process of their own (see TestSuites.cmake).
  # PROCESSORS: what one test keeps busy (servers and clients it starts), so ctest -j runs fewer
  # of them side by side. It is capped at half the cores this build runs on (see below), so on a
  # small machine such a test still runs beside another one instead of alone.
  if(NOT KT_PROCESSORS)
    set(KT_PROCESSORS 1)
  endif()
  if(KT_PROCESSORS GREATER KX_TEST_PROCESSORS_CAP)
    set(KT_PROCESSORS ${KX_TEST_PROCESSORS_CAP})
  endif()
  set(sources ${KT_SOURCES})
  foreach(dir ${KT_DIRS})
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  # Every test program runs with HOME and the XDG folders in a temporary folder of its own, and
  # with the main() that honours KX_TEST_FILTER and watches each test (test_watch.h). These files
  # are compiled once for all test programs.
  if(NOT TARGET kx_test_main)
    add_library(kx_test_main OBJECT "${CMAKE_SOURCE_DIR}/platform/testing/descendants.cpp"
                                    "${CMAKE_SOURCE_DIR}/platform/testing/isolated_home.cpp"
                                    "${CMAKE_SOURCE_DIR}/platform/testing/test_main.cpp"
                                    "${CMAKE_SOURCE_DIR}/platform/testing/test_watch.cpp")
    target_link_libraries(kx_test_main PRIVATE GTest::gtest)
    target_include_directories(kx_test_main PRIVATE "${CMAKE_SOURCE_DIR}")
  endif()
  add_executable(${target} ${sources} $<TARGET_OBJECTS:kx_test_main>)
  target_link_libraries(${target} PRIVATE ${KT_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  kx_test_code_options(${target})
  kestrix_use_test_pch(${target})
  if(KT_UNITY)
    kestrix_unity_build(${target})
  endif()
  kx_add_test_suites(${target} ${KT_LABEL} ${KT_PROCESSORS} ${KT_ALONE})
endfunction()

# kestrix_platform_library(<target> ...): a platform sub-library (same arguments as
# kestrix_library). It may link only other platform libraries.
function(kestrix_platform_library target)
  kestrix_library(${target} ${ARGN})
endfunction()
