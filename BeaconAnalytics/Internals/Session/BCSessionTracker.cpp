/*
 * Decides when a session opens and stamps prepared logs with its id. start opens a session unless
 * the application is in the background, then watches resign-active and will-become-active notices,
 * which record background and foreground times. Each activation calls renewSessionId, which asks
 * hasSessionTimedOut and, on a timeout, puts a fresh id in the shared context and hands a
 * start-session log to the delegate. channelPrepareLog runs on enqueuing threads without lock_,
 * raising the atomic last-log time that the timeout check reads. stop drops the observers and the
 * id.
 */
#include "BeaconAnalytics/Internals/Session/BCSessionTracker.h"

#include <chrono>
#include <typeinfo>

#include "Beacon/BCStartServiceLog.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconAnalytics/Model/BCAnalyticsConstants.h"
#include "BeaconAnalytics/Model/BCStartSessionLog.h"
#include "platform/app/app_identity.h"
#include "platform/app/application_activity.h"
#include "platform/crypto/uuid.h"
#include "platform/exec/executor.h"

namespace {

// Guarded by probeMutex; while empty, the executable-path check decides.
std::mutex probeMutex;
std::function<bool()> extensionProbe;

bool isApplicationExtension() {
  {
    std::lock_guard<std::mutex> lock(probeMutex);
    // The probe runs with probeMutex held, so a probe that calls setApplicationExtensionProbe
    // would deadlock on this non-recursive mutex.
    if (extensionProbe) return extensionProbe();
  }
  return platform::AppIdentity::main().executablePath.find(".appex/") != std::string::npos;
}

double secondsBetween(platform::Date later, platform::Date earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

}  // namespace

void BCSessionTracker::setApplicationExtensionProbe(std::function<bool()> probe) {
  std::lock_guard<std::mutex> lock(probeMutex);
  extensionProbe = std::move(probe);
}

platform::Date BCSessionTracker::now() {
  return std::chrono::time_point_cast<platform::Date::duration>(platform::Executor::shared().clock().now());
}

BCSessionTracker::BCSessionTracker() : context_(BCSessionContext::sharedInstance()) {
  BCUserDefaults::shared().removeObjectForKey("pastSessionsKey");
}

BCSessionTracker::~BCSessionTracker() {
  resignObserver_.reset();
  activateObserver_.reset();
}

bool BCSessionTracker::isStarted() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return started_;
}

void BCSessionTracker::setDelegate(std::weak_ptr<BCSessionTrackerDelegate> delegate) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  delegate_ = std::move(delegate);
}

std::optional<platform::Date> BCSessionTracker::lastCreatedLogTime() const {
  const auto nanos = lastCreatedLogTime_.load();
  // kNoTime means no ordinary log has been prepared yet.
  if (nanos == kNoTime) return std::nullopt;
  return platform::Date(platform::Date::duration(nanos));
}

void BCSessionTracker::setLastCreatedLogTime(std::optional<platform::Date> time) {
  lastCreatedLogTime_.store(time ? time->time_since_epoch().count() : kNoTime);
}

std::optional<platform::Date> BCSessionTracker::lastEnteredForegroundTime() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return lastEnteredForegroundTime_;
}

std::optional<platform::Date> BCSessionTracker::lastEnteredBackgroundTime() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return lastEnteredBackgroundTime_;
}

bool BCSessionTracker::hasSessionTimedOut() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const auto current = now();
  const auto lastLog = lastCreatedLogTime();
  // No log ever prepared counts as quiet; for an extension the activation times are not consulted,
  // so quiet alone decides.
  const bool quiet = !lastLog || secondsBetween(current, *lastLog) >= sessionTimeout_;
  if (isApplicationExtension()) return quiet;
  const auto& background = lastEnteredBackgroundTime_;
  const auto& foreground = lastEnteredForegroundTime_;
  // Covers a stay in the background that has not ended: with a 20-second timeout, foreground at
  // 90, background at 100 and now 125, the 25 seconds since background suffice.
  const bool stillInactive =
      background && foreground && *background > *foreground && secondsBetween(current, *background) >= sessionTimeout_;
  // Covers a completed stay: background at 100 and foreground at 125 give 25 seconds, enough; a
  // missing foreground counts as 0 seconds, and a foreground before the background gives a
  // negative span, so neither counts.
  const bool wasInactive =
      background && (foreground ? secondsBetween(*foreground, *background) : 0.0) >= sessionTimeout_;
  return quiet && (stillInactive || wasInactive);
}

