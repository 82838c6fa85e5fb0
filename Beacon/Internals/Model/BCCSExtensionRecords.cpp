#include "Beacon/Internals/Model/BCCSExtensionRecords.h"

#include <algorithm>
#include <cctype>

#include "Beacon/Internals/Model/BCModelHelpers.h"
#include "platform/data/json.h"

namespace {

// Named-member records write nothing when no field is set.
BCJSONObject orNothing(BCJSONObject json) { return json.empty() ? BCJSONObject() : json; }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::optional<std::string> upperUuid(const std::optional<std::string>& uuid) {
  if (!uuid) return std::nullopt;
  return upper(*uuid);
}

// A dictionary field archived under one key (the record's single value).
std::optional<platform::ValueDictionary> decodeDictionary(platform::KeyedUnarchiver& in, const char* key) {
  auto stored = in.decodeValue(key);
  if (!stored) return std::nullopt;
  if (const auto* dictionary = stored->asDictionary()) return *dictionary;
  in.fail(std::string("field \"") + key + "\" is not a dictionary");
  return std::nullopt;
}

}  // namespace

// ---- metadata ----

BCMetadataExtension& BCMetadataExtension::operator=(const BCMetadataExtension& other) {
  if (this != &other) setMetadata(other.metadata());
  return *this;
}

std::optional<platform::ValueDictionary> BCMetadataExtension::metadata() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return metadata_;
}

void BCMetadataExtension::setMetadata(std::optional<platform::ValueDictionary> metadata) {
  std::lock_guard<std::mutex> lock(mutex_);
  metadata_ = std::move(metadata);
}

BCJSONObject BCMetadataExtension::serializeToDictionary() const {
  auto metadata = this->metadata();
  if (!metadata) return BCJSONObject();
  BCJSONObject json = BCJSONObject::object();
  for (const auto& [key, value] : *metadata) json[key] = platform::toOrderedJson(value);
  return json;
}

void BCMetadataExtension::encode(platform::KeyedArchiver& out) const {
  if (auto metadata = this->metadata()) out.encode("metadata", platform::Value(*metadata));
}

void BCMetadataExtension::decode(platform::KeyedUnarchiver& in) { setMetadata(decodeDictionary(in, "metadata")); }

// ---- protocol ----

BCJSONObject BCProtocolExtension::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  if (ticketKeys_) json["ticketKeys"] = *ticketKeys_;
  BCPutIfSet(json, "devMake", devMake_);
  BCPutIfSet(json, "devModel", devModel_);
  return orNothing(std::move(json));
}

bool BCProtocolExtension::operator==(const BCProtocolExtension& other) const {
  return ticketKeys_ == other.ticketKeys_ && devMake_ == other.devMake_ && devModel_ == other.devModel_;
}

void BCProtocolExtension::encode(platform::KeyedArchiver& out) const {
  if (ticketKeys_) {
    platform::ValueArray keys(ticketKeys_->begin(), ticketKeys_->end());
    out.encode("ticketKeys", platform::Value(std::move(keys)));
  }
  out.encode("devMake", devMake_);
  out.encode("devModel", devModel_);
}

void BCProtocolExtension::decode(platform::KeyedUnarchiver& in) {
  ticketKeys_.reset();
  if (auto stored = in.decodeValue("ticketKeys")) {
    const auto* array = stored->asArray();
    std::vector<std::string> keys;
    for (const auto& key : array ? *array : platform::ValueArray{}) {
      if (!key.isString()) {
        in.fail("field \"ticketKeys\" holds something other than text");
        break;
      }
      keys.push_back(*key.asString());
    }
    if (array == nullptr) in.fail("field \"ticketKeys\" is not an array");
    ticketKeys_ = std::move(keys);
  }
  devMake_ = in.decodeString("devMake");
  devModel_ = in.decodeString("devModel");
}

// ---- user ----

BCJSONObject BCUserExtension::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfSet(json, "localId", localId_);
  BCPutIfSet(json, "locale", locale_);
  return orNothing(std::move(json));
}

bool BCUserExtension::operator==(const BCUserExtension& other) const {
  return localId_ == other.localId_ && locale_ == other.locale_;
}

void BCUserExtension::encode(platform::KeyedArchiver& out) const {
  out.encode("localId", localId_);
  out.encode("locale", locale_);
}

