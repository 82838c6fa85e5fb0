/*
 * Randomised retry delays and a one-shot timer per failing call. start computes the delay from the
 * count under the lock, bumps the count and a generation number, and arms the timer. cancel and
 * reset bump the generation too, so a firing that was already queued sees a different number and
 * does nothing. Every timer taken out of timer_ is cancelled after the lock is released.
 */
#include "Beacon/Internals/Network/BCRetry.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "platform/exec/executor.h"

std::vector<BCRetryPolicy::Interval> BCRetryPolicy::defaultIntervals() {
  return {std::chrono::seconds(10), std::chrono::seconds(300), std::chrono::seconds(1200)};
}

BCRetryPolicy::Interval BCRetryPolicy::delayForRetryCount(std::size_t retryCount) const {
  // Past the last interval the delay is zero.
  if (retryCount >= intervals_.size()) return Interval(0);
  // Counted in the policy's unit throughout: the interval is cut to it and halved as an integer,
  // so in seconds 3 s waits 1 s and 1 s does not wait at all.
  const std::int64_t perUnit = unit_ == Unit::Seconds ? 1000 : 1;
  const std::int64_t units = intervals_[retryCount].count() / perUnit;
  // Clamped to 0..UINT32_MAX to fit the 32-bit distribution; 10 s in seconds gives half 5, in
  // milliseconds half 5000.
  const auto half = static_cast<std::uint32_t>(std::clamp<std::int64_t>(units, 0, UINT32_MAX)) / 2;
  // Needed because the distribution's upper bound half - 1 would wrap for zero.
  if (half == 0) return Interval(0);
  // One generator per thread, so concurrent calls share no random state.
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> extra(0, half - 1);
  // Back to milliseconds: half 5 plus a draw of 0 to 4 gives 5000 to 9000 ms in seconds.
  return Interval((static_cast<std::int64_t>(half) + extra(random)) * perUnit);
}

std::size_t BCRetryTimer::retryCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return retryCount_;
}

bool BCRetryTimer::hasReachedMaxRetries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return retryCount_ >= policy_.maxRetries();
}

bool BCRetryTimer::hasPendingTimer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timer_.isValid();
}

void BCRetryTimer::cancel() {
  platform::Timer armed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed = std::exchange(timer_, platform::Timer());
    // A firing already dispatched will find its generation stale and skip fire.
    ++generation_;
  }
  armed.cancel();
}

void BCRetryTimer::reset() {
  platform::Timer armed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed = std::exchange(timer_, platform::Timer());
    ++generation_;
    retryCount_ = 0;
  }
  armed.cancel();
}

void BCRetryTimer::start(std::int64_t statusCode, std::optional<Interval> retryAfter, std::weak_ptr<const void> owner,
                         std::function<void()> fire) {
  platform::Timer previous;
  std::size_t attempt = 0;
  Interval delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(timer_, platform::Timer());
    // A given retryAfter overrides the policy; the count is read before it is incremented, so the
    // first retry uses the first interval.
    delay = retryAfter ? *retryAfter : policy_.delayForRetryCount(retryCount_);
    attempt = retryCount_++;
    const std::uint64_t generation = ++generation_;
    auto& executor = platform::Executor::shared();
    timer_ = executor.scheduleTimer(executor.globalQueue(),
                                    platform::TimerSpec::once(executor.clock().now() + delay, std::chrono::seconds(1)),
                                    [this, owner = std::move(owner), generation, fire = std::move(fire)] {
                                      // The owner holds this timer: while it is held here, so is the timer.
                                      auto alive = owner.lock();
                                      if (!alive) return;
                                      {
                                        std::lock_guard<std::mutex> inner(mutex_);
                                        if (generation != generation_) return;  // cancelled or re-armed meanwhile
                                        timer_ = platform::Timer();             // fired: `fire` may arm the next one
                                      }
                                      fire();
                                    });
  }
  // Cancelled outside the lock, as in cancel and reset.
  previous.cancel();
  BCLogWarning(kBCLogTag,
               BCStringWithFormat("Call attempt #%zu failed with status code: %lld, it "
                                  "will be retried in %lld ms.",
                                  attempt, static_cast<long long>(statusCode), static_cast<long long>(delay.count())));
}
