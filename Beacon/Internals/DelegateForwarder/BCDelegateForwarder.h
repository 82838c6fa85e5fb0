#pragma once
// BCDelegateForwarder: lets the telemetry observe calls made to the application's delegate. There
// is no method replacement here: the application's delegate (or a proxy in front of it) hands each
// call to the forwarder explicitly, and the forwarder passes it on to the telemetry's registered
// delegates that answer it, in registration order. For calls whose name ends in
// "returnedValue:", each delegate receives the previous answer and may replace it; with no
// answering delegate the original answer passes through unchanged.
//
// The switch comes from the application's information dictionary; a missing key means enabled.
// Trace messages made before the telemetry's log level is set are buffered and emitted when it is
// (flushTraceBuffer).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A telemetry delegate of the application: it names the calls it answers.
class BCCustomApplicationDelegate {
 public:
  virtual ~BCCustomApplicationDelegate() = default;
  virtual bool respondsToSelector(const std::string& selector) const = 0;
};

class BCDelegateForwarder {
 public:
  using TraceBlock = std::function<void()>;

  BCDelegateForwarder() = default;
  virtual ~BCDelegateForwarder() = default;

  // Reads the boolean under `key` from the information dictionary (absent: enabled).
  void setEnabledFromPlistForKey(const std::string& key);
  // Disabling also forgets every registered delegate.
  void setEnabled(bool enabled);
  bool isEnabled();
  // Registration works only while enabled; delegates are held weakly.
  void addDelegate(const std::shared_ptr<BCCustomApplicationDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<BCCustomApplicationDelegate>& delegate);

  // Passes one call on to every registered delegate that answers it.
  void forwardInvocation(const std::string& selector, const std::function<void(BCCustomApplicationDelegate&)>& invoke);
  // The same for a "...returnedValue:" call: the chain of answers, starting from the original.
  template <typename T>
  T forwardReturnedValue(const std::string& selector, T originalValue,
                         const std::function<T(BCCustomApplicationDelegate&, T)>& invoke) {
    T value = std::move(originalValue);
    forwardInvocation(selector, [&](BCCustomApplicationDelegate& d) { value = invoke(d, value); });
    return value;
  }

  // ---- the trace buffer (process-wide) ----
  static void addTraceBlock(TraceBlock block);
  static void flushTraceBuffer();
  // A fresh buffer, as at process start (tests).
  static void resetTraceBufferForTesting();

 private:
  std::mutex mutex_;
  bool enabled_ = true;
  std::vector<std::weak_ptr<BCCustomApplicationDelegate>> delegates_;
  std::mutex forwardMutex_;  // held for the whole fan-out of one call
};

// The forwarder for the application object's delegate; its switch is the information key
// "BeaconAppDelegateForwarderEnabled".
class BCAppDelegateForwarder : public BCDelegateForwarder {
 public:
  static constexpr const char* kEnabledKey = "BeaconAppDelegateForwarderEnabled";
  // Created on first use, reading its switch then.
  static std::shared_ptr<BCAppDelegateForwarder> sharedInstance();
  static void resetSharedInstance();
};
