/*
 * Serializes, compares and archives the device record. Each of these steps handles the wrapper-SDK
 * base first and then this class's own field table, so the base's keys come before the device's in
 * both the JSON and the archive.
 */
#include "Beacon/Internals/Model/BCDevice.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

BCFields<BCDevice> BCDevice::fields() {
  // In the order of the JSON object, after the wrapper fields.
  static constexpr BCField<BCDevice> kFields[] = {
      BCFieldOf<&BCDevice::sdkName_>("sdkName", BCRequired),
      BCFieldOf<&BCDevice::sdkVersion_>("sdkVersion", BCRequired),
      BCFieldOf<&BCDevice::model_>("model"),
      BCFieldOf<&BCDevice::oemName_>("oemName"),
      BCFieldOf<&BCDevice::osName_>("osName", BCRequired),
      BCFieldOf<&BCDevice::osVersion_>("osVersion", BCRequired),
      BCFieldOf<&BCDevice::osBuild_>("osBuild"),
      BCFieldOf<&BCDevice::osApiLevel_>("osApiLevel"),
      BCFieldOf<&BCDevice::locale_>("locale", BCRequired),
      BCFieldOf<&BCDevice::timeZoneOffset_>("timeZoneOffset", BCRequired),
      BCFieldOf<&BCDevice::screenSize_>("screenSize"),
      BCFieldOf<&BCDevice::appVersion_>("appVersion", BCRequired),
      BCFieldOf<&BCDevice::carrierName_>("carrierName"),
      BCFieldOf<&BCDevice::carrierCountry_>("carrierCountry"),
      BCFieldOf<&BCDevice::appBuild_>("appBuild", BCRequired),
      BCFieldOf<&BCDevice::appNamespace_>("appNamespace"),
  };
  return kFields;
}

BCJSONObject BCDevice::serializeToDictionary() const {
  // The base keys come first, then the table's fields in the order they are listed.
  BCJSONObject json = BCWrapperSdk::serializeToDictionary();
  BCWriteFields(fields(), *this, json);
  return json;
}

// The base's rule must hold, and every field marked required here must be set.
bool BCDevice::isValid() const { return BCWrapperSdk::isValid() && BCRequiredFieldsPresent(fields(), *this); }

bool BCDevice::isEqual(const BCWrapperSdk& other) const {
  const auto* device = dynamic_cast<const BCDevice*>(&other);
  // Anything that is not a BCDevice is never equal.
  return device != nullptr && BCWrapperSdk::isEqual(other) && BCFieldsEqual(fields(), *this, *device);
}

void BCDevice::encode(platform::KeyedArchiver& out) const {
  BCWrapperSdk::encode(out);
  BCEncodeFields(fields(), *this, out);
}

void BCDevice::decode(platform::KeyedUnarchiver& in) {
  BCWrapperSdk::decode(in);
  // Fields are read back in the same order encode writes them: base first, then the table.
  BCDecodeFields(fields(), *this, in);
}
