/*
 * Implements the forwarder's delegate list and the process-wide trace buffer. Registration and the
 * copying of the list both go through mutex_, and forwardInvocation also holds forwardMutex_ for
 * the whole fan-out, so one call is delivered to all its delegates before the next begins. Trace
 * blocks queue in a single buffer until the first flushTraceBuffer, which runs them; every block
 * added after that runs at once. The shared app forwarder is created under its own mutex and reads
 * its switch at creation.
 */
#include "Beacon/Internals/DelegateForwarder/BCDelegateForwarder.h"

#include <algorithm>

#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/app/app_identity.h"

namespace {

struct TraceBuffer {
  std::mutex mutex;
  bool flushed = false;
  std::vector<BCDelegateForwarder::TraceBlock> blocks;
};

TraceBuffer& traceBuffer() {
  static TraceBuffer buffer;
  return buffer;
}

// Empty text, as for a missing key, gives the default. Any other text not in the list, such as
// "no" or "0", means false.
bool infoBoolean(const std::string& text, bool absent) {
  if (text.empty()) return absent;
  return text == "1" || text == "YES" || text == "yes" || text == "true" || text == "TRUE";
}

std::mutex sharedForwarderMutex;
std::shared_ptr<BCAppDelegateForwarder> sharedForwarder;

}  // namespace

void BCDelegateForwarder::setEnabledFromPlistForKey(const std::string& key) {
  const bool enabled = infoBoolean(platform::AppIdentity::main().infoString(key), true);
  setEnabled(enabled);
  // The message goes through the trace buffer because the log level may not be set yet when the
  // shared forwarder is created.
  addTraceBlock([key, enabled] {
    BCLogDebug(kBCLogTag,
               enabled ? "Delegate forwarder for info.plist key '" + key + "' enabled. It may use swizzling."
                       : "Delegate forwarder for info.plist key '" + key + "' disabled. It won't use swizzling.");
  });
}

void BCDelegateForwarder::setEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = enabled;
  // Because the list is cleared here, enabling again starts with no delegates. addDelegate and
  // removeDelegate are ignored while the forwarder is disabled.
  if (!enabled) delegates_.clear();
}

bool BCDelegateForwarder::isEnabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

void BCDelegateForwarder::addDelegate(const std::shared_ptr<BCCustomApplicationDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_ || !delegate) return;
  for (const auto& d : delegates_)
    if (d.lock() == delegate) return;
  delegates_.push_back(delegate);
}

void BCDelegateForwarder::removeDelegate(const std::shared_ptr<BCCustomApplicationDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_) return;
  // Entries whose delegate has already gone are removed too, not only the one passed in.
  delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                  [&](const auto& d) {
                                    auto strong = d.lock();
                                    return !strong || strong == delegate;
                                  }),
                   delegates_.end());
}

void BCDelegateForwarder::forwardInvocation(const std::string& selector,
                                            const std::function<void(BCCustomApplicationDelegate&)>& invoke) {
  std::lock_guard<std::mutex> fanOut(forwardMutex_);
  std::vector<std::shared_ptr<BCCustomApplicationDelegate>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : delegates_)
      if (auto strong = d.lock()) live.push_back(std::move(strong));
  }
  for (const auto& d : live)
    if (d->respondsToSelector(selector)) invoke(*d);
}

void BCDelegateForwarder::addTraceBlock(TraceBlock block) {
  auto& buffer = traceBuffer();
  std::unique_lock<std::mutex> lock(buffer.mutex);
  // Once the buffer is flushed, blocks run at once and outside the lock, so a block that adds
  // another block does not block on buffer.mutex.
  if (buffer.flushed) {
    lock.unlock();
    block();
    return;
  }
  // The first queued block is a start marker, so the flushed output begins with that message.
  if (buffer.blocks.empty()) buffer.blocks.push_back([] { BCLogVerbose(kBCLogTag, "Start buffering traces."); });
  buffer.blocks.push_back(std::move(block));
}

void BCDelegateForwarder::flushTraceBuffer() {
  auto& buffer = traceBuffer();
  std::vector<TraceBlock> blocks;
  {
    std::lock_guard<std::mutex> lock(buffer.mutex);
    // A second flush does nothing. Only resetTraceBufferForTesting makes buffering start again.
    if (buffer.flushed) return;
    buffer.flushed = true;
    blocks.swap(buffer.blocks);
  }
  // Blocks run outside the lock, in the order they were added. A block added by another thread
  // meanwhile sees flushed set and runs at once.
  for (auto& block : blocks) block();
  BCLogVerbose(kBCLogTag, "Stop buffering traces, flushed.");
}

void BCDelegateForwarder::resetTraceBufferForTesting() {
  auto& buffer = traceBuffer();
  std::lock_guard<std::mutex> lock(buffer.mutex);
  buffer.flushed = false;
  buffer.blocks.clear();
}

std::shared_ptr<BCAppDelegateForwarder> BCAppDelegateForwarder::sharedInstance() {
  std::lock_guard<std::mutex> lock(sharedForwarderMutex);
  if (!sharedForwarder) {
    sharedForwarder = std::make_shared<BCAppDelegateForwarder>();
    // The switch is read while sharedForwarderMutex is held, so no caller receives the instance
    // before it is enabled or disabled.
    sharedForwarder->setEnabledFromPlistForKey(kEnabledKey);
  }
  return sharedForwarder;
}

void BCAppDelegateForwarder::resetSharedInstance() {
  std::lock_guard<std::mutex> lock(sharedForwarderMutex);
  sharedForwarder.reset();
}
