/*
 * Wraps the platform keyed archiver for logs, and reads the two facts the storage code needs of a
 * log: its time stamp in milliseconds and whether it is a common-schema log.
 */
#include "Beacon/Internals/Storage/BCStorageLog.h"

#include <chrono>

#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Model/BCModelClasses.h"

platform::Result<platform::Bytes> BCStorageArchiveLog(const BCLog& log) {
  return platform::KeyedArchiver::archive(log);
}

platform::Result<BCLogPtr> BCStorageUnarchiveLog(const platform::Bytes& bytes) {
  BCModelClasses::registerAll();
  auto log = platform::KeyedUnarchiver::unarchive<BCLog>(bytes);
  if (!log) return std::move(log).error();
  // An unarchive that succeeds but yields null becomes a data error, so callers never receive a
  // null log.
  if (!*log) return platform::dataError("The log deserialized to NULL.");
  return std::move(log).value();
}

std::int64_t BCStorageTimestampMilliseconds(const BCLog& log) {
  auto ts = log.timestamp();
  if (!ts) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(ts->time_since_epoch()).count();
}

bool BCStorageIsCommonSchemaLog(const BCLog& log) { return dynamic_cast<const BCCommonSchemaLog*>(&log) != nullptr; }
