#pragma once
// Shared by the log-store benchmarks: a plain log record and a private telemetry directory.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Beacon/Internals/Util/BCUtility.h"
#include "Beacon/testing/store_test_log.h"
#include "platform/testing/temp_folder.h"

// A typical event-sized log: the store tests' record as an event, with a session and a payload.
inline std::shared_ptr<BCStoreTestLog> benchLog(std::size_t payloadBytes = 200) {
  auto log = BCStoreTestLog::make(std::string(payloadBytes, 'e'),
                                  platform::Date(std::chrono::seconds(1700000000)));
  log->setType("event");
  log->setSid("5A1B2C3D-0000-4000-8000-000000000001");
  log->device()->setTimeZoneOffset(0);  // at UTC
  return log;
}

// A fresh telemetry directory for one benchmark; removed at the end.
struct BenchDirectory {
  BenchDirectory() {
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    BCUtility::resetBeaconDirectoryForTesting();
  }
  kx_test::TempFolder folder{"kx-store-bench"};
  const std::filesystem::path root = folder.path();
};
