// The main() of every test program. CTest runs one process per test suite
// (--gtest_filter=Suite.*, cmake/TestSuites.cmake); KX_TEST_FILTER, a regular expression on the
// tests' full names ("Suite.Test"), narrows that run to the matching tests, so one test, or a few,
// can be run through CTest with the suite's settings (tools/stress-tests.sh -t does this). The
// tests run under a watch (test_watch.h): each has a bound, and a program that ends before its tests
// have finished fails, naming the test that was running.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>

#include "platform/testing/test_watch.h"

namespace {

// Adds every test whose name the expression does not match to the filter's negative patterns.
// False when the expression is not a valid one.
bool narrowToMatching(const char* expression) {
  std::regex matching;
  try {
    matching = std::regex(expression, std::regex::ECMAScript);
  } catch (const std::regex_error& error) {
    std::cerr << "KX_TEST_FILTER is not a regular expression: " << error.what() << "\n";
    return false;
  }
  std::string excluded;
  const auto& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(t)->name();
      if (std::regex_search(name, matching)) continue;
      excluded += (excluded.empty() ? "" : ":") + name;
    }
  }
  if (excluded.empty()) return true;
  std::string filter = GTEST_FLAG_GET(filter);
  filter += (filter.find('-') == std::string::npos ? "-" : ":") + excluded;
  GTEST_FLAG_SET(filter, filter);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* expression = std::getenv("KX_TEST_FILTER");
  if (expression != nullptr && *expression != '\0' && !narrowToMatching(expression)) return 2;
  return kx_test::runWatchedTests();
}
