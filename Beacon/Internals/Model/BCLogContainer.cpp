/*
 * Turns a batch of logs into the {"logs": [...]} JSON object and its text form. isValid builds on
 * both, so a container passes only when it has logs, every log is valid, and the whole object can
 * be written as text.
 */
#include "Beacon/Internals/Model/BCLogContainer.h"

#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/data/json.h"

BCJSONObject BCLogContainer::serializeToDictionary() const {
  BCJSONObject logs = BCJSONObject::array();
  for (const auto& log : logs_) {
    // Null pointers are dropped here, and logs whose JSON comes back null are dropped below, so
    // the array never holds a null entry.
    if (!log) continue;
    auto json = log->serializeToDictionary();
    if (!json.is_null()) logs.push_back(std::move(json));
  }
  BCJSONObject container = BCJSONObject::object();
  container["logs"] = std::move(logs);
  return container;
}

std::optional<std::string> BCLogContainer::serializeLogWithPrettyPrinting(bool prettyPrint) const {
  auto text = BCWriteJSONText(serializeToDictionary(), prettyPrint);
  if (!text) BCLogError(kBCLogTag, "Couldn't serialize log container to json: " + text.errorMessage());
  return std::move(text).asOptional();
}

bool BCLogContainer::isValid() const {
  if (logs_.empty()) return false;
  for (const auto& log : logs_)
    if (!log || !log->isValid()) return false;
  // A container that cannot become a request body is not a valid container.
  return BCWriteJSONText(serializeToDictionary(), false).ok();
}
