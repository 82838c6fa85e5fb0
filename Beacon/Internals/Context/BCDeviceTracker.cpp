/*
 * Builds a description of the device from the host information, app identity, wrapper SDK and
 * country code. It keeps that description cached and holds a time-sorted history of past
 * descriptions in the user defaults, so a log can be matched to the device in force when it was
 * made. device() rebuilds only when a shared flag is cleared, which the setters and
 * refreshDeviceNextTime do; each rebuild adds a record and stores the whole history. The
 * process-wide values sit in a never-destroyed struct shared by every tracker instance, all under
 * one recursive lock.
 */
#include "Beacon/Internals/Context/BCDeviceTracker.h"

#include <algorithm>
#include <cstdio>

#include "Beacon/Internals/Context/BCHistoryStorage.h"
#include "Beacon/Internals/Model/BCLibraryIdentity.h"
#include "platform/app/app_identity.h"
#include "platform/host/locale_name.h"

namespace {

constexpr const char* kPastDevicesKey = "pastDevicesKey";

// The tracker's lock: guards the shared tracker, its cached device and history, and the
// process-wide values below. Recursive, as the tracker calls itself while holding it.
std::recursive_mutex& trackerMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// One set for the process: deviceIsCurrent is a single flag for every tracker instance.
struct ProcessValues {
  std::shared_ptr<BCDeviceTracker> shared;
  std::shared_ptr<BCWrapperSdk> wrapperSdk;
  std::optional<std::string> countryCode;
  bool deviceIsCurrent = false;
  std::shared_ptr<platform::HostInformation> host;
};

ProcessValues& values() {
  // Never destroyed: the telemetry's threads still use it while static objects go at exit.
  static ProcessValues* const values = new ProcessValues();
  return *values;
}

// App identity strings that are empty become no value.
std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<BCDeviceTracker> BCDeviceTracker::sharedInstance() {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  // Made lazily under the lock. After a reset, the next call makes a new tracker, which loads the
  // stored history again.
  if (!values().shared) values().shared = std::make_shared<BCDeviceTracker>();
  return values().shared;
}

void BCDeviceTracker::resetSharedInstance() {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  // The host information survives a reset; only setHostInformation replaces it.
  values().shared.reset();
  values().wrapperSdk.reset();
  values().countryCode.reset();
  values().deviceIsCurrent = false;
}

void BCDeviceTracker::setHostInformation(std::shared_ptr<platform::HostInformation> host) {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  values().host = std::move(host);
  values().deviceIsCurrent = false;
}

std::shared_ptr<platform::HostInformation> BCDeviceTracker::hostInformation() {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  return values().host ? values().host : platform::HostInformation::system();
}

BCDeviceTracker::BCDeviceTracker() {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  if (auto stored = BCHistoryStorage::load<BCDeviceHistoryInfo>(kPastDevicesKey)) {
    deviceHistory_ = std::move(*stored);
    // Records without a time cannot be placed; the history is kept sorted by time.
    std::erase_if(deviceHistory_, [](const auto& record) { return !record->timestamp(); });
    // A stable sort keeps records with equal times in their stored order, which the binary
    // searches below rely on.
    std::stable_sort(deviceHistory_.begin(), deviceHistory_.end(),
                     [](const auto& a, const auto& b) { return *a->timestamp() < *b->timestamp(); });
  } else {
    // The history holds the current device from the very first start.
    device();
  }
}

std::shared_ptr<BCDevice> BCDeviceTracker::device() {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  // The cache is used only while the flag holds. Any setter clearing it makes the next call build
  // and record a new device, even if nothing differs.
  if (device_ && values().deviceIsCurrent) return device_;
  device_ = updatedDevice();

  auto record = std::make_shared<BCDeviceHistoryInfo>(BCNow(), device_);
  // upper_bound places the record after any with the same time. With the current time it usually
  // lands at the end.
  auto position =
      std::upper_bound(deviceHistory_.begin(), deviceHistory_.end(), *record->timestamp(),
                       [](const platform::Date& time, const auto& entry) { return time < *entry->timestamp(); });
  deviceHistory_.insert(position, record);
  // Each insert trims at most one record, the oldest.
  if (deviceHistory_.size() > kMaxDevices) deviceHistory_.erase(deviceHistory_.begin());
  storeHistory();
  return device_;
}

std::shared_ptr<BCDevice> BCDeviceTracker::deviceForTimestamp(const std::optional<platform::Date>& timestamp) {
  // Read under the lock: a writer may be inserting into the history at the same time.
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  // With no time or no history the current device is used, which may itself add a record.
  if (!timestamp || deviceHistory_.empty()) return device();
  // Finds the first record not before the time; the one before it is the device in force. Example:
  // records at 10, 20 and 30 with time 25 give the device recorded at 20. Time 5 gives the first
  // record's device, and time 35 the last.
  auto position =
      std::lower_bound(deviceHistory_.begin(), deviceHistory_.end(), *timestamp,
                       [](const auto& entry, const platform::Date& time) { return *entry->timestamp() < time; });
  if (position == deviceHistory_.begin()) return deviceHistory_.front()->device();
  if (position == deviceHistory_.end()) return deviceHistory_.back()->device();
  return (*(position - 1))->device();
}

void BCDeviceTracker::clearDevices() {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  BCUserDefaults::shared().removeObjectForKey(kPastDevicesKey);
  // With the device reset, the next device() rebuilds whatever the flag says.
  device_.reset();
  deviceHistory_.clear();
}

void BCDeviceTracker::setWrapperSdk(std::shared_ptr<BCWrapperSdk> wrapperSdk) {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  values().wrapperSdk = std::move(wrapperSdk);
  values().deviceIsCurrent = false;
}

void BCDeviceTracker::setCountryCode(std::optional<std::string> countryCode) {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  values().countryCode = std::move(countryCode);
  values().deviceIsCurrent = false;
}

void BCDeviceTracker::refreshDeviceNextTime() {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  values().deviceIsCurrent = false;
}

std::shared_ptr<BCDevice> BCDeviceTracker::updatedDevice() {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  auto device = std::make_shared<BCDevice>();
  device->setSdkName(BCLibraryIdentity::sdkName());
  device->setSdkVersion(BCLibraryIdentity::sdkVersion());
  device->setModel(deviceModel());
  device->setOemName(oemName());
  device->setOsName(osName());
  device->setOsVersion(osVersion());
  device->setOsBuild(osBuild());
  device->setLocale(locale());
  device->setTimeZoneOffset(timeZoneOffset());
  device->setScreenSize(screenSize());
  device->setAppVersion(appVersion());
  device->setAppBuild(appBuild());
  device->setAppNamespace(appNamespace());
  device->setCarrierCountry(values().countryCode);
  refreshWrapperSdk(*device);
  // Set only after a full build, so device() returns this cached value until a setter clears it.
  values().deviceIsCurrent = true;
  return device;
}

std::optional<std::string> BCDeviceTracker::deviceModel() const { return hostInformation()->machineModel(); }

std::optional<std::string> BCDeviceTracker::oemName() const { return hostInformation()->machineVendor(); }

std::string BCDeviceTracker::osName() const { return hostInformation()->osName(); }

std::optional<std::string> BCDeviceTracker::osVersion() const { return hostInformation()->osVersion(); }

std::optional<std::string> BCDeviceTracker::osBuild() const { return hostInformation()->osBuild(); }

std::string BCDeviceTracker::locale() const {
  auto host = hostInformation();
  auto current = platform::parseLocaleName(host->currentLocaleName());
  auto languages = host->preferredLanguages();
  // The language and script come from the first preferred language, else the current locale; a
  // missing country falls back to the current locale's. Example: language "zh", script "Hant", no
  // country, and current country "US" give "zh-Hant_US".
  auto preferred = languages.empty() ? current : platform::parseLocaleName(languages.front());
  std::string country = preferred.country.empty() ? current.country : preferred.country;
  std::string text = preferred.language;
  if (!preferred.script.empty()) text += "-" + preferred.script;
  // Without any region the language stands alone rather than with an empty region.
  if (!country.empty()) text += "_" + country;
  return text;
}

std::int64_t BCDeviceTracker::timeZoneOffset() const {
  // Example: -19800 seconds gives -330, and -90 seconds gives -1.
  return hostInformation()->timeZoneOffsetSeconds() / 60;  // truncated toward zero
}

std::string BCDeviceTracker::screenSize() const {
  auto screen = hostInformation()->mainScreen();
  if (!screen) return "0x0";
  // Pixels are points times scale, truncated. Example: 390×844 points at scale 3 give "2532x1170".
  auto height = static_cast<std::int32_t>(screen->heightPoints * screen->scale);
  auto width = static_cast<std::int32_t>(screen->widthPoints * screen->scale);
  char text[32];
  std::snprintf(text, sizeof text, "%dx%d", height, width);  // height first
  return text;
}

std::optional<std::string> BCDeviceTracker::appVersion() const {
  return nonEmpty(platform::AppIdentity::main().infoString("CFBundleShortVersionString"));
}

std::optional<std::string> BCDeviceTracker::appBuild() const {
  return nonEmpty(platform::AppIdentity::main().infoString("CFBundleVersion"));
}

std::optional<std::string> BCDeviceTracker::appNamespace() const {
  return nonEmpty(platform::AppIdentity::main().bundleIdentifier);
}

void BCDeviceTracker::refreshWrapperSdk(BCDevice& device) const {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  const auto& wrapper = values().wrapperSdk;
  // Without a wrapper SDK its fields stay as the new BCDevice left them.
  if (!wrapper) return;
  device.setWrapperSdkVersion(wrapper->wrapperSdkVersion());
  device.setWrapperSdkName(wrapper->wrapperSdkName());
  device.setWrapperRuntimeVersion(wrapper->wrapperRuntimeVersion());
  device.setLiveUpdateReleaseLabel(wrapper->liveUpdateReleaseLabel());
  device.setLiveUpdateDeploymentKey(wrapper->liveUpdateDeploymentKey());
  device.setLiveUpdatePackageHash(wrapper->liveUpdatePackageHash());
}

std::vector<BCDeviceHistoryInfo> BCDeviceTracker::deviceHistory() const {
  std::lock_guard<std::recursive_mutex> lock(trackerMutex());
  std::vector<BCDeviceHistoryInfo> copy;
  // Records are copied by value, so callers cannot change the history.
  for (const auto& record : deviceHistory_) copy.push_back(*record);
  return copy;
}

// Writes the whole history under its key; device() calls it while holding the lock.
void BCDeviceTracker::storeHistory() { BCHistoryStorage::store(kPastDevicesKey, deviceHistory_); }