void BCUserExtension::decode(platform::KeyedUnarchiver& in) {
  localId_ = in.decodeString("localId");
  locale_ = in.decodeString("locale");
}

// ---- device ----

BCJSONObject BCDeviceExtension::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfSet(json, "localId", localId_);
  return orNothing(std::move(json));
}

bool BCDeviceExtension::operator==(const BCDeviceExtension& other) const { return localId_ == other.localId_; }

void BCDeviceExtension::encode(platform::KeyedArchiver& out) const { out.encode("localId", localId_); }

void BCDeviceExtension::decode(platform::KeyedUnarchiver& in) { localId_ = in.decodeString("localId"); }

// ---- os ----

BCJSONObject BCOSExtension::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfSet(json, "name", name_);
  BCPutIfSet(json, "ver", ver_);
  return orNothing(std::move(json));
}

bool BCOSExtension::operator==(const BCOSExtension& other) const { return name_ == other.name_ && ver_ == other.ver_; }

void BCOSExtension::encode(platform::KeyedArchiver& out) const {
  out.encode("name", name_);
  out.encode("ver", ver_);
}

void BCOSExtension::decode(platform::KeyedUnarchiver& in) {
  name_ = in.decodeString("name");
  ver_ = in.decodeString("ver");
}

// ---- app ----

BCJSONObject BCAppExtension::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfSet(json, "id", appId_);
  BCPutIfSet(json, "ver", ver_);
  BCPutIfSet(json, "name", name_);
  BCPutIfSet(json, "locale", locale_);
  BCPutIfSet(json, "userId", userId_);
  return orNothing(std::move(json));
}

bool BCAppExtension::operator==(const BCAppExtension& other) const {
  return appId_ == other.appId_ && ver_ == other.ver_ && name_ == other.name_ && locale_ == other.locale_ &&
         userId_ == other.userId_;
}

void BCAppExtension::encode(platform::KeyedArchiver& out) const {
  out.encode("id", appId_);
  out.encode("ver", ver_);
  out.encode("name", name_);
  out.encode("locale", locale_);
  out.encode("userId", userId_);
}

void BCAppExtension::decode(platform::KeyedUnarchiver& in) {
  appId_ = in.decodeString("id");
  ver_ = in.decodeString("ver");
  name_ = in.decodeString("name");
  locale_ = in.decodeString("locale");
  userId_ = in.decodeString("userId");
}

// ---- net ----

BCJSONObject BCNetExtension::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfSet(json, "provider", provider_);
  return orNothing(std::move(json));
}

bool BCNetExtension::operator==(const BCNetExtension& other) const { return provider_ == other.provider_; }

void BCNetExtension::encode(platform::KeyedArchiver& out) const { out.encode("provider", provider_); }

void BCNetExtension::decode(platform::KeyedUnarchiver& in) { provider_ = in.decodeString("provider"); }

// ---- sdk ----

BCJSONObject BCSDKExtension::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfSet(json, "libVer", libVer_);
  BCPutIfSet(json, "epoch", epoch_);
  if (seq_ != 0) json["seq"] = seq_;
  BCPutIfSet(json, "installId", upperUuid(installId_));
  return orNothing(std::move(json));
}

bool BCSDKExtension::operator==(const BCSDKExtension& other) const {
  return libVer_ == other.libVer_ && epoch_ == other.epoch_ && seq_ == other.seq_ &&
         upperUuid(installId_) == upperUuid(other.installId_);
}

void BCSDKExtension::encode(platform::KeyedArchiver& out) const {
  out.encode("libVer", libVer_);
  out.encode("epoch", epoch_);
  out.encode("seq", platform::Value(seq_));
  out.encode("installId", upperUuid(installId_));
}

void BCSDKExtension::decode(platform::KeyedUnarchiver& in) {
  libVer_ = in.decodeString("libVer");
  epoch_ = in.decodeString("epoch");
  seq_ = in.decodeInt64("seq").value_or(0);
  installId_ = in.decodeString("installId");
}

// ---- loc ----

BCJSONObject BCLocExtension::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfSet(json, "tz", tz_);
  return orNothing(std::move(json));
}

bool BCLocExtension::operator==(const BCLocExtension& other) const { return tz_ == other.tz_; }

void BCLocExtension::encode(platform::KeyedArchiver& out) const { out.encode("tz", tz_); }

void BCLocExtension::decode(platform::KeyedUnarchiver& in) { tz_ = in.decodeString("tz"); }
