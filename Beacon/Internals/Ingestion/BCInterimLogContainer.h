#pragma once
// A batch of logs with its batch id; its JSON text is the request body of the service ingestion.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "platform/data/json.h"

class BCLogContainer {
 public:
  BCLogContainer(std::string batchId, std::vector<BCLogPtr> logs)
      : batchId_(std::move(batchId)), logs_(std::move(logs)) {}
  const std::string& batchId() const { return batchId_; }
  const std::vector<BCLogPtr>& logs() const { return logs_; }
  bool isValid() const {
    if (logs_.empty()) return false;
    for (const auto& log : logs_)
      if (!log || !log->isValid()) return false;
    return true;
  }
  // {"logs":[...]} as compact JSON.
  std::optional<std::string> serializeLog() const {
    platform::Value root = platform::Value::dictionary();
    platform::Value array = platform::Value::array();
    for (const auto& log : logs_) array.push_back(log->serializeToDictionary());
    root["logs"] = std::move(array);
    auto text = platform::writeJson(root);
    if (!text) return std::nullopt;
    return *text;
  }

 private:
  std::string batchId_;
  std::vector<BCLogPtr> logs_;
};
using BCLogContainerPtr = std::shared_ptr<BCLogContainer>;
