#pragma once
// The extension records of a common-schema log, each describing one aspect of an event's
// context. Records with named members write nothing (a null JSON value) when no field is set, so
// their key disappears from "ext". Every record is valid.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCProperty.h"
#include "Beacon/Internals/Model/BCRecordFields.h"
#include "Beacon/Internals/Model/BCSerializableObject.h"
#include "platform/data/value.h"

// The metadata of typed data fields: the dictionary's own entries form the "metadata" object.
// The dictionary is read and replaced atomically.
class BCMetadataExtension : public BCSerializableObject, public BCModel {
 public:
  BCMetadataExtension() = default;
  BCMetadataExtension(const BCMetadataExtension& other) : metadata_(other.metadata()) {}
  BCMetadataExtension& operator=(const BCMetadataExtension& other);

  std::optional<platform::ValueDictionary> metadata() const;
  void setMetadata(std::optional<platform::ValueDictionary> metadata);

  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  bool operator==(const BCMetadataExtension& other) const;
  std::string className() const override { return "BCMetadataExtension"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCMetadataExtension> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

 private:
  mutable std::mutex mutex_;
  std::optional<platform::ValueDictionary> metadata_;
};

class BCProtocolExtension : public BCSerializableObject, public BCModel {
  BC_PROPERTY(std::optional<std::vector<std::string>>, ticketKeys, setTicketKeys);
  BC_PROPERTY(std::optional<std::string>, devMake, setDevMake);
  BC_PROPERTY(std::optional<std::string>, devModel, setDevModel);

 public:
  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  bool operator==(const BCProtocolExtension& other) const;
  std::string className() const override { return "BCProtocolExtension"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCProtocolExtension> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCUserExtension : public BCSerializableObject, public BCModel {
  BC_PROPERTY(std::optional<std::string>, localId, setLocalId);
  BC_PROPERTY(std::optional<std::string>, locale, setLocale);

 public:
  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  bool operator==(const BCUserExtension& other) const;
  std::string className() const override { return "BCUserExtension"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCUserExtension> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCDeviceExtension : public BCSerializableObject, public BCModel {
  BC_PROPERTY(std::optional<std::string>, localId, setLocalId);

 public:
  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  bool operator==(const BCDeviceExtension& other) const;
  std::string className() const override { return "BCDeviceExtension"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCDeviceExtension> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCOSExtension : public BCSerializableObject, public BCModel {
  BC_PROPERTY(std::optional<std::string>, name, setName);
  BC_PROPERTY(std::optional<std::string>, ver, setVer);

 public:
  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  bool operator==(const BCOSExtension& other) const;
  std::string className() const override { return "BCOSExtension"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCOSExtension> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCAppExtension : public BCSerializableObject, public BCModel {
  BC_PROPERTY(std::optional<std::string>, appId, setAppId);  // written as "id"
  BC_PROPERTY(std::optional<std::string>, ver, setVer);
  BC_PROPERTY(std::optional<std::string>, name, setName);
  BC_PROPERTY(std::optional<std::string>, locale, setLocale);
  BC_PROPERTY(std::optional<std::string>, userId, setUserId);

 public:
  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  bool operator==(const BCAppExtension& other) const;
  std::string className() const override { return "BCAppExtension"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCAppExtension> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCNetExtension : public BCSerializableObject, public BCModel {
  BC_PROPERTY(std::optional<std::string>, provider, setProvider);

 public:
  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  bool operator==(const BCNetExtension& other) const;
  std::string className() const override { return "BCNetExtension"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCNetExtension> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCSDKExtension : public BCSerializableObject, public BCModel {
  BC_PROPERTY(std::optional<std::string>, libVer, setLibVer);
  BC_PROPERTY(std::optional<std::string>, epoch, setEpoch);
  BC_PROPERTY(std::int64_t, seq, setSeq);  // written only when not 0
  // The installation's UUID; written as upper-case 8-4-4-4-12 text, compared by UUID value.
  BC_PROPERTY(std::optional<std::string>, installId, setInstallId);

 public:
  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  bool operator==(const BCSDKExtension& other) const;
  std::string className() const override { return "BCSDKExtension"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCSDKExtension> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCLocExtension : public BCSerializableObject, public BCModel {
  BC_PROPERTY(std::optional<std::string>, tz, setTz);

 public:
  BCJSONObject serializeToDictionary() const override;
  bool isValid() const override { return true; }
  bool operator==(const BCLocExtension& other) const;
  std::string className() const override { return "BCLocExtension"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCLocExtension> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};
