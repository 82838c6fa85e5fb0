#pragma once
// What the log store and the uploaders need of the log records: archiving, the time stamp and
// the kind of log. Kept in one place so the storage code does not depend on record details.

#include <cstdint>
#include <memory>

#include "Beacon/Internals/Model/BCLog.h"
#include "platform/data/result.h"

using BCLogPtr = std::shared_ptr<BCLog>;

// The keyed archive of a log, or why it cannot be written.
platform::Result<platform::Bytes> BCStorageArchiveLog(const BCLog& log);
// The log read back from its archive, never null; an error when the bytes do not hold one.
platform::Result<BCLogPtr> BCStorageUnarchiveLog(const platform::Bytes& bytes);
// Milliseconds since 1970, truncated toward zero; 0 without a time stamp.
std::int64_t BCStorageTimestampMilliseconds(const BCLog& log);
// Common-schema logs keep one target token in columns of their own.
bool BCStorageIsCommonSchemaLog(const BCLog& log);
