#pragma once
// A weak set of channel delegates. The list itself is never changed: adding or removing makes a
// new one under the lock, and a notification walks the list it found, outside the lock. So a
// delegate may add or remove delegates from inside a call (the change takes effect at the next
// notification), and a notification, which runs for every log enqueued, copies nothing.
// A notification takes the list without the lock: the callers' threads and the group's queue
// notify all the time, and a lock they share made one of them sleep and the other pay for waking
// it (several microseconds on a virtual machine) on a few percent of the logs tracked.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Beacon/Internals/Channel/BCChannelProtocol.h"

class BCChannelDelegateSet {
 public:
  void add(const std::shared_ptr<BCChannelDelegate>& delegate) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto list = current();
    for (const auto& d : *list)
      if (d.lock() == delegate) return;
    auto next = std::make_shared<List>();
    next->reserve(list->size() + 1);
    for (const auto& d : *list)
      if (!d.expired()) next->push_back(d);
    next->push_back(delegate);
    delegates_.store(std::move(next));
  }
  void remove(const std::shared_ptr<BCChannelDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<List>();
    for (const auto& d : *current()) {
      auto strong = d.lock();
      if (strong && strong != delegate) next->push_back(d);
    }
    delegates_.store(std::move(next));
  }
  // The live delegates, in the order they were added.
  std::vector<std::shared_ptr<BCChannelDelegate>> snapshot() const {
    std::vector<std::shared_ptr<BCChannelDelegate>> live;
    const auto list = current();
    live.reserve(list->size());
    for (const auto& d : *list)
      if (auto strong = d.lock()) live.push_back(std::move(strong));
    return live;
  }
  template <typename F>
  void forEach(F&& f) const {
    const auto list = current();
    for (const auto& d : *list)
      if (auto strong = d.lock()) f(*strong);
  }
  // Asks each delegate in turn; true as soon as one answers true (the rest are not asked).
  bool anyShouldFilter(BCChannelUnitProtocol& unit, const BCLogPtr& log) const {
    const auto list = current();
    for (const auto& d : *list)
      if (auto strong = d.lock(); strong && strong->channelUnitShouldFilterLog(unit, log)) return true;
    return false;
  }

 private:
  using List = std::vector<std::weak_ptr<BCChannelDelegate>>;
  std::shared_ptr<const List> current() const { return delegates_.load(); }
  std::mutex mutex_;  // one change at a time
  std::atomic<std::shared_ptr<const List>> delegates_{std::make_shared<const List>()};
};
