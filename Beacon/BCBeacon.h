#pragma once
// BCBeacon: the one object through which the application starts and steers the telemetry. It
// turns the application's secret string into an application secret and an optional transmission
// target token, configures the runtime once (install id, channel group with its "Beacon" channel
// and the common-schema mirroring), starts the services in descending initialisation priority and
// sends a start-service log naming the services that started. It also holds the runtime-wide
// enabled switch ("BCBeaconIsEnabled"), the install id ("BCInstallId"), the log URL, the maximum
// storage size, the user id and the custom properties.
//
// The shared instance is its own recursive lock; a service's lock is always taken inside it.
//
// Until a log URL outside the reserved ".invalid" domain is in use, every channel is held paused:
// logs are stored, nothing is sent and no name is looked up. The collector channels are held the
// same way, on their own, while the collector's address is under ".invalid" (always so with an app
// secret: the log URL then names the Beacon endpoint only).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/BCServiceAbstract.h"
#include "Beacon/Internals/Channel/BCChannelGroupDefault.h"
#include "Beacon/Internals/Channel/BCCollectorChannelDelegate.h"
#include "Beacon/Internals/Util/BCLogger.h"

class BCCustomProperties;
class BCWrapperSdk;

class BCBeacon {
 public:
  static constexpr const char* kLogTag = "Beacon";
  static constexpr const char* kGroupId = "Beacon";
  static constexpr const char* kInstallIdKey = "BCInstallId";
  static constexpr const char* kIsEnabledKey = "BCBeaconIsEnabled";
  static constexpr const char* kDisableVariable = "BEACON_DISABLE";
  static constexpr std::int64_t kMinimumStorageSize = 24576;
  // The Beacon endpoint used while none is set: under the reserved ".invalid" domain.
  static constexpr const char* kDefaultLogUrl = "https://in.beacon.invalid";

  static std::shared_ptr<BCBeacon> sharedInstance();
  // Drops the shared instance (tests).
  static void resetSharedInstance();

  // ---- class operations the application uses ----
  static void start(const std::optional<std::string>& secretString, const std::vector<BCServiceClass>& services);
  static void setLogLevel(BCLogLevel level);
  static BCLogLevel logLevel();
  static void setLogHandler(BCLogHandler handler);
  // ---- the others ----
  static void configureWithAppSecret(const std::optional<std::string>& secretString);
  static void configure();
  static void startWithServices(const std::vector<BCServiceClass>& services);
  static void startService(const BCServiceClass& service);
  static void startFromLibraryWithServices(const std::vector<BCServiceClass>& services);
  static bool isConfigured();
  static bool isRunningInBeaconTestCloud();
  // The class-level enabled state: false (with the not-configured error) until configured.
  static bool classIsEnabled();
  static void classSetEnabled(bool isEnabled);
  static bool isAppDelegateForwarderEnabled();
  static std::string sdkVersion();

  // ---- instance operations ----
  bool configureWithAppSecret(const std::optional<std::string>& appSecret, const std::optional<std::string>& token,
                              bool fromApplication);
  void start(const std::optional<std::string>& secretString, const std::vector<BCServiceClass>& services,
             bool fromApplication);
  void startServices(const std::vector<BCServiceClass>& services, const std::optional<std::string>& appSecret,
                     const std::optional<std::string>& token, bool fromApplication);
  bool startService(const BCServiceClass& service, const std::optional<std::string>& appSecret,
                    const std::optional<std::string>& token, bool fromApplication);
  std::vector<BCServiceClass> sortServices(const std::vector<BCServiceClass>& services);
  static bool shouldDisable(const std::string& serviceName);
  void sendStartServiceLog(const std::vector<std::string>& names);
  bool canBeUsed();
  bool isEnabled();
  void setEnabled(bool isEnabled);
  void applyPipelineEnabledState(bool isEnabled);
  std::string installId();
  void setLogUrl(const std::string& logUrl);
  void setMaxStorageSize(std::int64_t sizeInBytes, std::function<void(bool)> completionHandler);
  void setUserId(const std::optional<std::string>& userId);
  void setCustomProperties(const std::shared_ptr<BCCustomProperties>& properties);
  void setWrapperSdk(std::shared_ptr<BCWrapperSdk> wrapperSdk);
  void setCountryCode(const std::optional<std::string>& countryCode);

  // For a program about to exit: sends what its channels hold now and waits, at most `limit`,
  // for the replies. True when nothing was left in flight. Never waits longer, even while another
  // process holds the store's lock: once the limit is reached the store stops waiting for locks,
  // so what is left on the group's queue ends quickly.
  bool flushBeforeExit(std::chrono::milliseconds limit);

  bool isSdkConfigured();
  bool isConfiguredFromApplication();
  bool isEnabledStateUpdating();
  std::shared_ptr<BCChannelGroupDefault> channelGroup();
  std::shared_ptr<BCChannelUnitProtocol> channelUnit();
  std::shared_ptr<BCCollectorChannelDelegate> collectorChannelDelegate();
  std::optional<std::string> appSecret();
  std::optional<std::string> defaultTransmissionTargetToken();
  std::vector<std::shared_ptr<BCServiceAbstract>> services();
  // Whether the channels are held because the endpoint is under ".invalid".
  bool isHoldingForEndpoint();
  // Whether the collector channels are held (by either endpoint).
  bool isHoldingCollectorChannels();

  BCBeacon();
  ~BCBeacon();

 private:
  class EndpointHold;
  void initializeChannelGroup();
  void updateEndpointHold();
  std::string effectiveLogUrl() const;
  std::string collectorLogUrl() const;

  std::recursive_mutex lock_;
  // Read without the lock by the services, which hold their own lock then: the lock order is the
  // entry point's first, so a service must never wait for it.
  std::atomic<bool> sdkConfigured_{false};
  std::atomic<bool> configuredFromApplication_{false};
  std::atomic<bool> enabledStateUpdating_{false};
  bool setMaxStorageSizeHasBeenCalled_ = false;
  // The services ask for the install id while holding their own lock, which a holder of lock_
  // may be waiting for: the id has a lock of its own.
  std::mutex installIdLock_;
  std::optional<std::string> installId_;
  std::optional<std::string> logUrl_;
  std::shared_ptr<BCChannelUnitProtocol> channelUnit_;
  std::shared_ptr<BCCollectorChannelDelegate> collectorChannelDelegate_;
  std::shared_ptr<BCChannelGroupDefault> channelGroup_;
  std::vector<std::shared_ptr<BCServiceAbstract>> services_;
  std::optional<std::vector<std::string>> startedServiceNames_;
  std::optional<std::string> appSecret_;
  std::optional<std::string> defaultTransmissionTargetToken_;
  std::optional<std::int64_t> requestedMaxStorageSizeInBytes_;
  std::function<void(bool)> maxStorageSizeCompletionHandler_;
  std::shared_ptr<EndpointHold> endpointHold_;
};
