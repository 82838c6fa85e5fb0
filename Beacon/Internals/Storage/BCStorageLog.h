#pragma once
// What the log store and the uploaders need of the log records: archiving, the time stamp and
// the kind of log. Kept in one place so the storage code does not depend on record details.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCLog.h"

using BCLogPtr = std::shared_ptr<BCLog>;

// The keyed archive of a log; nullopt when it cannot be written.
std::optional<platform::Bytes> BCStorageArchiveLog(const BCLog& log);
// The log read back from its archive; nullptr with the reason when the bytes do not hold one.
BCLogPtr BCStorageUnarchiveLog(const platform::Bytes& bytes, std::string* reason);
// Milliseconds since 1970, truncated toward zero; 0 without a time stamp.
std::int64_t BCStorageTimestampMilliseconds(const BCLog& log);
// Common-schema logs keep one target token in columns of their own.
bool BCStorageIsCommonSchemaLog(const BCLog& log);
