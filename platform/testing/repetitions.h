#pragma once
// How many times a test repeats a race or a load. The suite makes a few rounds, enough to show the
// behaviour in every run; tools/stress-tests.sh sets KX_STRESS=1, and there the tests make their
// full counts, the repetition that meets a rare interleaving.

#include <cstdlib>
#include <cstring>

namespace kx_test {

// `inSuite` in the test suite, `underStress` when KX_STRESS is set (to anything but "" or "0").
inline int repetitions(int inSuite, int underStress) {
  const char* stress = std::getenv("KX_STRESS");
  const bool stressed = stress != nullptr && *stress != '\0' && std::strcmp(stress, "0") != 0;
  return stressed ? underStress : inSuite;
}

}  // namespace kx_test
