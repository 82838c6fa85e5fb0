#pragma once
// Builds the device record every log carries from the machine's facts (platform/host), caches it
// until something that feeds it changes, and keeps the 5 latest devices with the time each became
// current ("pastDevicesKey" in the user defaults), so that a log made earlier - a crash report
// from the previous run - gets the device that was current when it happened.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCHistoryInfo.h"
#include "Beacon/Internals/Model/BCDevice.h"
#include "platform/host/host_information.h"

class BCDeviceTracker {
 public:
  static constexpr std::size_t kMaxDevices = 5;

  static std::shared_ptr<BCDeviceTracker> sharedInstance();
  // Drops the tracker, the wrapper record and the country code, and marks the device stale.
  static void resetSharedInstance();

  // Where the machine's facts come from: the real machine unless replaced (tests).
  static void setHostInformation(std::shared_ptr<platform::HostInformation> host);
  static std::shared_ptr<platform::HostInformation> hostInformation();

  // The current device; a new one (and a history record) after any change that feeds it.
  std::shared_ptr<BCDevice> device();
  // The device current at the time: the newest record stamped strictly before it, else the
  // oldest; the current device for no time or an empty history.
  std::shared_ptr<BCDevice> deviceForTimestamp(const std::optional<platform::Date>& timestamp);
  // Forgets the stored history and the cached device.
  void clearDevices();

  void setWrapperSdk(std::shared_ptr<BCWrapperSdk> wrapperSdk);
  void setCountryCode(std::optional<std::string> countryCode);
  // The next device() builds a new device.
  static void refreshDeviceNextTime();
  // A new device from the sources, marked current.
  std::shared_ptr<BCDevice> updatedDevice();

  // One source each.
  std::optional<std::string> deviceModel() const;
  std::optional<std::string> oemName() const;
  std::string osName() const;
  std::optional<std::string> osVersion() const;
  std::optional<std::string> osBuild() const;
  std::string locale() const;
  std::int64_t timeZoneOffset() const;
  std::string screenSize() const;
  std::optional<std::string> appVersion() const;
  std::optional<std::string> appBuild() const;
  std::optional<std::string> appNamespace() const;
  void refreshWrapperSdk(BCDevice& device) const;

  // A copy of the history, oldest first.
  std::vector<BCDeviceHistoryInfo> deviceHistory() const;

  BCDeviceTracker();

 private:
  void storeHistory();

  std::shared_ptr<BCDevice> device_;
  std::vector<std::shared_ptr<BCDeviceHistoryInfo>> deviceHistory_;
};
