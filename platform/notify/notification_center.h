#pragma once
// NotificationCenter: named notifications broadcast within the process. Observers register for a
// name (or every name) and optionally one sender; a post calls the matching observers synchronously,
// on the posting thread, in registration order. userInfo is a platform::Value dictionary.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/data/value.h"

namespace platform {

struct Notification {
  std::string name;
  const void* sender = nullptr;  // identity of the posting object; nullptr when there is none
  Value userInfo;                // a dictionary, or null when the post carried none
};

class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  // Identifies one registration; 0 is never issued.
  struct Token {
    std::uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
    friend bool operator==(Token a, Token b) { return a.id == b.id; }
  };

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  static NotificationCenter& defaultCenter();

  // Observes `name` (empty: every name) posted by `senderFilter` (nullptr: by any sender, or none).
  // Throws std::invalid_argument for an empty callback.
  Token addObserver(std::string name, const void* senderFilter, Callback callback);
  // Ends a registration: once this returns, the callback is not called again on this thread, and no
  // later post calls it. Safe from inside any callback, including the observer's own; unknown or
  // already removed tokens are ignored.
  void removeObserver(Token token);

  // Calls every matching observer registered when the post starts. userInfo must be a dictionary or
  // null (std::invalid_argument otherwise).
  void post(const std::string& name, const void* sender = nullptr, Value userInfo = Value());

  std::size_t observerCount() const;

 private:
  struct Registration;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Registration>> registrations_;
  std::uint64_t nextId_ = 1;
};

// Removes its registration when destroyed (move-only); for observers that live as long as an object.
class ObserverRegistration {
 public:
  ObserverRegistration() = default;
  ObserverRegistration(NotificationCenter& center, NotificationCenter::Token token) : center_(&center), token_(token) {}
  ObserverRegistration(ObserverRegistration&& other) noexcept { *this = std::move(other); }
  ObserverRegistration& operator=(ObserverRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      center_ = other.center_;
      token_ = other.token_;
      other.center_ = nullptr;
      other.token_ = {};
    }
    return *this;
  }
  ~ObserverRegistration() { reset(); }

  void reset() {
    if (center_ && token_) center_->removeObserver(token_);
    center_ = nullptr;
    token_ = {};
  }
  NotificationCenter::Token token() const { return token_; }

 private:
  NotificationCenter* center_ = nullptr;
  NotificationCenter::Token token_;
};

}  // namespace platform
