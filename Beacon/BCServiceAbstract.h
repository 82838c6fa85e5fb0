#pragma once
// BCServiceAbstract: the base of the telemetry services. It keeps a service's enabled state in
// the telemetry's settings ("kBC<group id>IsEnabledKey", missing means enabled), owns the
// service's channel unit, and gives the entry point one way to start, reconfigure and query every
// service.
//
// A service "class" is its descriptor (BCServiceClass): the shared instance, created on first use,
// answers what the class operations answer (name, log tag, enabled state under the instance's
// lock). Locks: the entry point's lock is taken first, the service's inside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Beacon/Internals/Channel/BCChannelProtocol.h"

class BCServiceAbstract : public BCChannelDelegate, public std::enable_shared_from_this<BCServiceAbstract> {
 public:
  static constexpr std::int64_t kDefaultInitializationPriority = 500;

  ~BCServiceAbstract() override = default;

  // ---- what a concrete service supplies ----
  virtual std::string groupId() const = 0;
  // The class operations serviceName and logTag, and the class's name in messages.
  virtual std::string serviceName() const = 0;
  virtual std::string logTag() const = 0;
  virtual std::string className() const = 0;
  // The configuration of the service's unit; none: the service wants no unit.
  virtual BCChannelUnitConfigurationPtr channelUnitConfiguration() const { return nullptr; }
  virtual std::int64_t initializationPriority() const { return kDefaultInitializationPriority; }
  virtual bool isAppSecretRequired() const { return true; }
  // Enables or disables the unit, deleting its stored logs when disabling.
  virtual void applyEnabledState(bool isEnabled);

  // ---- the base ----
  virtual void startWithChannelGroup(const std::shared_ptr<BCChannelGroupProtocol>& channelGroup,
                                     const std::optional<std::string>& appSecret,
                                     const std::optional<std::string>& transmissionTargetToken, bool fromApplication);
  virtual void updateConfigurationWithAppSecret(const std::optional<std::string>& appSecret,
                                                const std::optional<std::string>& transmissionTargetToken);
  // The program is about to end, and logs may not have reached the store (refused by it, or still
  // waiting while another process held its lock past the exit's time): a service that can keep
  // them elsewhere for the next launch does it now. Called on the thread that ends the program.
  virtual void programWillEnd() {}
  // Configured telemetry and a started service; otherwise logs why not and answers false.
  bool canBeUsed();
  bool isAvailable();
  bool isStartedFromApplication() const { return startedFromApplication_; }
  bool isStarted() const { return started_; }
  bool isEnabled();
  // Applies and persists the state only when it differs from the stored one.
  virtual void setEnabled(bool isEnabled);
  // Made once (a service's group id never changes): every tracking call reads the state.
  const std::string& isEnabledKey() const {
    std::call_once(isEnabledKeyMade_, [this] { isEnabledKey_ = "kBC" + groupId() + "IsEnabledKey"; });
    return isEnabledKey_;
  }

  std::shared_ptr<BCChannelGroupProtocol> channelGroup() const { return channelGroup_; }
  void setChannelGroup(std::shared_ptr<BCChannelGroupProtocol> group) { channelGroup_ = std::move(group); }
  std::shared_ptr<BCChannelUnitProtocol> channelUnit() const { return channelUnit_; }
  void setChannelUnit(std::shared_ptr<BCChannelUnitProtocol> unit) { channelUnit_ = std::move(unit); }
  const std::optional<std::string>& appSecret() const { return appSecret_; }
  void setAppSecret(std::optional<std::string> secret) { appSecret_ = std::move(secret); }
  const std::optional<std::string>& defaultTransmissionTargetToken() const { return token_; }
  void setDefaultTransmissionTargetToken(std::optional<std::string> token) { token_ = std::move(token); }

  // ---- the class operations, on the shared instance under its lock ----
  void classSetEnabled(bool isEnabled);
  bool classIsEnabled();
  std::recursive_mutex& instanceLock() { return lock_; }

 protected:
  std::shared_ptr<BCChannelGroupProtocol> channelGroup_;
  std::shared_ptr<BCChannelUnitProtocol> channelUnit_;
  std::optional<std::string> appSecret_;
  std::optional<std::string> token_;
  bool startedFromApplication_ = false;
  bool started_ = false;

 private:
  std::recursive_mutex lock_;
  mutable std::once_flag isEnabledKeyMade_;
  mutable std::string isEnabledKey_;
};

// A service class as the entry point sees it: the class's name and its shared instance.
struct BCServiceClass {
  std::string name;
  std::function<std::shared_ptr<BCServiceAbstract>()> sharedInstance;
};
