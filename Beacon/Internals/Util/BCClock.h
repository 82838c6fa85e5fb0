#pragma once
// The telemetry runtime's one reading of the current time.

#include <chrono>

#include "platform/data/value.h"
#include "platform/exec/executor.h"

// Now, by the executor's clock (a manual clock in tests), as a record's date.
inline platform::Date BCNow() {
  return std::chrono::time_point_cast<platform::Date::duration>(platform::Executor::shared().clock().now());
}