void BCSessionTracker::renewSessionId() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!started_) return;
  // An existing id survives until a timeout; with no id, a session always opens.
  if (context_->sessionId() && !hasSessionTimedOut()) return;
  auto fresh = platform::uuidV4String();
  if (!fresh) {  // the current session goes on; the next activation tries again
    BCLogError(kBCAnalyticsLogTag, "Cannot make a session id: " + fresh.errorMessage());
    return;
  }
  const std::string sessionId = std::move(fresh).value();
  context_->setSessionId(sessionId);
  BCLogInfo(kBCAnalyticsLogTag, "New session ID: " + sessionId);
  auto log = std::make_shared<BCStartSessionLog>();
  log->setSid(sessionId);
  // If the delegate is gone, the start-session log is dropped, though the new id stays in the
  // context.
  if (auto delegate = delegate_.lock()) delegate->sessionTrackerProcessLog(*this, log);
}

void BCSessionTracker::start() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (started_) return;
  started_ = true;
  // In the background the session is left for the first activation to open.
  if (BCUtility::applicationState() < BCApplicationStateBackground) renewSessionId();
  auto& center = platform::NotificationCenter::defaultCenter();
  // Weak captures keep the observers from owning the tracker; weak_from_this is empty unless a
  // shared_ptr owns the tracker, and then both handlers do nothing.
  std::weak_ptr<BCSessionTracker> weak = weak_from_this();
  resignObserver_ =
      platform::ObserverRegistration(center, center.addObserver(platform::kApplicationDidResignActiveNotification,
                                                                nullptr, [weak](const platform::Notification&) {
                                                                  if (auto self = weak.lock())
                                                                    self->applicationDidEnterBackground();
                                                                }));
  activateObserver_ =
      platform::ObserverRegistration(center, center.addObserver(platform::kApplicationWillBecomeActiveNotification,
                                                                nullptr, [weak](const platform::Notification&) {
                                                                  if (auto self = weak.lock())
                                                                    self->applicationWillEnterForeground();
                                                                }));
}

void BCSessionTracker::stop() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!started_) return;
  resignObserver_.reset();
  activateObserver_.reset();
  started_ = false;
  // With no id left, the next renewSessionId after a later start opens a fresh session whatever
  // the timeout.
  context_->setSessionId(std::nullopt);
}

void BCSessionTracker::applicationDidEnterBackground() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  lastEnteredBackgroundTime_ = now();
}

void BCSessionTracker::applicationWillEnterForeground() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  lastEnteredForegroundTime_ = now();
  renewSessionId();
}

namespace {

// How the tracker prepares a log of a class.
enum class Preparing { Nothing, TimeOnly, SessionAndTime };

Preparing preparingOf(const BCLog& log) {
  // Checked first: these two log kinds get neither the id nor a time, so they never count as
  // activity.
  if (dynamic_cast<const BCStartSessionLog*>(&log) || dynamic_cast<const BCStartServiceLog*>(&log))
    return Preparing::Nothing;
  // Logs that keep their own id still count as activity through the time.
  return dynamic_cast<const BCNoAutoAssignSessionIdLog*>(&log) ? Preparing::TimeOnly : Preparing::SessionAndTime;
}

// The answer depends on the log's class alone: kept for the last class seen on this thread, so a
// run of logs of one class (a burst of events) searches the class graph once.
Preparing preparingOfClassOf(const BCLog& log) {
  thread_local const std::type_info* lastClass = nullptr;
  thread_local Preparing lastPreparing = Preparing::Nothing;
  const std::type_info* type = &typeid(log);
  // Compared by type_info address: a new class on this thread recomputes, a repeat reuses the
  // cached answer.
  if (type != lastClass) {
    lastPreparing = preparingOf(log);
    lastClass = type;
  }
  return lastPreparing;
}

}  // namespace

void BCSessionTracker::channelPrepareLog(BCChannelUnitProtocol&, const BCLogPtr& log) {
  if (!log) return;
  const Preparing preparing = preparingOfClassOf(*log);
  if (preparing == Preparing::Nothing) return;
  // Writes an empty id when no session is open, as before start or after stop.
  if (preparing == Preparing::SessionAndTime) log->setSid(context_->sessionId());
  // Logs are prepared on many threads at once: one that read the clock before another was
  // preempted in between must not move the time back (kNoTime is the smallest value).
  const std::int64_t created = now().time_since_epoch().count();
  std::int64_t seen = lastCreatedLogTime_.load();
  // Keeps the maximum: on failure compare_exchange_weak reloads seen, so a thread holding 100 that
  // lost to 105 stops, since 105 is not below 100; spurious failures just retry.
  while (seen < created && !lastCreatedLogTime_.compare_exchange_weak(seen, created)) {}
}
