#pragma once
// BCEventLog: a tracked event (type "event"): its name, an event id, string properties and typed
// properties. Its JSON adds "id" and the "typedProperties" array. For every transmission target
// token it carries it converts into one common-schema log whose data and metadata come from the
// typed properties (dotted keys become nested objects).

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "BeaconAnalytics/Model/BCEventProperties.h"
#include "BeaconAnalytics/Model/BCLogWithNameAndProperties.h"

class BCCommonSchemaLog;

class BCEventLog : public BCLogWithNameAndProperties {
 public:
  static constexpr const char* kType = "event";
  // Dotted keys deeper than this many segments are not sent to a common-schema tenant.
  static constexpr std::size_t kMaxKeyDepth = 16;

  BCEventLog() { setType(kType); }

  const std::optional<std::string>& eventId() const { return eventId_; }
  void setEventId(std::optional<std::string> eventId) { eventId_ = std::move(eventId); }
  const std::shared_ptr<BCEventProperties>& typedProperties() const { return typedProperties_; }
  void setTypedProperties(std::shared_ptr<BCEventProperties> properties) { typedProperties_ = std::move(properties); }
  // Typed-property type word to common-schema type id: "long" 4, "double" 6, "dateTime" 9.
  static const std::map<std::string, int>& metadataTypeIdMapping();

  BCJSONObject serializeToDictionary() const override;
  // The validity of a named log and an event id.
  bool isValid() const override;
  // Typed properties take no part.
  bool isEqual(const BCLog& other) const override;

  std::string className() const override { return "BCEventLog"; }
  bool hasOwnId() const override { return true; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCEventLog> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

  // The base conversion, then the name, data and metadata from the typed properties, and the tag.
  // Reconciles "baseType"/"baseData" in the event's own property set.
  std::shared_ptr<BCCommonSchemaLog> toCommonSchemaLogForTargetToken(const std::string& token,
                                                                     std::uint64_t flags) const override;

 private:
  void setPropertiesAndMetadataForCSLog(BCCommonSchemaLog& log) const;

  std::optional<std::string> eventId_;
  std::shared_ptr<BCEventProperties> typedProperties_;
};
