// A by-value copy of a set of exception-port registrations, safe to copy and read at crash time.
#pragma once

#include <cstdint>

constexpr uint32_t PMCRASH_EXC_TYPES_COUNT = 14;

struct pmcrash_mach_exception_port_set {
  uint32_t count;
  uint32_t masks[PMCRASH_EXC_TYPES_COUNT];
  uint32_t ports[PMCRASH_EXC_TYPES_COUNT];
  int32_t behaviors[PMCRASH_EXC_TYPES_COUNT];
  int32_t flavors[PMCRASH_EXC_TYPES_COUNT];
};
