#pragma once
// A weak set of channel delegates under its own lock. Notifications run on a snapshot taken under
// the lock and are made outside it, so a delegate may add or remove delegates from inside a call;
// the change takes effect at the next notification.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "Beacon/Internals/Channel/BCChannelProtocol.h"

class BCChannelDelegateSet {
 public:
  void add(const std::shared_ptr<BCChannelDelegate>& delegate) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(mutex_);
    prune();
    for (const auto& d : delegates_)
      if (d.lock() == delegate) return;
    delegates_.push_back(delegate);
  }
  void remove(const std::shared_ptr<BCChannelDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                    [&](const auto& d) {
                                      auto strong = d.lock();
                                      return !strong || strong == delegate;
                                    }),
                     delegates_.end());
  }
  // The live delegates, in the order they were added.
  std::vector<std::shared_ptr<BCChannelDelegate>> snapshot() const {
    std::vector<std::shared_ptr<BCChannelDelegate>> live;
    std::lock_guard<std::mutex> lock(mutex_);
    live.reserve(delegates_.size());
    for (const auto& d : delegates_)
      if (auto strong = d.lock()) live.push_back(std::move(strong));
    return live;
  }
  template <typename F>
  void forEach(F&& f) const {
    for (const auto& d : snapshot()) f(*d);
  }
  // Asks each delegate in turn; true as soon as one answers true (the rest are not asked).
  bool anyShouldFilter(BCChannelUnitProtocol& unit, const BCLogPtr& log) const {
    for (const auto& d : snapshot())
      if (d->channelUnitShouldFilterLog(unit, log)) return true;
    return false;
  }

 private:
  void prune() {
    delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(), [](const auto& d) { return d.expired(); }),
                     delegates_.end());
  }
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<BCChannelDelegate>> delegates_;
};
