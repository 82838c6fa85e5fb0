#pragma once
// Retrying a failed request, shared by the ingestions' calls and the HTTP client's calls.
//
// BCRetryPolicy: the intervals between attempts and the randomised delay drawn from them.
// BCRetryTimer: one call's retry count and its one-shot retry timer. It takes its own lock, never
// calls out while holding it, and cancels timers outside it, so its owner may call it under any
// lock of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/exec/timer.h"

class BCRetryPolicy {
 public:
  using Interval = std::chrono::milliseconds;
  // What a delay is counted in. The ingestions wait whole seconds (10 s gives 5 to 9 s, 1 s gives
  // nothing); the general HTTP client waits milliseconds (10 s gives 5000 to 9999 ms, 1 s gives
  // 500 to 999 ms).
  enum class Unit { Seconds, Milliseconds };
  // 10 s, 5 min, 20 min.
  static std::vector<Interval> defaultIntervals();

  explicit BCRetryPolicy(std::vector<Interval> intervals = defaultIntervals(), Unit unit = Unit::Seconds)
      : intervals_(std::move(intervals)), unit_(unit) {}

  std::size_t maxRetries() const { return intervals_.size(); }
  // Half the interval plus a uniform random part below the other half, both in the policy's unit
  // (the interval cut to it and halved as an integer); 0 past the last one.
  Interval delayForRetryCount(std::size_t retryCount) const;

 private:
  std::vector<Interval> intervals_;
  Unit unit_;
};

class BCRetryTimer {
 public:
  using Interval = BCRetryPolicy::Interval;
  explicit BCRetryTimer(BCRetryPolicy policy) : policy_(std::move(policy)) {}
  ~BCRetryTimer() { reset(); }
  BCRetryTimer(const BCRetryTimer&) = delete;
  BCRetryTimer& operator=(const BCRetryTimer&) = delete;

  const BCRetryPolicy& policy() const { return policy_; }
  std::size_t retryCount() const;
  bool hasReachedMaxRetries() const;
  // True while an armed timer has not fired yet.
  bool hasPendingTimer() const;

  // Stops the armed timer, keeping the count.
  void cancel();
  // Stops the armed timer and starts counting from zero again.
  void reset();

  // Logs the failed attempt and arms the timer: after `retryAfter` when given, else after the
  // randomised delay of the current retry; counts the retry. `fire` runs on the global queue
  // while `owner` (which holds this timer) lives; the timer counts as fired before `fire` runs,
  // so `fire` may arm the next one.
  void start(std::int64_t statusCode, std::optional<Interval> retryAfter, std::weak_ptr<const void> owner,
             std::function<void()> fire);

 private:
  const BCRetryPolicy policy_;
  mutable std::mutex mutex_;
  std::size_t retryCount_ = 0;
  std::uint64_t generation_ = 0;  // tells a firing whether its timer is still the armed one
  platform::Timer timer_;
};
