/*
 * Gives each extension record of a common-schema log one field table. Every record routes its JSON
 * writing, equality, encoding and decoding through that table, so a key name or special rule set
 * there applies to all four. Records with named members share a helper that turns an empty result
 * into nothing, while the metadata record spreads its dictionary entries into the object itself. A
 * few fields override single steps: ticket keys are read strictly, and the sdk record hides a zero
 * sequence and upper-cases its install id.
 */
#include "Beacon/Internals/Model/BCCSExtensionRecords.h"

#include <algorithm>
#include <cctype>

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

namespace {

// Named-member records write nothing when no field is set.
template <typename Record>
BCJSONObject extensionMembersJSON(const Record& record) {
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(Record::fields(), record, json);
  // An object with no members becomes the default-constructed value, which lets the record's key
  // drop out of "ext". An sdk record whose only set field is a zero seq also counts as empty here.
  return json.empty() ? BCJSONObject() : json;
}

std::string upper(std::string text) {
  // Casting through unsigned char keeps std::toupper defined for bytes above 127. Letters change
  // per the current C locale while digits and hyphens pass through, so "ab-1f" becomes "AB-1F".
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::optional<std::string> upperUuid(const std::optional<std::string>& uuid) {
  // An absent id stays absent, so two records without one compare equal and no JSON member is
  // written for it.
  if (!uuid) return std::nullopt;
  return upper(*uuid);
}

// The entries of a dictionary record are the record's JSON object itself.
void writeDictionaryEntries(const std::optional<platform::ValueDictionary>& entries, BCJSONObject& json) {
  if (!entries) return;
  // Each entry lands at the top level of json rather than under the field's name, replacing any
  // member with the same key. An empty dictionary adds no members.
  for (const auto& [key, value] : *entries) json[key] = platform::toOrderedJson(value);
}

}  // namespace

// ---- metadata ----

BCMetadataExtension& BCMetadataExtension::operator=(const BCMetadataExtension& other) {
  // Copies through the accessors, so other's lock guards the read and this one's lock guards the
  // write. The two locks are taken one after the other, never together, and self-assignment is
  // skipped.
  if (this != &other) setMetadata(other.metadata());
  return *this;
}

std::optional<platform::ValueDictionary> BCMetadataExtension::metadata() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the caller's snapshot is unaffected by later
  // setMetadata calls.
  return metadata_;
}

void BCMetadataExtension::setMetadata(std::optional<platform::ValueDictionary> metadata) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Moved in under the lock, so readers see either the old dictionary or the new one whole.
  metadata_ = std::move(metadata);
}

BCFields<BCMetadataExtension> BCMetadataExtension::fields() {
  // The field reaches its value through metadata() and setMetadata(), so encode, decode and
  // equality all take the lock. The JSON writer ignores the key name and spreads the entries
  // instead.
  static constexpr BCField<BCMetadataExtension> kFields[] = {
      BCWrittenToJSONBy(BCFieldThrough<&BCMetadataExtension::metadata, &BCMetadataExtension::setMetadata>("metadata"),
                        [](const BCMetadataExtension& record, const char*, BCJSONObject& json) {
                          writeDictionaryEntries(record.metadata(), json);
                        }),
  };
  return kFields;
}

