#include "Beacon/Internals/Model/BCCSExtensions.h"

#include "Beacon/Internals/Model/BCModelHelpers.h"
#include "platform/data/json.h"

BCJSONObject BCCSExtensions::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutRecord(json, "metadata", metadataExt_.get());
  BCPutRecord(json, "protocol", protocolExt_.get());
  BCPutRecord(json, "user", userExt_.get());
  BCPutRecord(json, "device", deviceExt_.get());
  BCPutRecord(json, "os", osExt_.get());
  BCPutRecord(json, "app", appExt_.get());
  BCPutRecord(json, "net", netExt_.get());
  BCPutRecord(json, "sdk", sdkExt_.get());
  BCPutRecord(json, "loc", locExt_.get());
  return json;
}

bool BCCSExtensions::isValid() const {
  auto valid = [](const auto& record) { return !record || record->isValid(); };
  return valid(metadataExt_) && valid(protocolExt_) && valid(userExt_) && valid(deviceExt_) && valid(osExt_) &&
         valid(appExt_) && valid(netExt_) && valid(sdkExt_) && valid(locExt_);
}

bool BCCSExtensions::operator==(const BCCSExtensions& other) const {
  return BCSameRecord(protocolExt_, other.protocolExt_) && BCSameRecord(metadataExt_, other.metadataExt_) &&
         BCSameRecord(userExt_, other.userExt_) && BCSameRecord(deviceExt_, other.deviceExt_) &&
         BCSameRecord(osExt_, other.osExt_) && BCSameRecord(appExt_, other.appExt_) &&
         BCSameRecord(netExt_, other.netExt_) && BCSameRecord(sdkExt_, other.sdkExt_) &&
         BCSameRecord(locExt_, other.locExt_);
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
    if (const auto* dictionary = stored->asDictionary())
      properties = *dictionary;
    else
      in.fail("field \"properties\" is not a dictionary");
  }
  setProperties(std::move(properties));
}
