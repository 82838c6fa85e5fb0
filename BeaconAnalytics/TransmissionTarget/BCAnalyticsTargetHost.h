#pragma once
// What transmission targets and their configurators need of the analytics service: its lock
// (the one lock of the analytics subsystem), its enabled state and key, the tracking call that
// takes a target's events, and the pausing of a token's common-schema logs. The service answers
// it; targets reach the service only through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class BCAnalyticsTransmissionTarget;
class BCEventProperties;

class BCAnalyticsTargetHost {
 public:
  virtual ~BCAnalyticsTargetHost() = default;

  virtual std::recursive_mutex& analyticsLock() = 0;
  // The service's enabled-state key, the stem of every target's key.
  virtual std::string analyticsEnabledKey() const = 0;
  // The service can be used and is enabled.
  virtual bool isAnalyticsEnabled() = 0;
  virtual void trackTargetEvent(const std::optional<std::string>& name,
                                const std::shared_ptr<BCEventProperties>& properties,
                                const std::shared_ptr<BCAnalyticsTransmissionTarget>& target, std::uint64_t flags) = 0;
  virtual void pauseTransmissionTargetForToken(const std::string& token) = 0;
  virtual void resumeTransmissionTargetForToken(const std::string& token) = 0;

  // The service, as the accessor installed by the service answers it (made on first use).
  static std::shared_ptr<BCAnalyticsTargetHost> shared();
  static void setSharedAccessor(std::function<std::shared_ptr<BCAnalyticsTargetHost>()> accessor);
};

// Holds the analytics lock for a scope (and the service that owns it alive meanwhile).
class BCAnalyticsScopedLock {
 public:
  BCAnalyticsScopedLock();

 private:
  std::shared_ptr<BCAnalyticsTargetHost> host_;
  std::unique_lock<std::recursive_mutex> lock_;
};
