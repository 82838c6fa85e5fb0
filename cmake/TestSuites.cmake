# How the test programs' tests become CTest tests: one CTest test per GoogleTest test suite, all of
# the suite's tests run by one process of the program. A test program's start is the dearest part
# of a small test in the sanitizer build (the sanitizers' set-up, and at exit the leak check, which
# reads the debug information of every loaded library to match its suppressions): run per test,
# it was about half of what the whole suite spent. The tests of a suite share that process, its
# private home folder (platform/testing/isolated_home.cpp) and its static state, as they do when
# the program is run by hand.
#
# One test, or a few:      KX_TEST_FILTER='<regex on Suite.Test>' ctest -R <suite>
#                          (platform/testing/test_main.cpp), or the program with --gtest_filter.
# Each suite writes GoogleTest's result file to <build>/gtest-results/<suite>.xml, where
# tools/check-skips.py reads which tests skipped and why.

set(KX_DISCOVER_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/DiscoverTestSuites.cmake")

# kx_add_test_suites(<target> <label> <processors> [<suite>...])
# The suites named run each test in a process of its own: tests of what a program does once in its
# run (an alert shown once, a request not repeated within a second) cannot share one.
function(kx_add_test_suites target label processors)
  string(REPLACE ";" "," alone "${ARGN}")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${target}>" "-DOUT=${list_file}"
            "-DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}" "-DLABEL=${label}" "-DPROCESSORS=${processors}"
            "-DRESULTS=${CMAKE_BINARY_DIR}/gtest-results" "-DALONE=${alone}" -P "${KX_DISCOVER_SUITES_SCRIPT}"
    BYPRODUCTS "${list_file}"
    VERBATIM)
  # Before the program is built there is nothing to list: a test that says so stands in.
  file(WRITE "${include_file}"
       "if(EXISTS \"${list_file}\")\n"
       "  include(\"${list_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
