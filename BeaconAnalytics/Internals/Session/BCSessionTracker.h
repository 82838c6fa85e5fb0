#pragma once
// BCSessionTracker: decides when a usage session begins. A new session (a fresh id in the
// session context and a "startSession" log handed to the delegate) opens at start, and at an
// activation of the application after at least `sessionTimeout` seconds inactive with no
// ordinary log prepared during that time. While started it is a channel delegate: it stamps the
// current session id on every log prepared, except the start-session and start-service logs and
// logs that keep their own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Beacon/Internals/Channel/BCChannelProtocol.h"
#include "Beacon/Internals/Context/BCSessionContext.h"
#include "platform/notify/notification_center.h"

class BCSessionTracker;

class BCSessionTrackerDelegate {
 public:
  virtual ~BCSessionTrackerDelegate() = default;
  virtual void sessionTrackerProcessLog(BCSessionTracker& tracker, const BCLogPtr& log) = 0;
};

class BCSessionTracker : public BCChannelDelegate, public std::enable_shared_from_this<BCSessionTracker> {
 public:
  static constexpr double kDefaultSessionTimeout = 20.0;

  // Removes the obsolete "pastSessionsKey" entry from the settings.
  BCSessionTracker();
  ~BCSessionTracker() override;

  void start();
  void stop();
  bool isStarted() const;
  // Opens a new session when started and the current one has ended (or there is none).
  void renewSessionId();
  bool hasSessionTimedOut();

  // The application's activation notices.
  void applicationDidEnterBackground();
  void applicationWillEnterForeground();

  void channelPrepareLog(BCChannelUnitProtocol& channel, const BCLogPtr& log) override;

  // The delegate is held weakly (the service that owns the tracker is its delegate).
  void setDelegate(std::weak_ptr<BCSessionTrackerDelegate> delegate);
  double sessionTimeout() const { return sessionTimeout_; }
  void setSessionTimeout(double seconds) { sessionTimeout_ = seconds; }
  std::optional<platform::Date> lastCreatedLogTime() const;
  void setLastCreatedLogTime(std::optional<platform::Date> time);
  std::optional<platform::Date> lastEnteredForegroundTime() const;
  std::optional<platform::Date> lastEnteredBackgroundTime() const;
  std::shared_ptr<BCSessionContext> context() const { return context_; }

  // Whether the process is an application extension (the executable lies in an ".appex/"
  // bundle); replaceable for tests. Empty restores the default.
  static void setApplicationExtensionProbe(std::function<bool()> probe);

 private:
  static platform::Date now();

  mutable std::recursive_mutex lock_;
  bool started_ = false;
  std::weak_ptr<BCSessionTrackerDelegate> delegate_;
  double sessionTimeout_ = kDefaultSessionTimeout;
  // Written on every enqueuing thread without the lock: nanoseconds since 1970, or kNoTime.
  static constexpr std::int64_t kNoTime = INT64_MIN;
  std::atomic<std::int64_t> lastCreatedLogTime_{kNoTime};
  std::optional<platform::Date> lastEnteredForegroundTime_;
  std::optional<platform::Date> lastEnteredBackgroundTime_;
  std::shared_ptr<BCSessionContext> context_;
  platform::ObserverRegistration resignObserver_;
  platform::ObserverRegistration activateObserver_;
};
