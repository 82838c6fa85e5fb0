#pragma once
// The one process-wide instance of a context class, made on first use and dropped by reset, both
// under a lock of its own. Each class gets its own instance and lock, so the contexts share this
// code without sharing any state.

#include <memory>
#include <mutex>

template <typename T>
class BCSharedInstance {
 public:
  static std::shared_ptr<T> get() {
    std::lock_guard<std::mutex> lock(mutex());
    if (!instance()) instance() = std::make_shared<T>();
    return instance();
  }

  static void reset() {
    std::lock_guard<std::mutex> lock(mutex());
    instance().reset();
  }

 private:
  // Function-local statics: made on first use, whatever the order files start in.
  static std::mutex& mutex() {
    static auto* const m = new std::mutex();  // never destroyed, like the instance
    return *m;
  }
  static std::shared_ptr<T>& instance() {
    // Never destroyed: the telemetry's threads still use it while static objects go at exit.
    static auto* const shared = new std::shared_ptr<T>();
    return *shared;
  }
};
