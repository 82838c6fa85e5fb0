/*
 * Installs one process-wide terminate handler while callbacks are registered, and passes each
 * escaped C++ exception's details to them. A spin-locked registry holds the callbacks, the handler
 * it replaced and an installed flag, which the throw hook reads to decide whether to record throw
 * stacks. At terminate the handler takes the throw-site frames from the thread's throw record, or
 * from a backtrace of its own. It then draws a message from the common thrown types, runs the
 * callbacks, calls the replaced handler and aborts. Type names are demangled here, and details are
 * wrapped for the uncaught-exception path.
 */
#include "BeaconCrashes/Internals/Util/BCCrashesCXXException.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

namespace {

struct Registry {
  std::atomic_flag lock = ATOMIC_FLAG_INIT;
  // Atomic so BCCrashesCXXRecordingEnabled can read it on every throw without taking the lock; it
  // is written only under the lock.
  std::atomic<bool> installed{false};
  std::terminate_handler previous = nullptr;
  std::vector<BCCrashesCXXExceptionCallback> callbacks;
};

Registry& registry() {
  // Never destroyed: a thread may terminate while the process is exiting.
  static Registry* shared = new Registry();
  return *shared;
}

// Busy-waits with yields. The acquire on taking and the release on clearing order each holder's
// registry reads and writes after those of the holder before it.
class SpinLock {
 public:
  explicit SpinLock(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~SpinLock() { flag_.clear(std::memory_order_release); }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

 private:
  std::atomic_flag& flag_;
};

// A callback that itself terminates would re-enter the handler on this thread and wait forever
// for the lock it holds: a second entry on one thread aborts at once.
thread_local bool insideTerminateHandler = false;

}  // namespace

bool BCCrashesCXXRecordingEnabled() { return registry().installed.load(std::memory_order_relaxed); }

void BCCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(BCCrashesCXXExceptionCallback callback) {
  BCCrashesCXXCurrentThrowRecord();  // creates the record key once
  Registry& r = registry();
  SpinLock hold(r.lock);
  if (!r.installed) {
    // set_terminate answers the handler it replaces, which is kept for chaining. It is captured
    // only on the first install, so later adds never record this handler as its own predecessor.
    r.previous = std::set_terminate(BCCrashesUncaughtCXXTerminateHandler);
    r.installed = true;
  }
  r.callbacks.push_back(callback);
}

void BCCrashesUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(BCCrashesCXXExceptionCallback callback) {
  Registry& r = registry();
  SpinLock hold(r.lock);
  auto found = std::find(r.callbacks.begin(), r.callbacks.end(), callback);
  if (found != r.callbacks.end()) r.callbacks.erase(found);
  // set_terminate answers whatever is current. When that is not this handler, installed stays true
  // and throws go on being recorded.
  if (r.installed && r.callbacks.empty()) {
    const std::terminate_handler replaced = std::set_terminate(r.previous);
    if (replaced == BCCrashesUncaughtCXXTerminateHandler) {
      r.installed = false;
      r.previous = nullptr;
    } else {
      // Someone installed a handler over ours since: theirs stays current.
      std::set_terminate(replaced);
    }
  }
}

std::uint32_t BCCrashesUncaughtCXXExceptionHandlerManager::countCXXExceptionHandler() {
  Registry& r = registry();
  SpinLock hold(r.lock);
  return static_cast<std::uint32_t>(r.callbacks.size());
}

bool BCCrashesUncaughtCXXExceptionHandlerManager::isInstalled() { return BCCrashesCXXRecordingEnabled(); }

void BCCrashesUncaughtCXXTerminateHandler() {
  // A callback that terminates on this thread lands here a second time; it aborts rather than spin
  // on the lock this thread already holds.
  if (insideTerminateHandler) abort();
  insideTerminateHandler = true;
  Registry& r = registry();
  // This is null when terminate runs with no active exception. The callbacks are then skipped, and
  // only the previous handler and abort run.
  std::exception_ptr current = std::current_exception();
  std::terminate_handler previous;
  {
    SpinLock hold(r.lock);
    previous = r.previous;
    if (current) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      BCCrashesCXXExceptionDetails details{};
      details.exception = &current;
      details.typeName = type != nullptr ? type->name() : nullptr;
      std::uintptr_t captured[kBCCrashesCXXMaxFrames];
      if (const BCCrashesCXXThrowRecord* record = BCCrashesCXXCurrentThrowRecord();
          record != nullptr && record->count > 0) {
        // The record's first frame is the throw entry itself, so skipping one frame starts the
        // list at the throw site.
        details.frames = record->frames + 1;
        details.frameCount = record->count - 1;
      } else {
        // Fallback when this thread has no recorded throw. Frame 0 is this handler, so it is
        // dropped: a backtrace of 10 frames gives frames 1 to 9 and frameCount 9.
        void* frames[kBCCrashesCXXMaxFrames];
        const int count = backtrace(frames, kBCCrashesCXXMaxFrames);
        for (int i = 0; i < count; ++i) captured[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
        details.frames = captured + 1;
        details.frameCount = count > 0 ? static_cast<std::uint32_t>(count - 1) : 0;
      }
      std::string message;
      bool hasMessage = true;
      try {
        // Rethrowing lets the catch clauses test the type. A null pointer, or any other type,
        // leaves message null rather than empty.
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (const std::exception* e) {
        if (e != nullptr)
          message = e->what();
        else
          hasMessage = false;
      } catch (const std::string& text) {
        message = text;
      } catch (const std::string* text) {
        if (text != nullptr)
          message = *text;
        else
          hasMessage = false;
      } catch (const char* text) {
        if (text != nullptr)
          message = text;
        else
          hasMessage = false;
      } catch (...) {
        hasMessage = false;
      }
      // message lives until the end of this block, so the pointer stays valid for every callback
      // below.
      details.message = hasMessage ? message.c_str() : nullptr;
      // The callbacks run while the registry lock is held.
      for (BCCrashesCXXExceptionCallback callback : r.callbacks) callback(&details);
    }
  }
  // Chaining happens outside the lock; if the previous handler returns, abort still ends the
  // process.
  if (previous != nullptr) {
    previous();
  }
  abort();
}

std::optional<std::string> BCCrashesDemangle(const char* mangled) {
  if (mangled == nullptr) return std::nullopt;
  int status = 0;
  // __cxa_demangle allocates its result with malloc. It answers null with a nonzero status on
  // failure, and free(nullptr) does nothing.
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::optional<std::string> result;
  if (status == 0 && text != nullptr) result = text;
  free(text);
  return result;
}

BCCrashesCXXExceptionWrapperException::BCCrashesCXXExceptionWrapperException(const BCCrashesCXXExceptionDetails* info)
    : info_(info) {
  const char* typeName = info != nullptr && info->typeName != nullptr ? info->typeName : "";
  // A name that does not demangle is kept in its mangled form.
  name_ = BCCrashesDemangle(typeName).value_or(typeName);
  reason_ = info != nullptr && info->message != nullptr ? info->message : "";
}

std::vector<std::uint64_t> BCCrashesCXXExceptionWrapperException::callStackReturnAddresses() const {
  std::vector<std::uint64_t> addresses;
  if (info_ == nullptr) return addresses;
  // Copies and widens the frames; info_ must still be valid, which holds only during the callback.
  for (std::uint32_t i = 0; i < info_->frameCount; ++i) addresses.push_back(info_->frames[i]);
  return addresses;
}
