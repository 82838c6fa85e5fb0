/*
 * Assembles the "ext" and "data" parts of a common-schema log. The extensions container holds up
 * to nine shared records and runs JSON writing, equality and archiving through one field table
 * keyed by the JSON names. The data record keeps its dictionary behind a mutex and spreads the
 * entries into its own object.
 */
#include "Beacon/Internals/Model/BCCSExtensions.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

BCFields<BCCSExtensions> BCCSExtensions::fields() {
  static constexpr BCField<BCCSExtensions> kFields[] = {
      BCFieldOf<&BCCSExtensions::metadataExt_>("metadata"),
      BCFieldOf<&BCCSExtensions::protocolExt_>("protocol"),
      BCFieldOf<&BCCSExtensions::userExt_>("user"),
      BCFieldOf<&BCCSExtensions::deviceExt_>("device"),
      BCFieldOf<&BCCSExtensions::osExt_>("os"),
      BCFieldOf<&BCCSExtensions::appExt_>("app"),
      BCFieldOf<&BCCSExtensions::netExt_>("net"),
      BCFieldOf<&BCCSExtensions::sdkExt_>("sdk"),
      BCFieldOf<&BCCSExtensions::locExt_>("loc"),
  };
  return kFields;
}

BCJSONObject BCCSExtensions::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

bool BCCSExtensions::isValid() const {
  // A missing record counts as valid, and the && chain stops at the first invalid record.
  auto valid = [](const auto& record) { return !record || record->isValid(); };
  return valid(metadataExt_) && valid(protocolExt_) && valid(userExt_) && valid(deviceExt_) && valid(osExt_) &&
         valid(appExt_) && valid(netExt_) && valid(sdkExt_) && valid(locExt_);
}

bool BCCSExtensions::operator==(const BCCSExtensions& other) const { return BCFieldsEqual(fields(), *this, other); }

void BCCSExtensions::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCCSExtensions::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- data ----

BCCSData& BCCSData::operator=(const BCCSData& other) {
  // Copies through the accessors, so each lock is held only for its own read or write, never both
  // together.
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

BCFields<BCCSData> BCCSData::fields() {
  static constexpr BCField<BCCSData> kFields[] = {
      // The entries are the data object itself, "baseType" and "baseData" leading it.
      BCWrittenToJSONBy(BCFieldThrough<&BCCSData::properties, &BCCSData::setProperties>("properties"),
                        [](const BCCSData& record, const char*, BCJSONObject& json) {
                          // One snapshot serves both passes, so a concurrent setProperties cannot
                          // make them see different dictionaries.
                          auto properties = record.properties();
                          if (!properties) return;
                          // For example, {"a":1,"baseData":{},"baseType":"E"} is written as
                          // baseType, baseData, then a.
                          for (const char* leading : {"baseType", "baseData"})
                            if (auto it = properties->find(leading); it != properties->end())
                              json[leading] = platform::toOrderedJson(it->second);
                          // Skipping the two leading keys keeps them from being written a second
                          // time at a later position.
                          for (const auto& [key, value] : *properties)
                            if (key != "baseType" && key != "baseData") json[key] = platform::toOrderedJson(value);
                        }),
  };
  return kFields;
}

BCJSONObject BCCSData::serializeToDictionary() const {
  // No dictionary writes nothing, while an empty one gives an empty object, because the object is
  // returned even without members.
  if (!properties()) return BCJSONObject();
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

bool BCCSData::operator==(const BCCSData& other) const { return BCFieldsEqual(fields(), *this, other); }

void BCCSData::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCCSData::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }
