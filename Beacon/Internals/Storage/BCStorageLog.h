#pragma once
// What the log store and the uploaders need of the log records: archiving, the time stamp and
// the transmission target tokens. Kept in one place so that the record classes can evolve
// without touching the storage code.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/data/archive.h"
#include "platform/data/value.h"

// The interface every telemetry log answers (the part the store relies on).
class BCLog : public platform::Archivable {
 public:
  virtual std::optional<platform::Date> timestamp() const = 0;
  virtual std::set<std::string> transmissionTargetTokens() const = 0;
  virtual void addTransmissionTargetToken(const std::string& token) = 0;
  // Common-schema logs keep one target token in columns of their own.
  virtual bool isCommonSchemaLog() const { return false; }
  virtual bool isValid() const = 0;
  // Common-schema logs: the ticket keys of their protocol extension.
  virtual std::vector<std::string> ticketKeys() const { return {}; }
  // The log's JSON object.
  virtual platform::Value serializeToDictionary() const = 0;
};
using BCLogPtr = std::shared_ptr<BCLog>;

// The keyed archive of a log; nullopt when it cannot be written.
std::optional<platform::Bytes> BCStorageArchiveLog(const BCLog& log);
// The log read back from its archive; nullptr with the reason when the bytes do not hold one.
BCLogPtr BCStorageUnarchiveLog(const platform::Bytes& bytes, std::string* reason);
// Milliseconds since 1970, truncated toward zero; 0 without a time stamp.
std::int64_t BCStorageTimestampMilliseconds(const BCLog& log);
