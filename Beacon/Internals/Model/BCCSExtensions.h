#pragma once
// The "ext" object of a common-schema log: up to nine extension records under their keys
// "metadata", "protocol", "user", "device", "os", "app", "net", "sdk" and "loc".

#include <memory>

#include "Beacon/Internals/Model/BCCSExtensionRecords.h"

class BCCSExtensions : public BCSerializableObject, public BCModel {
  BC_PROPERTY(std::shared_ptr<BCMetadataExtension>, metadataExt, setMetadataExt);
  BC_PROPERTY(std::shared_ptr<BCProtocolExtension>, protocolExt, setProtocolExt);
  BC_PROPERTY(std::shared_ptr<BCUserExtension>, userExt, setUserExt);
  BC_PROPERTY(std::shared_ptr<BCDeviceExtension>, deviceExt, setDeviceExt);
  BC_PROPERTY(std::shared_ptr<BCOSExtension>, osExt, setOsExt);
  BC_PROPERTY(std::shared_ptr<BCAppExtension>, appExt, setAppExt);
  BC_PROPERTY(std::shared_ptr<BCNetExtension>, netExt, setNetExt);
  BC_PROPERTY(std::shared_ptr<BCSDKExtension>, sdkExt, setSdkExt);
  BC_PROPERTY(std::shared_ptr<BCLocExtension>, locExt, setLocExt);

 public:
  // Always an object (possibly empty); records that write nothing leave their key out.
  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override;
  bool operator==(const BCCSExtensions& other) const;
  std::string className() const override { return "BCCSExtensions"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCCSExtensions> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

// The "data" object of a common-schema log: the event's own fields, "baseType" and "baseData"
// first when present. The dictionary is read and replaced atomically.
class BCCSData : public BCSerializableObject, public BCModel {
 public:
  BCCSData() = default;
  BCCSData(const BCCSData& other) : properties_(other.properties()) {}
  BCCSData& operator=(const BCCSData& other);

  std::optional<platform::ValueDictionary> properties() const;
  void setProperties(std::optional<platform::ValueDictionary> properties);

  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  bool operator==(const BCCSData& other) const;
  std::string className() const override { return "BCCSData"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCCSData> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

 private:
  mutable std::mutex mutex_;
  std::optional<platform::ValueDictionary> properties_;
};
