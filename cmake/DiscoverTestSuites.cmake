# Run after a test program is linked (cmake -P): lists its tests and writes the CTest file that
# registers one CTest test per test suite (see kx_add_test_suites in TestSuites.cmake).
# -D PROGRAM=<test program> -D OUT=<file to write> -D WORKDIR=<its working folder>
# -D LABEL=<label> -D PROCESSORS=<n> -D RESULTS=<folder for the suites' result files>
# -D ALONE=<suite,...>: suites whose tests each get a process (and a CTest test) of their own
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
endif()

# The listing: a suite line ("Suite." or "Prefix/Suite.  # TypeParam = ...") followed by its tests,
# each indented by two spaces.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
string(REPLACE "," ";" alone "${ALONE}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
      set(tests_${suite} "")
    endif()
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED count_${suite})
    set(test "${CMAKE_MATCH_1}")
    math(EXPR count_${suite} "${count_${suite}} + 1")
    if(NOT test MATCHES "^DISABLED_")
      list(APPEND tests_${suite} "${test}")
    endif()
  endif()
endforeach()

# add_test and its properties for one CTest test running the tests the filter names.
function(register name filter tests)
  # Each test has five minutes, or the bound it gives itself, counted by the test program, which
  # ends when one outlives it, names that test and kills the processes it started, hung children
  # too (platform/testing/test_watch.h). CTest's bound, five minutes a test summed up to an hour,
  # is the backstop for what that watch does not see: a program that hangs before main() or after
  # its tests (exit handlers, the sanitizers' leak check), and a process the tests started that
  # left the program's tree (a daemon's double fork) while holding the output pipe.
  math(EXPR timeout "${tests} * 300")
  if(timeout GREATER 3600)
    set(timeout 3600)
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" result_name "${name}")
  string(APPEND text
         "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==] "
         "[==[--gtest_output=xml:${RESULTS}/${result_name}.xml]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABEL}]==] TIMEOUT ${timeout} "
         "PROCESSORS ${PROCESSORS} WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
  set(text "${text}" PARENT_SCOPE)
endfunction()

set(text "# Written by DiscoverTestSuites.cmake after ${PROGRAM} was linked.\n")
foreach(suite IN LISTS suites)
  if(suite IN_LIST alone)
    foreach(test IN LISTS tests_${suite})
      register("${suite}.${test}" "${suite}.${test}" 1)
    endforeach()
  else()
    register("${suite}" "${suite}.*" ${count_${suite}})
  endif()
endforeach()
file(WRITE "${OUT}" "${text}")
