/*
 * Field table, JSON, keyed archiving and equality for the six wrapper strings, all four driven by
 * one table so a key added there appears in each.
 */
#include "Beacon/Internals/Model/BCWrapperSdk.h"

#include "Beacon/Internals/Model/BCRecordFieldKinds.h"

// Each argument is moved into its member; nullopt leaves that field unset.
BCWrapperSdk::BCWrapperSdk(std::optional<std::string> wrapperSdkVersion, std::optional<std::string> wrapperSdkName,
                           std::optional<std::string> wrapperRuntimeVersion,
                           std::optional<std::string> liveUpdateReleaseLabel,
                           std::optional<std::string> liveUpdateDeploymentKey,
                           std::optional<std::string> liveUpdatePackageHash)
    : wrapperSdkVersion_(std::move(wrapperSdkVersion)),
      wrapperSdkName_(std::move(wrapperSdkName)),
      wrapperRuntimeVersion_(std::move(wrapperRuntimeVersion)),
      liveUpdateReleaseLabel_(std::move(liveUpdateReleaseLabel)),
      liveUpdateDeploymentKey_(std::move(liveUpdateDeploymentKey)),
      liveUpdatePackageHash_(std::move(liveUpdatePackageHash)) {}

BCFields<BCWrapperSdk> BCWrapperSdk::fields() {
  // Table order sets the order of JSON members; the same names are the archive keys.
  static constexpr BCField<BCWrapperSdk> kFields[] = {
      BCFieldOf<&BCWrapperSdk::wrapperSdkVersion_>("wrapperSdkVersion"),
      BCFieldOf<&BCWrapperSdk::wrapperSdkName_>("wrapperSdkName"),
      BCFieldOf<&BCWrapperSdk::wrapperRuntimeVersion_>("wrapperRuntimeVersion"),
      BCFieldOf<&BCWrapperSdk::liveUpdateReleaseLabel_>("liveUpdateReleaseLabel"),
      BCFieldOf<&BCWrapperSdk::liveUpdateDeploymentKey_>("liveUpdateDeploymentKey"),
      BCFieldOf<&BCWrapperSdk::liveUpdatePackageHash_>("liveUpdatePackageHash"),
  };
  return kFields;
}

BCJSONObject BCWrapperSdk::serializeToDictionary() const {
  // An empty object first, so with all six unset the JSON is {} and not null.
  BCJSONObject json = BCJSONObject::object();
  BCWriteFields(fields(), *this, json);
  return json;
}

// Walks the same six entries; isValid never rejects a wrapper, so equality is the only check
// across its fields.
bool BCWrapperSdk::isEqual(const BCWrapperSdk& other) const { return BCFieldsEqual(fields(), *this, other); }

void BCWrapperSdk::encode(platform::KeyedArchiver& out) const { BCEncodeFields(fields(), *this, out); }

void BCWrapperSdk::decode(platform::KeyedUnarchiver& in) { BCDecodeFields(fields(), *this, in); }
