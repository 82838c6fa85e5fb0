#pragma once
// Reads back the start-service logs kept in the current telemetry directory's "Logs.sqlite"
// (shared by the entry-point tests and the program's own telemetry tests).

#include <memory>
#include <vector>

#include "Beacon/BCStartServiceLog.h"
#include "Beacon/BCBeacon.h"
#include "Beacon/Internals/Storage/BCLogDBStorage.h"

inline std::vector<std::shared_ptr<BCStartServiceLog>> storedStartServiceLogs() {
  BCStartServiceLog::registerClass();
  std::vector<std::shared_ptr<BCStartServiceLog>> found;
  BCLogDBStorage store;
  store.loadLogsWithGroupId(BCBeacon::kGroupId, 100, {}, std::nullopt, std::nullopt,
                            [&](const std::vector<BCLogPtr>& logs, const auto&) {
                              for (const auto& log : logs)
                                if (auto s = std::dynamic_pointer_cast<BCStartServiceLog>(log)) found.push_back(s);
                            });
  return found;
}
