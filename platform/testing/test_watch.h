#pragma once
// The watch the test programs' main (test_main.cpp) keeps over their tests, which share one process
// per suite (cmake/TestSuites.cmake):
// - each test has a bound, five minutes unless it says otherwise (limitThisTest), and so has what
//   runs between two tests (a suite's set-up or tear-down); past it the program says which test
//   did not finish (on its own stderr, even while a death test's capture holds stderr), kills its
//   descendants (a death test's hung child, a process a test forked) so that none outlives it
//   holding CTest's output pipe, and ends with status 1, instead of waiting for CTest's bound of
//   the whole suite;
// - a program that ends before its tests have finished (exit() called by a test or a library it
//   calls) ends with status 1 and names the test that was running, instead of passing the tests
//   it never ran; it kills its descendants too;
// - a forked child that returns into the test program (a child that does not end with _exit, a
//   failed assertion in it) ends there with status 1, naming the test that forked it, instead of
//   running the suite's later tests a second time.
// What ends a process without running anything of it (_exit(), a signal) is not seen here: CTest
// fails the suite on a signal; on _exit(0) the suite passes CTest but leaves no result file, and
// tools/check-skips.py fails the run after it, naming the suite, whatever its output was.
// KX_TEST_TIME_LIMIT=<seconds> changes the five minutes of every test that does not say
// otherwise (0: no bound, as under a debugger).

#include <chrono>

namespace kx_test {

// The running test's bound, counted from its start; call it in the test, or in its fixture's
// SetUp() for all of a suite's tests. 0 s: none. CTest's bound of the whole suite, five minutes a
// test (cmake/DiscoverTestSuites.cmake), still holds: a longer bound fits only beside shorter tests.
void limitThisTest(std::chrono::seconds limit);

// Runs the tests that the flags select (RUN_ALL_TESTS()) under the watch; test_main.cpp's main
// returns what it returns.
int runWatchedTests();

}  // namespace kx_test
