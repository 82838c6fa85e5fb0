#include "Beacon/Internals/Model/BCWrapperSdk.h"

#include "Beacon/Internals/Model/BCModelHelpers.h"
#include "platform/data/json.h"

namespace {

constexpr const char* kWrapperSdkVersion = "wrapperSdkVersion";
constexpr const char* kWrapperSdkName = "wrapperSdkName";
constexpr const char* kWrapperRuntimeVersion = "wrapperRuntimeVersion";
constexpr const char* kLiveUpdateReleaseLabel = "liveUpdateReleaseLabel";
constexpr const char* kLiveUpdateDeploymentKey = "liveUpdateDeploymentKey";
constexpr const char* kLiveUpdatePackageHash = "liveUpdatePackageHash";

}  // namespace

BCWrapperSdk::BCWrapperSdk(std::optional<std::string> wrapperSdkVersion,
                           std::optional<std::string> wrapperSdkName,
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

BCJSONObject BCWrapperSdk::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  BCPutIfSet(json, kWrapperSdkVersion, wrapperSdkVersion_);
  BCPutIfSet(json, kWrapperSdkName, wrapperSdkName_);
  BCPutIfSet(json, kWrapperRuntimeVersion, wrapperRuntimeVersion_);
  BCPutIfSet(json, kLiveUpdateReleaseLabel, liveUpdateReleaseLabel_);
  BCPutIfSet(json, kLiveUpdateDeploymentKey, liveUpdateDeploymentKey_);
  BCPutIfSet(json, kLiveUpdatePackageHash, liveUpdatePackageHash_);
  return json;
}

bool BCWrapperSdk::isEqual(const BCWrapperSdk& other) const {
  return wrapperSdkVersion_ == other.wrapperSdkVersion_ &&
         wrapperSdkName_ == other.wrapperSdkName_ &&
         wrapperRuntimeVersion_ == other.wrapperRuntimeVersion_ &&
         liveUpdateReleaseLabel_ == other.liveUpdateReleaseLabel_ &&
         liveUpdateDeploymentKey_ == other.liveUpdateDeploymentKey_ &&
         liveUpdatePackageHash_ == other.liveUpdatePackageHash_;
}

void BCWrapperSdk::encode(platform::KeyedArchiver& out) const {
  out.encode(kWrapperSdkVersion, wrapperSdkVersion_);
  out.encode(kWrapperSdkName, wrapperSdkName_);
  out.encode(kWrapperRuntimeVersion, wrapperRuntimeVersion_);
  out.encode(kLiveUpdateReleaseLabel, liveUpdateReleaseLabel_);
  out.encode(kLiveUpdateDeploymentKey, liveUpdateDeploymentKey_);
  out.encode(kLiveUpdatePackageHash, liveUpdatePackageHash_);
}

void BCWrapperSdk::decode(platform::KeyedUnarchiver& in) {
  wrapperSdkVersion_ = in.decodeString(kWrapperSdkVersion);
  wrapperSdkName_ = in.decodeString(kWrapperSdkName);
  wrapperRuntimeVersion_ = in.decodeString(kWrapperRuntimeVersion);
  liveUpdateReleaseLabel_ = in.decodeString(kLiveUpdateReleaseLabel);
  liveUpdateDeploymentKey_ = in.decodeString(kLiveUpdateDeploymentKey);
  liveUpdatePackageHash_ = in.decodeString(kLiveUpdatePackageHash);
}
