/*
 * Gives the start-service log its JSON form, equality and archiving. Each of these runs the base
 * log's step first and then applies the one-entry field table to the "services" list.
 */
#include "Beacon/BCStartServiceLog.h"

#include <mutex>

#include "Beacon/Internals/Model/BCModelClasses.h"
#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

BCFields<BCStartServiceLog> BCStartServiceLog::fields() {
  // A static constexpr table built once; adding a field here extends JSON, equality and archiving
  // together.
  static constexpr BCField<BCStartServiceLog> kFields[] = {
      BCFieldOf<&BCStartServiceLog::services_>("services"),
  };
  return kFields;
}

BCJSONObject BCStartServiceLog::serializeToDictionary() const {
  BCJSONObject json = BCAbstractLog::serializeToDictionary();
  BCWriteFields(fields(), *this, json);
  return json;
}

bool BCStartServiceLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCStartServiceLog*>(&other);
  // The dynamic_cast makes a log of any other class unequal even when the base fields match.
  return log != nullptr && BCAbstractLog::isEqual(other) && BCFieldsEqual(fields(), *this, *log);
}

void BCStartServiceLog::encode(platform::KeyedArchiver& out) const {
  BCAbstractLog::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCStartServiceLog::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  BCDecodeFields(fields(), *this, in);
}

void BCStartServiceLog::registerClass() {
  static std::once_flag once;
  // The model classes are registered before this one, and call_once runs the pair once even when
  // threads race.
  std::call_once(once, [] {
    BCModelClasses::registerAll();
    platform::ArchiveRegistry::shared().registerClass<BCStartServiceLog>("BCStartServiceLog");
  });
}
