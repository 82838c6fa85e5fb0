#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsTargetHost.h"

namespace {
std::mutex accessorMutex;
std::function<std::shared_ptr<BCAnalyticsTargetHost>()> accessor;
}  // namespace

std::shared_ptr<BCAnalyticsTargetHost> BCAnalyticsTargetHost::shared() {
  std::function<std::shared_ptr<BCAnalyticsTargetHost>()> get;
  {
    std::lock_guard<std::mutex> lock(accessorMutex);
    get = accessor;
  }
  return get ? get() : nullptr;
}

void BCAnalyticsTargetHost::setSharedAccessor(std::function<std::shared_ptr<BCAnalyticsTargetHost>()> newAccessor) {
  std::lock_guard<std::mutex> lock(accessorMutex);
  accessor = std::move(newAccessor);
}

BCAnalyticsScopedLock::BCAnalyticsScopedLock() : host_(BCAnalyticsTargetHost::shared()) {
  // Without a service there is nothing to share the lock with; a lock of its own keeps the
  // callers' ordering all the same.
  static std::recursive_mutex alone;
  lock_ = std::unique_lock<std::recursive_mutex>(host_ ? host_->analyticsLock() : alone);
}
