#pragma once
// BC_Reachability: whether the network can be reached, announced with
// kBCNetworkReachabilityChangedNotification (sender: the monitor) on the main thread.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/reachability.h"
#include "platform/notify/notification_center.h"

inline constexpr const char* kBCNetworkReachabilityChangedNotification = "kBCNetworkReachabilityChangedNotification";

enum BCNetworkStatus : std::int64_t {
  BCNetworkStatusNotReachable = 0,
  BCNetworkStatusReachable = 1,
};

// Observes kBCNetworkReachabilityChangedNotification from any sender for an object that cannot
// hand out a weak reference to itself yet (it registers in its constructor). Resetting (or
// destroying) it waits for a callback running on another thread, and no callback starts after.
class BCReachabilityObserver {
 public:
  BCReachabilityObserver() = default;
  explicit BCReachabilityObserver(std::function<void()> onChange);
  ~BCReachabilityObserver() { reset(); }
  BCReachabilityObserver(const BCReachabilityObserver&) = delete;
  BCReachabilityObserver& operator=(const BCReachabilityObserver&) = delete;
  void reset();

 private:
  struct Target {
    std::recursive_mutex mutex;
    std::function<void()> onChange;
  };
  std::shared_ptr<Target> target_;
  platform::ObserverRegistration registration_;
};

class BC_Reachability : public std::enable_shared_from_this<BC_Reachability> {
 public:
  static std::shared_ptr<BC_Reachability> reachabilityWithHostName(const std::string& hostName);
  static std::shared_ptr<BC_Reachability> reachabilityWithAddress(const sockaddr* address);
  // The default-route test: the all-zero IPv4 address.
  static std::shared_ptr<BC_Reachability> reachabilityForInternetConnection();

  explicit BC_Reachability(std::unique_ptr<platform::ReachabilitySource> source);
  ~BC_Reachability();

  // Both take effect on the main thread (at once when called there).
  void startNotifier();
  void stopNotifier();
  std::int64_t currentReachabilityStatus();
  static std::int64_t networkStatusForFlags(std::uint32_t flags);
  bool connectionRequired();

 private:
  void startOnMain();
  std::shared_ptr<platform::ReachabilitySource> reachabilityRef_;
};
