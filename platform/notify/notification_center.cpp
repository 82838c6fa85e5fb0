/*
 * Keeps registrations as shared pointers in a vector guarded by a mutex, with ids taken from a
 * counter that starts at 1. A post copies the matching registrations while holding the lock, then
 * calls them after releasing it, so callbacks may add or remove observers. Each call first checks
 * the registration's removed flag, so an observer removed during a post is not called later in
 * that post.
 */
#include "platform/notify/notification_center.h"

#include <atomic>
#include <stdexcept>

namespace platform {

struct NotificationCenter::Registration {
  std::uint64_t id;
  std::string name;
  const void* sender;
  Callback callback;
  // Set under the mutex by removeObserver and read by post without it, so it must be atomic.
  std::atomic<bool> removed{false};

  // An empty name matches every name and a null sender filter matches any sender: a registration
  // ("", nullptr) receives every post.
  bool matches(const std::string& postedName, const void* postedSender) const {
    return (name.empty() || name == postedName) && (sender == nullptr || sender == postedSender);
  }
};

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers may be removed by objects torn down while the process exits.
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* senderFilter,
                                                          Callback callback) {
  if (!callback) throw std::invalid_argument("NotificationCenter::addObserver: empty callback");
  auto registration = std::make_shared<Registration>();
  registration->name = std::move(name);
  registration->sender = senderFilter;
  registration->callback = std::move(callback);
  std::lock_guard lock(mutex_);
  registration->id = nextId_++;
  registrations_.push_back(registration);
  return Token{registration->id};
}

void NotificationCenter::removeObserver(Token token) {
  std::shared_ptr<Registration> removed;  // its callback is destroyed outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    if ((*it)->id == token.id) {
      (*it)->removed.store(true);
      // Moving the pointer out keeps the registration alive until after the lock is released,
      // since `removed` is declared before the lock guard.
      removed = std::move(*it);
      registrations_.erase(it);
      break;
    }
  }
}

void NotificationCenter::post(const std::string& name, const void* sender, Value userInfo) {
  if (!userInfo.isNull() && !userInfo.isDictionary())
    throw std::invalid_argument("NotificationCenter::post: userInfo of \"" + name + "\" must be a dictionary, not " +
                                userInfo.kindName());
  std::vector<std::shared_ptr<Registration>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& registration : registrations_)
      if (registration->matches(name, sender)) matching.push_back(registration);
  }
  // A single Notification is built and passed by reference to every callback.
  const Notification notification{name, sender, std::move(userInfo)};
  for (const auto& registration : matching)
    if (!registration->removed.load()) registration->callback(notification);
}

std::size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(mutex_);
  return registrations_.size();
}

}  // namespace platform
