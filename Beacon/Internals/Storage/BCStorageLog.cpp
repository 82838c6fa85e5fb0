#include "Beacon/Internals/Storage/BCStorageLog.h"

#include <chrono>

#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Model/BCModelClasses.h"

std::optional<platform::Bytes> BCStorageArchiveLog(const BCLog& log) {
  auto bytes = platform::KeyedArchiver::archive(log);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

BCLogPtr BCStorageUnarchiveLog(const platform::Bytes& bytes, std::string* reason) {
  BCModelClasses::registerAll();
  auto log = platform::KeyedUnarchiver::unarchive<BCLog>(bytes);
  if (!log) {
    if (reason) *reason = log.errorMessage();
    return nullptr;
  }
  if (!*log && reason) *reason = "The log deserialized to NULL.";
  return *log;
}

std::int64_t BCStorageTimestampMilliseconds(const BCLog& log) {
  auto ts = log.timestamp();
  if (!ts) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(ts->time_since_epoch()).count();
}

bool BCStorageIsCommonSchemaLog(const BCLog& log) {
  return dynamic_cast<const BCCommonSchemaLog*>(&log) != nullptr;
}
