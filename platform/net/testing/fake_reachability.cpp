/*
 * Keeps all fake reachability state in a shared Control guarded by its mutex. setFlags changes the
 * flags and posts the scheduled callback only on a real change. flags(), schedule() and
 * unschedule() read or replace that same state under the lock.
 */
#include "platform/net/testing/fake_reachability.h"

#include "platform/exec/executor.h"

namespace platform {

void FakeReachabilitySource::Control::setFlags(std::uint32_t newFlags) {
  std::shared_ptr<Callback> cb;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (flags == newFlags) return;
    flags = newFlags;
    // Copying the shared_ptr keeps the callback alive for the posted task even if unschedule()
    // resets it before the main queue runs.
    cb = callback;
  }
  if (cb) Executor::shared().mainQueue()->async([cb, newFlags] { (*cb)(newFlags); });
}

std::optional<std::uint32_t> FakeReachabilitySource::flags() {
  std::lock_guard<std::mutex> lock(control_->mutex);
  if (!control_->readable) return std::nullopt;
  return control_->flags;
}

bool FakeReachabilitySource::schedule(Callback callback) {
  std::lock_guard<std::mutex> lock(control_->mutex);
  if (control_->scheduleFails) return false;
  ++control_->scheduleCount;
  control_->callback = std::make_shared<Callback>(std::move(callback));
  return true;
}

void FakeReachabilitySource::unschedule() {
  std::lock_guard<std::mutex> lock(control_->mutex);
  control_->callback.reset();
}

}  // namespace platform
