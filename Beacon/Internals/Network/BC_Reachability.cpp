/*
 * Wraps a platform reachability source so that changes in whether a host, an address or the
 * default route can be reached are posted as kBCNetworkReachabilityChangedNotification with the
 * monitor as sender. Scheduling and unscheduling happen on the main thread. Callers create a
 * monitor through a factory, call startNotifier, and read currentReachabilityStatus when notified.
 * BCReachabilityObserver is the listening side: its handler reaches the callback through a weak
 * pointer to a shared target, whose mutex makes reset wait for a running callback.
 */
#include "Beacon/Internals/Network/BC_Reachability.h"

#include <netinet/in.h>

#include "platform/exec/executor.h"
#include "platform/notify/notification_center.h"

namespace rf = platform::reachability_flags;

BCReachabilityObserver::BCReachabilityObserver(std::function<void()> onChange) : target_(std::make_shared<Target>()) {
  target_->onChange = std::move(onChange);
  auto& center = platform::NotificationCenter::defaultCenter();
  // The handler holds only a weak pointer, so once reset has released the target, a late
  // notification does nothing.
  std::weak_ptr<Target> weak = target_;
  registration_ = platform::ObserverRegistration(
      center,
      center.addObserver(kBCNetworkReachabilityChangedNotification, nullptr, [weak](const platform::Notification&) {
        auto target = weak.lock();
        if (!target) return;
        // The lock is held across the callback, so a reset on another thread blocks until the
        // callback returns.
        std::lock_guard<std::recursive_mutex> lock(target->mutex);
        if (target->onChange) target->onChange();
      }));
}

void BCReachabilityObserver::reset() {
  // Unregistering first stops new deliveries; a delivery already running is waited for by the lock
  // below.
  registration_.reset();
  // The lock lives in the target, so the target is kept until after the unlock; the handler is
  // destroyed after the unlock too.
  std::shared_ptr<Target> target = std::move(target_);
  if (!target) return;
  std::function<void()> dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(target->mutex);
    dropped = std::move(target->onChange);
    target->onChange = nullptr;
  }
}

std::shared_ptr<BC_Reachability> BC_Reachability::reachabilityWithHostName(const std::string& hostName) {
  auto ref = platform::ReachabilitySource::forHostName(hostName);
  if (!ref) return nullptr;
  return std::make_shared<BC_Reachability>(std::move(ref));
}

std::shared_ptr<BC_Reachability> BC_Reachability::reachabilityWithAddress(const sockaddr* address) {
  auto ref = platform::ReachabilitySource::forAddress(address);
  if (!ref) return nullptr;
  return std::make_shared<BC_Reachability>(std::move(ref));
}

std::shared_ptr<BC_Reachability> BC_Reachability::reachabilityForInternetConnection() {
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  return reachabilityWithAddress(reinterpret_cast<const sockaddr*>(&zero));
}

BC_Reachability::BC_Reachability(std::unique_ptr<platform::ReachabilitySource> source)
    : reachabilityRef_(std::move(source)) {}

BC_Reachability::~BC_Reachability() {
  if (!reachabilityRef_) return;
  if (platform::isMainThread()) {
    reachabilityRef_->unschedule();
  } else {
    // The source is let go on the main thread, where it is watched.
    auto ref = reachabilityRef_;
    platform::Executor::shared().mainQueue()->async([ref] { ref->unschedule(); });
  }
}

void BC_Reachability::startOnMain() {
  // A change that arrives after the monitor is destroyed fails the weak check and posts nothing;
  // the raw sender pointer is only used as the notification's sender.
  std::weak_ptr<BC_Reachability> weak = weak_from_this();
  const void* sender = this;
  bool scheduled = reachabilityRef_->schedule([weak, sender](std::uint32_t) {
    if (weak.lock())
      platform::NotificationCenter::defaultCenter().post(kBCNetworkReachabilityChangedNotification, sender);
  });
  // Observers read the initial status from this first notification.
  if (scheduled) platform::NotificationCenter::defaultCenter().post(kBCNetworkReachabilityChangedNotification, this);
}

void BC_Reachability::startNotifier() {
  if (!reachabilityRef_) return;
  if (platform::isMainThread()) {
    startOnMain();
    return;
  }
  std::weak_ptr<BC_Reachability> weak = weak_from_this();
  // A monitor destroyed before the main queue runs this block is never started.
  platform::Executor::shared().mainQueue()->async([weak] {
    if (auto self = weak.lock()) self->startOnMain();
  });
}

void BC_Reachability::stopNotifier() {
  if (!reachabilityRef_) return;
  if (platform::isMainThread()) {
    reachabilityRef_->unschedule();
    return;
  }
  auto ref = reachabilityRef_;
  platform::Executor::shared().mainQueue()->async([ref] { ref->unschedule(); });
}

std::int64_t BC_Reachability::currentReachabilityStatus() {
  // With no source, or flags that cannot be read, the status is NotReachable.
  auto flags = reachabilityRef_ ? reachabilityRef_->flags() : std::nullopt;
  if (!flags) return BCNetworkStatusNotReachable;
  return networkStatusForFlags(*flags);
}

// Reachable|ConnectionRequired with neither on-traffic nor on-demand gives NotReachable. Adding
// ConnectionOnTraffic, without InterventionRequired, gives Reachable, since only that case ignores
// ConnectionRequired.
std::int64_t BC_Reachability::networkStatusForFlags(std::uint32_t flags) {
  if (!(flags & rf::kReachable)) return BCNetworkStatusNotReachable;
  bool onTrafficOrDemand = flags & (rf::kConnectionOnTraffic | rf::kConnectionOnDemand);
  bool intervention = flags & rf::kInterventionRequired;
  if (intervention || !onTrafficOrDemand)
    return (flags & rf::kConnectionRequired) ? BCNetworkStatusNotReachable : BCNetworkStatusReachable;
  return BCNetworkStatusReachable;
}

bool BC_Reachability::connectionRequired() {
  auto flags = reachabilityRef_ ? reachabilityRef_->flags() : std::nullopt;
  // False when there is no source or the flags cannot be read.
  return flags && (*flags & rf::kConnectionRequired);
}
