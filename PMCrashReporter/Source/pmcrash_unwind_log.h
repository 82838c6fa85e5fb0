// The unwinder's crash-time log line: the engine's async-safe logger with the calling function's
// name and the line as the call-site number.
#pragma once

#include "PMCrashReporter/Source/pmcrash_async.h"

#define PMUNWIND_LOG(...) PMCR_LOG(__VA_ARGS__)

#include <cstdlib>

// A caller's programming error (never data from an image): log and stop.
#define PMCRASH_ASSERT_UNWIND(cond)            \
  do {                                         \
    if (!(cond)) {                             \
      PMCR_LOG("Assertion failed: %s", #cond); \
      abort();                                 \
    }                                          \
  } while (0)
