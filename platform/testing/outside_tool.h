#pragma once
// Tests compare against the system's own tools (openssl, readelf, llvm-dwarfdump, ip, ...).
// tools/install-deps.sh installs every one of them, so a missing tool is a broken machine, not a
// reason to skip: the test fails and names what is missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kx_test {

// True when `tool` is found on PATH.
inline bool haveOutsideTool(const std::string& tool) {
  const std::string command = "command -v '" + tool + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace kx_test

// Fails the current test (and returns from it) when the outside tool is missing.
#define KX_REQUIRE_OUTSIDE_TOOL(tool)                                                            \
  do {                                                                                           \
    if (!::kx_test::haveOutsideTool(tool))                                                       \
      FAIL() << "outside tool '" << (tool) << "' is missing; tools/install-deps.sh installs it"; \
  } while (0)