BCJSONObject BCMetadataExtension::serializeToDictionary() const {
  // No dictionary writes nothing; an empty one an empty object.
  if (!metadata()) return BCJSONObject();
  // Built here rather than through extensionMembersJSON, which would turn an empty dictionary's
  // empty object into nothing.
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

bool BCMetadataExtension::operator==(const BCMetadataExtension& other) const {
  return BCFieldsEqual(fields(), *this, other);
}

void BCMetadataExtension::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCMetadataExtension::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- protocol ----

BCFields<BCProtocolExtension> BCProtocolExtension::fields() {
  static constexpr BCField<BCProtocolExtension> kFields[] = {
      // Stricter than a plain list of texts: an entry that is not text fails the read.
      BCDecodedBy(BCFieldOf<&BCProtocolExtension::ticketKeys_>("ticketKeys"),
                  [](BCProtocolExtension& record, const char* key, platform::KeyedUnarchiver& in) {
                    // Cleared first, so a key missing from the archive leaves the list unset
                    // rather than keeping an earlier value.
                    record.ticketKeys_.reset();
                    auto stored = in.decodeValue(key);
                    // No stored value is not an error; the list just stays unset.
                    if (!stored) return;
                    const auto* array = stored->asArray();
                    std::vector<std::string> keys;
                    // A non-array is walked as an empty list, so control reaches the not-an-array
                    // failure below.
                    for (const auto& entry : array ? *array : platform::ValueArray{}) {
                      if (!entry.isString()) {
                        in.fail("field \"ticketKeys\" holds something other than text");
                        // Stops at the first non-text entry and keeps the texts before it: ["a",
                        // 3, "b"] yields ["a"] and a failed read.
                        break;
                      }
                      keys.push_back(*entry.asString());
                    }
                    if (array == nullptr) in.fail("field \"ticketKeys\" is not an array");
                    // The list is set whenever a value was stored, even one that failed the read;
                    // a non-array leaves an empty list.
                    record.ticketKeys_ = std::move(keys);
                  }),
      BCFieldOf<&BCProtocolExtension::devMake_>("devMake"),
      BCFieldOf<&BCProtocolExtension::devModel_>("devModel"),
  };
  return kFields;
}

// Writes nothing when ticketKeys, devMake and devModel are all unset.
BCJSONObject BCProtocolExtension::serializeToDictionary() const { return extensionMembersJSON(*this); }

bool BCProtocolExtension::operator==(const BCProtocolExtension& other) const {
  return BCFieldsEqual(fields(), *this, other);
}

void BCProtocolExtension::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCProtocolExtension::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- user ----

BCFields<BCUserExtension> BCUserExtension::fields() {
  static constexpr BCField<BCUserExtension> kFields[] = {
      BCFieldOf<&BCUserExtension::localId_>("localId"),
      BCFieldOf<&BCUserExtension::locale_>("locale"),
  };
  return kFields;
}

BCJSONObject BCUserExtension::serializeToDictionary() const { return extensionMembersJSON(*this); }

bool BCUserExtension::operator==(const BCUserExtension& other) const { return BCFieldsEqual(fields(), *this, other); }

void BCUserExtension::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCUserExtension::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- device ----

BCFields<BCDeviceExtension> BCDeviceExtension::fields() {
  static constexpr BCField<BCDeviceExtension> kFields[] = {
      BCFieldOf<&BCDeviceExtension::localId_>("localId"),
  };
  return kFields;
}

BCJSONObject BCDeviceExtension::serializeToDictionary() const { return extensionMembersJSON(*this); }

bool BCDeviceExtension::operator==(const BCDeviceExtension& other) const {
  return BCFieldsEqual(fields(), *this, other);
}

void BCDeviceExtension::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCDeviceExtension::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- os ----

BCFields<BCOSExtension> BCOSExtension::fields() {
  static constexpr BCField<BCOSExtension> kFields[] = {
      BCFieldOf<&BCOSExtension::name_>("name"),
      BCFieldOf<&BCOSExtension::ver_>("ver"),
  };
  return kFields;
}

BCJSONObject BCOSExtension::serializeToDictionary() const { return extensionMembersJSON(*this); }

bool BCOSExtension::operator==(const BCOSExtension& other) const { return BCFieldsEqual(fields(), *this, other); }

void BCOSExtension::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCOSExtension::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- app ----

BCFields<BCAppExtension> BCAppExtension::fields() {
  // appId_ goes out under the key "id"; the other four fields keep their accessor names.
  static constexpr BCField<BCAppExtension> kFields[] = {
      BCFieldOf<&BCAppExtension::appId_>("id"),      BCFieldOf<&BCAppExtension::ver_>("ver"),
      BCFieldOf<&BCAppExtension::name_>("name"),     BCFieldOf<&BCAppExtension::locale_>("locale"),
      BCFieldOf<&BCAppExtension::userId_>("userId"),
  };
  return kFields;
}

BCJSONObject BCAppExtension::serializeToDictionary() const { return extensionMembersJSON(*this); }

bool BCAppExtension::operator==(const BCAppExtension& other) const { return BCFieldsEqual(fields(), *this, other); }

void BCAppExtension::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCAppExtension::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- net ----

BCFields<BCNetExtension> BCNetExtension::fields() {
  static constexpr BCField<BCNetExtension> kFields[] = {
      BCFieldOf<&BCNetExtension::provider_>("provider"),
  };
  return kFields;
}

BCJSONObject BCNetExtension::serializeToDictionary() const { return extensionMembersJSON(*this); }

bool BCNetExtension::operator==(const BCNetExtension& other) const { return BCFieldsEqual(fields(), *this, other); }

void BCNetExtension::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCNetExtension::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- sdk ----

BCFields<BCSDKExtension> BCSDKExtension::fields() {
  static constexpr BCField<BCSDKExtension> kFields[] = {
      BCFieldOf<&BCSDKExtension::libVer_>("libVer"),
      BCFieldOf<&BCSDKExtension::epoch_>("epoch"),
      // Always stored; sent only when not 0.
      BCWrittenToJSONBy(BCFieldOf<&BCSDKExtension::seq_>("seq"),
                        [](const BCSDKExtension& record, const char* key, BCJSONObject& json) {
                          // A seq of 5 is written as "seq": 5. A seq of 0 adds no member, while
                          // encode still stores it.
                          if (record.seq_ != 0) json[key] = record.seq_;
                        }),
      // Sent and stored upper-case, compared by UUID value; read back as stored.
      BCComparedBy(BCEncodedBy(BCWrittenToJSONBy(BCFieldOf<&BCSDKExtension::installId_>("installId"),
                                                 [](const BCSDKExtension& record, const char* key, BCJSONObject& json) {
                                                   // An id of "ab12" goes out as "AB12"; an unset id
                                                   // adds no member.
                                                   if (auto id = upperUuid(record.installId_)) json[key] = *id;
                                                 }),
                               [](const BCSDKExtension& record, const char* key, platform::KeyedArchiver& out) {
                                 // The archive gets the upper-case form too, so a stored
                                 // lower-case id comes back upper-case after one round trip.
                                 out.encode(key, upperUuid(record.installId_));
                               }),
                   [](const BCSDKExtension& a, const BCSDKExtension& b) {
                     // Letter case is ignored: "ab12" and "AB12" are equal, two unset ids are
                     // equal, and an unset id never equals a set one.
                     return upperUuid(a.installId_) == upperUuid(b.installId_);
                   }),
  };
  return kFields;
}

BCJSONObject BCSDKExtension::serializeToDictionary() const { return extensionMembersJSON(*this); }

bool BCSDKExtension::operator==(const BCSDKExtension& other) const { return BCFieldsEqual(fields(), *this, other); }

void BCSDKExtension::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCSDKExtension::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }

// ---- loc ----

BCFields<BCLocExtension> BCLocExtension::fields() {
  static constexpr BCField<BCLocExtension> kFields[] = {
      BCFieldOf<&BCLocExtension::tz_>("tz"),
  };
  // With its only field unset, this record writes nothing and its key leaves "ext"; the device and
  // net records behave the same way.
  return kFields;
}

BCJSONObject BCLocExtension::serializeToDictionary() const { return extensionMembersJSON(*this); }

bool BCLocExtension::operator==(const BCLocExtension& other) const { return BCFieldsEqual(fields(), *this, other); }

void BCLocExtension::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCLocExtension::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }
