#include "Beacon/Internals/Model/BCDevice.h"

#include "Beacon/Internals/Model/BCModelHelpers.h"
#include "platform/data/json.h"

namespace {

// The JSON and archive keys, in the record's declaration order.
constexpr const char* kSdkName = "sdkName";
constexpr const char* kSdkVersion = "sdkVersion";
constexpr const char* kModel = "model";
constexpr const char* kOemName = "oemName";
constexpr const char* kOsName = "osName";
constexpr const char* kOsVersion = "osVersion";
constexpr const char* kOsBuild = "osBuild";
constexpr const char* kOsApiLevel = "osApiLevel";
constexpr const char* kLocale = "locale";
constexpr const char* kTimeZoneOffset = "timeZoneOffset";
constexpr const char* kScreenSize = "screenSize";
constexpr const char* kAppVersion = "appVersion";
constexpr const char* kCarrierName = "carrierName";
constexpr const char* kCarrierCountry = "carrierCountry";
constexpr const char* kAppBuild = "appBuild";
constexpr const char* kAppNamespace = "appNamespace";

}  // namespace

BCJSONObject BCDevice::serializeToDictionary() const {
  BCJSONObject json = BCWrapperSdk::serializeToDictionary();
  BCPutIfSet(json, kSdkName, sdkName_);
  BCPutIfSet(json, kSdkVersion, sdkVersion_);
  BCPutIfSet(json, kModel, model_);
  BCPutIfSet(json, kOemName, oemName_);
  BCPutIfSet(json, kOsName, osName_);
  BCPutIfSet(json, kOsVersion, osVersion_);
  BCPutIfSet(json, kOsBuild, osBuild_);
  BCPutIfSet(json, kOsApiLevel, osApiLevel_);
  BCPutIfSet(json, kLocale, locale_);
  BCPutIfSet(json, kTimeZoneOffset, timeZoneOffset_);
  BCPutIfSet(json, kScreenSize, screenSize_);
  BCPutIfSet(json, kAppVersion, appVersion_);
  BCPutIfSet(json, kCarrierName, carrierName_);
  BCPutIfSet(json, kCarrierCountry, carrierCountry_);
  BCPutIfSet(json, kAppBuild, appBuild_);
  BCPutIfSet(json, kAppNamespace, appNamespace_);
  return json;
}

bool BCDevice::isValid() const {
  return BCWrapperSdk::isValid() && sdkName_ && sdkVersion_ && osName_ && osVersion_ && locale_ &&
         timeZoneOffset_ && appVersion_ && appBuild_;
}

bool BCDevice::isEqual(const BCWrapperSdk& other) const {
  const auto* device = dynamic_cast<const BCDevice*>(&other);
  if (device == nullptr || !BCWrapperSdk::isEqual(other)) return false;
  return sdkName_ == device->sdkName_ && sdkVersion_ == device->sdkVersion_ &&
         model_ == device->model_ && oemName_ == device->oemName_ && osName_ == device->osName_ &&
         osVersion_ == device->osVersion_ && osBuild_ == device->osBuild_ &&
         osApiLevel_ == device->osApiLevel_ && locale_ == device->locale_ &&
         timeZoneOffset_ == device->timeZoneOffset_ && screenSize_ == device->screenSize_ &&
         appVersion_ == device->appVersion_ && carrierName_ == device->carrierName_ &&
         carrierCountry_ == device->carrierCountry_ && appBuild_ == device->appBuild_ &&
         appNamespace_ == device->appNamespace_;
}

void BCDevice::encode(platform::KeyedArchiver& out) const {
  BCWrapperSdk::encode(out);
  out.encode(kSdkName, sdkName_);
  out.encode(kSdkVersion, sdkVersion_);
  out.encode(kModel, model_);
  out.encode(kOemName, oemName_);
  out.encode(kOsName, osName_);
  out.encode(kOsVersion, osVersion_);
  out.encode(kOsBuild, osBuild_);
  out.encode(kOsApiLevel, osApiLevel_);
  out.encode(kLocale, locale_);
  out.encode(kTimeZoneOffset, timeZoneOffset_);
  out.encode(kScreenSize, screenSize_);
  out.encode(kAppVersion, appVersion_);
  out.encode(kCarrierName, carrierName_);
  out.encode(kCarrierCountry, carrierCountry_);
  out.encode(kAppBuild, appBuild_);
  out.encode(kAppNamespace, appNamespace_);
}

void BCDevice::decode(platform::KeyedUnarchiver& in) {
  BCWrapperSdk::decode(in);
  sdkName_ = in.decodeString(kSdkName);
  sdkVersion_ = in.decodeString(kSdkVersion);
  model_ = in.decodeString(kModel);
  oemName_ = in.decodeString(kOemName);
  osName_ = in.decodeString(kOsName);
  osVersion_ = in.decodeString(kOsVersion);
  osBuild_ = in.decodeString(kOsBuild);
  osApiLevel_ = in.decodeInt64(kOsApiLevel);
  locale_ = in.decodeString(kLocale);
  timeZoneOffset_ = in.decodeInt64(kTimeZoneOffset);
  screenSize_ = in.decodeString(kScreenSize);
  appVersion_ = in.decodeString(kAppVersion);
  carrierName_ = in.decodeString(kCarrierName);
  carrierCountry_ = in.decodeString(kCarrierCountry);
  appBuild_ = in.decodeString(kAppBuild);
  appNamespace_ = in.decodeString(kAppNamespace);
}
