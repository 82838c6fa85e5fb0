#include "Beacon/Internals/Model/BCCSExtensions.h"

#include "platform/data/json.h"

namespace {

template <typename Record>
void put(BCJSONObject& json, const char* key, const std::shared_ptr<Record>& record) {
  if (!record) return;
  auto value = record->serializeToDictionary();
  if (!value.is_null()) json[key] = std::move(value);
}

template <typename Record>
bool same(const std::shared_ptr<Record>& a, const std::shared_ptr<Record>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

BCJSONObject BCCSExtensions::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  put(json, "metadata", metadataExt_);
  put(json, "protocol", protocolExt_);
  put(json, "user", userExt_);
  put(json, "device", deviceExt_);
  put(json, "os", osExt_);
  put(json, "app", appExt_);
  put(json, "net", netExt_);
  put(json, "sdk", sdkExt_);
  put(json, "loc", locExt_);
  return json;
}

bool BCCSExtensions::isValid() const {
  auto valid = [](const auto& record) { return !record || record->isValid(); };
  return valid(metadataExt_) && valid(protocolExt_) && valid(userExt_) && valid(deviceExt_) &&
         valid(osExt_) && valid(appExt_) && valid(netExt_) && valid(sdkExt_) && valid(locExt_);
}

bool BCCSExtensions::operator==(const BCCSExtensions& other) const {
  return same(protocolExt_, other.protocolExt_) && same(metadataExt_, other.metadataExt_) &&
         same(userExt_, other.userExt_) && same(deviceExt_, other.deviceExt_) &&
         same(osExt_, other.osExt_) && same(appExt_, other.appExt_) &&
         same(netExt_, other.netExt_) && same(sdkExt_, other.sdkExt_) &&
         same(locExt_, other.locExt_);
}

void BCCSExtensions::encode(platform::KeyedArchiver& out) const {
  out.encode("metadata", metadataExt_);
  out.encode("protocol", protocolExt_);
  out.encode("user", userExt_);
  out.encode("device", deviceExt_);
  out.encode("os", osExt_);
  out.encode("app", appExt_);
  out.encode("net", netExt_);
  out.encode("sdk", sdkExt_);
  out.encode("loc", locExt_);
}

void BCCSExtensions::decode(platform::KeyedUnarchiver& in) {
  metadataExt_ = in.decodeObject<BCMetadataExtension>("metadata");
  protocolExt_ = in.decodeObject<BCProtocolExtension>("protocol");
  userExt_ = in.decodeObject<BCUserExtension>("user");
  deviceExt_ = in.decodeObject<BCDeviceExtension>("device");
  osExt_ = in.decodeObject<BCOSExtension>("os");
  appExt_ = in.decodeObject<BCAppExtension>("app");
  netExt_ = in.decodeObject<BCNetExtension>("net");
  sdkExt_ = in.decodeObject<BCSDKExtension>("sdk");
  locExt_ = in.decodeObject<BCLocExtension>("loc");
}

// ---- data ----

BCCSData& BCCSData::operator=(const BCCSData& other) {
  if (this != &other) setProperties(other.properties());
  return *this;
}

std::optional<platform::ValueDictionary> BCCSData::properties() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return properties_;
}

void BCCSData::setProperties(std::optional<platform::ValueDictionary> properties) {
  std::lock_guard<std::mutex> lock(mutex_);
  properties_ = std::move(properties);
}

BCJSONObject BCCSData::serializeToDictionary() const {
  auto properties = this->properties();
  if (!properties) return BCJSONObject();
  BCJSONObject json = BCJSONObject::object();
  // "baseType" and "baseData" always lead the object.
  for (const char* leading : {"baseType", "baseData"})
    if (auto it = properties->find(leading); it != properties->end())
      json[leading] = platform::toOrderedJson(it->second);
  for (const auto& [key, value] : *properties)
    if (key != "baseType" && key != "baseData") json[key] = platform::toOrderedJson(value);
  return json;
}

void BCCSData::encode(platform::KeyedArchiver& out) const {
  if (auto properties = this->properties()) out.encode("properties", platform::Value(*properties));
}

void BCCSData::decode(platform::KeyedUnarchiver& in) {
  std::optional<platform::ValueDictionary> properties;
  if (auto stored = in.decodeValue("properties")) {
    if (const auto* dictionary = stored->asDictionary()) properties = *dictionary;
    else in.fail("field \"properties\" is not a dictionary");
  }
  setProperties(std::move(properties));
}
