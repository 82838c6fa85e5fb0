#pragma once
// A batch of logs posted as one JSON document: {"logs": [ ... ]}, the logs in batch order.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCAbstractLog.h"

class BCLogContainer {
 public:
  BCLogContainer() = default;
  BCLogContainer(std::optional<std::string> batchId, std::vector<std::shared_ptr<BCLog>> logs)
      : batchId_(std::move(batchId)), logs_(std::move(logs)) {}

  const std::optional<std::string>& batchId() const { return batchId_; }
  void setBatchId(std::optional<std::string> batchId) { batchId_ = std::move(batchId); }
  const std::vector<std::shared_ptr<BCLog>>& logs() const { return logs_; }
  void setLogs(std::vector<std::shared_ptr<BCLog>> logs) { logs_ = std::move(logs); }

  // The request body: compact JSON text. None when it cannot be written (logged at error level);
  // never an empty body.
  std::optional<std::string> serializeLog() const { return serializeLogWithPrettyPrinting(false); }
  std::optional<std::string> serializeLogWithPrettyPrinting(bool prettyPrint) const;

  // The JSON object itself ({"logs": [...]}); null logs are skipped.
  BCJSONObject serializeToDictionary() const;

  // False for no logs, for any invalid log, and when the container's JSON cannot be written.
  bool isValid() const;

 private:
  std::optional<std::string> batchId_;
  std::vector<std::shared_ptr<BCLog>> logs_;
};
