#include "Beacon/BCStartServiceLog.h"

#include <mutex>

#include "Beacon/Internals/Model/BCModelClasses.h"
#include "platform/data/json.h"

namespace {
constexpr const char* kServices = "services";
}

BCJSONObject BCStartServiceLog::serializeToDictionary() const {
  BCJSONObject json = BCAbstractLog::serializeToDictionary();
  if (services_) json[kServices] = *services_;
  return json;
}

bool BCStartServiceLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCStartServiceLog*>(&other);
  return log != nullptr && BCAbstractLog::isEqual(other) && services_ == log->services_;
}

void BCStartServiceLog::encode(platform::KeyedArchiver& out) const {
  BCAbstractLog::encode(out);
  if (!services_) return;
  platform::ValueArray names;
  for (const auto& name : *services_) names.emplace_back(name);
  out.encode(kServices, platform::Value(std::move(names)));
}

void BCStartServiceLog::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  services_.reset();
  auto value = in.decodeValue(kServices);
  if (!value || !value->asArray()) return;
  std::vector<std::string> names;
  for (const auto& name : *value->asArray())
    if (const auto* text = name.asString()) names.push_back(*text);
  services_ = std::move(names);
}

void BCStartServiceLog::registerClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    BCModelClasses::registerAll();
    platform::ArchiveRegistry::shared().registerClass<BCStartServiceLog>("BCStartServiceLog");
  });
}
