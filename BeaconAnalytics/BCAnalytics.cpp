/*
 * Implements the analytics service. Static class operations forward to one shared instance, which
 * is created on first use under sharedMutex. Instance methods take the recursive instance lock,
 * drop calls made before start or while disabled, and turn tracking calls into event and page logs
 * with filtered properties. Each log is enqueued in the normal or the critical channel unit,
 * chosen from the flags. Transmission targets are cached per token, and the target for the token
 * given at start becomes the default one. Enabling the service, when it was started from the
 * application, registers the session tracker and the service as channel-group delegates. Channel
 * callbacks then reach the user delegate, chosen by log type.
 */
#include "BeaconAnalytics/BCAnalytics.h"

#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconAnalytics/BCAnalyticsCategory.h"
#include "BeaconAnalytics/Model/BCAnalyticsModelClasses.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconAnalytics/Model/BCPageLog.h"
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsTransmissionTarget.h"
#include "platform/crypto/uuid.h"
#include "platform/exec/executor.h"

namespace {

// This mutex guards only the creation and reset of sharedAnalytics. The service's own state uses
// the recursive instance lock.
std::mutex sharedMutex;
std::shared_ptr<BCAnalytics> sharedAnalytics;

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

// ---- the shared instance and the class operations ----

std::shared_ptr<BCAnalytics> BCAnalytics::sharedInstance() {
  std::lock_guard<std::mutex> lock(sharedMutex);
  if (!sharedAnalytics) {
    sharedAnalytics = std::make_shared<BCAnalytics>();
    // The tracker is given the shared pointer, which exists only once make_shared has returned, so
    // the tracker's logs come back through sessionTrackerProcessLog.
    sharedAnalytics->sessionTracker_->setDelegate(sharedAnalytics);
    // Targets reach the service through its host interface.
    BCAnalyticsTargetHost::setSharedAccessor([] { return std::shared_ptr<BCAnalyticsTargetHost>(sharedInstance()); });
  }
  return sharedAnalytics;
}

void BCAnalytics::resetSharedInstance() {
  std::lock_guard<std::mutex> lock(sharedMutex);
  // This drops only the static reference. Callers still holding the old pointer keep that instance
  // alive.
  sharedAnalytics.reset();
}

BCServiceClass BCAnalytics::serviceClass() {
  return {"BCAnalytics", [] { return std::shared_ptr<BCServiceAbstract>(sharedInstance()); }};
}

void BCAnalytics::trackEvent(const std::optional<std::string>& name) {
  // No properties and normal persistence.
  trackEvent(name, std::optional<StringProperties>(), kFlagsNormal);
}

void BCAnalytics::trackEvent(const std::optional<std::string>& name, const std::optional<StringProperties>& properties,
                             std::uint64_t flags) {
  // An empty target means the event later falls back to the default transmission target, if there
  // is one.
  sharedInstance()->trackEvent(name, properties, TargetPtr(), flags);
}

void BCAnalytics::trackEvent(const std::optional<std::string>& name,
                             const std::shared_ptr<BCEventProperties>& properties, std::uint64_t flags) {
  sharedInstance()->trackEvent(name, properties, TargetPtr(), flags);
}

void BCAnalytics::trackPage(const std::optional<std::string>& name) { trackPage(name, std::nullopt); }

void BCAnalytics::trackPage(const std::optional<std::string>& name, const std::optional<StringProperties>& properties) {
  sharedInstance()->trackPageWithProperties(name, properties);
}

// Each class operation creates the shared instance first if none exists.
void BCAnalytics::classPause() { sharedInstance()->pause(); }
void BCAnalytics::classResume() { sharedInstance()->resume(); }
void BCAnalytics::classSetAutoPageTrackingEnabled(bool enabled) {
  sharedInstance()->setAutoPageTrackingEnabled(enabled);
}
bool BCAnalytics::classIsAutoPageTrackingEnabled() { return sharedInstance()->isAutoPageTrackingEnabled(); }
void BCAnalytics::classSetTransmissionInterval(std::uint64_t seconds) {
  sharedInstance()->setTransmissionInterval(seconds);
}
BCAnalytics::TargetPtr BCAnalytics::classTransmissionTargetForToken(const std::string& token) {
  return sharedInstance()->transmissionTargetForToken(token);
}
void BCAnalytics::classSetDelegate(std::shared_ptr<BCAnalyticsDelegate> delegate) {
  sharedInstance()->setDelegate(std::move(delegate));
}

// ---- the service ----

BCAnalytics::BCAnalytics() : sessionTracker_(std::make_shared<BCSessionTracker>()) {
  BCAnalyticsModelClasses::registerAll();
}

// shared_from_this needs this object to be owned by a shared_ptr, as it is when made by
// sharedInstance. Otherwise it throws std::bad_weak_ptr.
std::shared_ptr<BCAnalytics> BCAnalytics::self() { return std::static_pointer_cast<BCAnalytics>(shared_from_this()); }

BCChannelUnitConfigurationPtr BCAnalytics::channelUnitConfiguration() const { return channelUnitConfiguration_; }

void BCAnalytics::startWithChannelGroup(const std::shared_ptr<BCChannelGroupProtocol>& channelGroup,
                                        const std::optional<std::string>& appSecret,
                                        const std::optional<std::string>& transmissionTargetToken,
                                        bool fromApplication) {
  Lock lock(instanceLock());
  // The normal unit's configuration reads flushInterval_ here, once at start. This is why
  // setTransmissionInterval refuses changes after start.
  channelUnitConfiguration_ = BCChannelUnitConfiguration::defaultConfiguration(groupId(), flushInterval_);
  BCServiceAbstract::startWithChannelGroup(channelGroup, appSecret, transmissionTargetToken, fromApplication);
  if (transmissionTargetToken) defaultTransmissionTarget_ = createTransmissionTargetForToken(*transmissionTargetToken);
  // The critical unit is configured without flushInterval_, so a custom interval affects only the
  // normal unit.
  criticalChannelUnit_ = channelGroup->addChannelUnitWithConfiguration(
      BCChannelUnitConfiguration::defaultConfiguration(kBCAnalyticsCriticalGroupId));
  BCLogVerbose(kBCAnalyticsLogTag, "Started Analytics service.");
}

void BCAnalytics::updateConfigurationWithAppSecret(const std::optional<std::string>& appSecret,
                                                   const std::optional<std::string>& transmissionTargetToken) {
  Lock lock(instanceLock());
  BCServiceAbstract::updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
  // The default target is made only if none exists yet, so a later token does not replace the
  // first.
  if (transmissionTargetToken && !defaultTransmissionTarget_)
    defaultTransmissionTarget_ = createTransmissionTargetForToken(*transmissionTargetToken);
}

void BCAnalytics::applyEnabledState(bool isEnabled) {
  BCServiceAbstract::applyEnabledState(isEnabled);
  // The critical unit follows the service's enabled state, like the base's normal unit.
  if (criticalChannelUnit_) criticalChannelUnit_->setEnabled(isEnabled, true);
  // The tracker and delegate registrations change only when the service was started from the
  // application. Otherwise only the units and the log message follow the state.
  if (isEnabled && startedFromApplication_) {
    resume();
    sessionTracker_->start();
    channelGroup_->addDelegate(sessionTracker_);
    channelGroup_->addDelegate(self());
    if (isAutoPageTrackingEnabled()) {
      // The queued task holds a weak pointer, so it does not keep the service alive. If the
      // service has gone by the time the task runs, nothing is replayed.
      std::weak_ptr<BCAnalytics> weak = self();
      platform::Executor::shared().mainQueue()->async([weak] {
        if (auto analytics = weak.lock()) analytics->replayMissedPage();
      });
    }
  } else if (!isEnabled && startedFromApplication_) {
    channelGroup_->removeDelegate(sessionTracker_);
    channelGroup_->removeDelegate(self());
    sessionTracker_->stop();
    // Disabling ends tracking and clears the stored session history, apart from the current
    // session.
    BCSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(false);
  }
  BCLogInfo(kBCAnalyticsLogTag,
            isEnabled ? "Analytics service has been enabled." : "Analytics service has been disabled.");
}

void BCAnalytics::replayMissedPage() {
  // Taken, not just read: a name replayed once is not replayed again at the next enabling.
  auto name = BCAnalyticsCategory::takeMissedPageViewName();
  // A missing or empty name is dropped. trackPage is the static operation, so the page goes
  // through the shared instance.
  if (name && !name->empty()) trackPage(*name);
}

void BCAnalytics::setEnabled(bool isEnabled) {
  Lock lock(instanceLock());
  BCServiceAbstract::setEnabled(isEnabled);
  // Only targets from transmissionTargetForToken are in this map. The default target is held
  // separately and is not changed here.
  for (const auto& [token, target] : transmissionTargets_) target->setEnabled(isEnabled);
}

// ---- tracking ----

std::uint64_t BCAnalytics::checkedFlags(std::uint64_t flags) {
  // Only the low byte is checked. For example, 0x102 gives 2 (critical), while 3 or 0 log a
  // warning and give 1 (normal). Higher bits are dropped from the result.
  const std::uint64_t persistence = flags & 0xFF;
  if (persistence == kFlagsNormal || persistence == kFlagsCritical) return persistence;
  BCLogWarning(kBCAnalyticsLogTag,
               "Invalid flags (" + std::to_string(persistence) + ") received, using normal as a default.");
  return kFlagsNormal;
}

void BCAnalytics::trackEvent(const std::optional<std::string>& name, const std::optional<StringProperties>& properties,
                             const TargetPtr& target, std::uint64_t flags) {
  std::shared_ptr<BCEventProperties> typed;
  // String properties are filtered first and then wrapped as typed properties. When none are
  // given, typed stays null and the event carries no properties.
  if (properties) typed = std::make_shared<BCEventProperties>(removeInvalidProperties(*properties));
  trackEvent(name, typed, target, flags);
}

void BCAnalytics::trackEvent(const std::optional<std::string>& name,
                             const std::shared_ptr<BCEventProperties>& properties, const TargetPtr& givenTarget,
                             std::uint64_t flags) {
  Lock lock(instanceLock());
  // Before start, or while disabled, the event is dropped without a message.
  if (!canBeUsed() || !isEnabled()) return;
  // The fallback may also be null, in which case the event goes only through the service's own
  // units, with the limits applied.
  const TargetPtr target = givenTarget ? givenTarget : defaultTransmissionTarget_;
  const std::uint64_t persistence = checkedFlags(flags);
  auto log = std::make_shared<BCEventLog>();
  if (target) {
    // A disabled target drops its event with an error, instead of sending it untargeted.
    if (!target->isEnabled()) {
      BCLogError(kBCAnalyticsLogTag, "This transmission target is disabled.");
      return;
    }
    log->addTransmissionTargetToken(target->transmissionTargetToken());
    log->setTag(target);
    // Only events of the default target carry the current user id.
    if (target == defaultTransmissionTarget_) log->setUserId(BCUserIdContext::sharedInstance()->userId());
  }
  // The typed-property limits are the analytics service's own; an event a transmission target
  // carries goes to its tenant with the properties as they were given (a copy, so the caller's
  // later changes do not reach the stored log).
  std::shared_ptr<BCEventProperties> validated;
  if (properties)
    validated = target ? std::make_shared<BCEventProperties>(*properties) : validateBeaconEventProperties(*properties);
  auto eventId = platform::uuidV4String();
  if (!eventId) {  // an event without its id is not valid: nothing to send
    BCLogError(kBCAnalyticsLogTag, "Cannot make an event id: " + eventId.errorMessage());
    return;
  }
  log->setName(name);
  log->setEventId(std::move(eventId).value());
  // Properties that end up empty after validation are not set on the log.
  if (validated && !validated->isEmpty()) log->setTypedProperties(validated);
  // The checked persistence (1 or 2) is what gets passed, not the caller's full flags.
  sendLog(log, persistence);
}

void BCAnalytics::trackPageWithProperties(const std::optional<std::string>& name,
                                          const std::optional<StringProperties>& properties) {
  Lock lock(instanceLock());
  if (!canBeUsed() || !isEnabled()) return;
  auto log = std::make_shared<BCPageLog>();
  log->setName(name);
  // Page properties go through the string filter. An empty map is not set at all, and pages always
  // use normal persistence.
  if (properties && !properties->empty()) log->setProperties(removeInvalidProperties(*properties));
  sendLog(log, kFlagsNormal);
}

void BCAnalytics::sendLog(const BCLogPtr& log, std::uint64_t flags) {
  // This is a bit test: any flags with the value-2 bit set, for example 2 or 3, choose the
  // critical unit.
  const auto& unit = (flags & kFlagsCritical) ? criticalChannelUnit_ : channelUnit_;
  // With no unit, as before start, the log is dropped without a message.
  if (unit) unit->enqueueItem(log, flags);
}

// Logs from the session tracker, such as start-session logs, always go to the normal unit.
void BCAnalytics::sessionTrackerProcessLog(BCSessionTracker&, const BCLogPtr& log) { sendLog(log, kFlagsNormal); }

void BCAnalytics::pause() {
  Lock lock(instanceLock());
  if (!canBeUsed()) return;
  // The service passes itself as the identifying object, so the resume call below names the same
  // identity as this pause.
  if (channelUnit_) channelUnit_->pauseWithIdentifyingObject(self());
  if (criticalChannelUnit_) criticalChannelUnit_->pauseWithIdentifyingObject(self());
}

void BCAnalytics::resume() {
  Lock lock(instanceLock());
  if (!canBeUsed()) return;
  if (channelUnit_) channelUnit_->resumeWithIdentifyingObject(self());
  if (criticalChannelUnit_) criticalChannelUnit_->resumeWithIdentifyingObject(self());
}

void BCAnalytics::setTransmissionInterval(std::uint64_t seconds) {
  Lock lock(instanceLock());
  if (isStarted()) {
    BCLogError(kBCAnalyticsLogTag,
               "The transmission interval should be set before the BCAnalytics service is started.");
    return;
  }
  // Both bounds are inclusive: 3 and 86400 are accepted, while 2 or 86401 are rejected with an
  // error and the interval is left unchanged.
  if (seconds >= kMinTransmissionInterval && seconds <= kMaxTransmissionInterval) {
    flushInterval_ = seconds;
    BCLogDebug(kBCAnalyticsLogTag, "Transmission interval set to " + std::to_string(seconds) + " second(s)");
    return;
  }
  BCLogError(kBCAnalyticsLogTag, "The transmission interval is not valid, it should be between " +
                                     std::to_string(kMinTransmissionInterval) + " second(s) and " +
                                     std::to_string(kMaxTransmissionInterval) + " second(s) (1 day).");
}

// ---- transmission targets ----

BCAnalytics::TargetPtr BCAnalytics::transmissionTargetForToken(const std::string& token) {
  Lock lock(instanceLock());
  // A target needs the channel group it registers with, which exists from start on.
  if (!canBeUsed()) return nullptr;
  // One target is kept per token, so repeated calls with the same token return the same object.
  if (auto found = transmissionTargets_.find(token); found != transmissionTargets_.end()) {
    BCLogDebug(kBCAnalyticsLogTag, "Returning transmission target found with id " +
                                       BCUtility::targetKeyFromTargetToken(token).value_or("") + ".");
    return found->second;
  }
  auto target = createTransmissionTargetForToken(token);
  transmissionTargets_[token] = target;
  return target;
}

BCAnalytics::TargetPtr BCAnalytics::createTransmissionTargetForToken(const std::string& token) {
  // No parent is passed, so the new target is a root target attached to the current channel group.
  auto target = BCAnalyticsTransmissionTarget::create(token, nullptr, channelGroup_);
  BCLogDebug(kBCAnalyticsLogTag, "Created transmission target with target key " +
                                     BCUtility::targetKeyFromTargetToken(token).value_or("") + ".");
  return target;
}

BCAnalytics::TargetPtr BCAnalytics::defaultTransmissionTarget() {
  Lock lock(instanceLock());
  return defaultTransmissionTarget_;
}

std::shared_ptr<BCChannelUnitProtocol> BCAnalytics::collectorChannelUnit() {
  Lock lock(instanceLock());
  // The unit is looked up by the analytics group id plus the common-schema suffix and cached once
  // found. A null result is tried again on the next call.
  if (!collectorChannelUnit_ && channelGroup_)
    collectorChannelUnit_ =
        channelGroup_->channelUnitForGroupId(std::string(kBCAnalyticsGroupId) + kBCCommonSchemaGroupSuffix);
  return collectorChannelUnit_;
}

std::shared_ptr<BCChannelUnitProtocol> BCAnalytics::collectorCriticalChannelUnit() {
  Lock lock(instanceLock());
  if (!collectorCriticalChannelUnit_ && channelGroup_)
    collectorCriticalChannelUnit_ =
        channelGroup_->channelUnitForGroupId(std::string(kBCAnalyticsCriticalGroupId) + kBCCommonSchemaGroupSuffix);
  return collectorCriticalChannelUnit_;
}

void BCAnalytics::pauseTransmissionTargetForToken(const std::string& token) {
  // Both the normal and the critical collector units pause sending for this token.
  if (auto unit = collectorChannelUnit()) unit->pauseSendingLogsWithToken(token);
  if (auto unit = collectorCriticalChannelUnit()) unit->pauseSendingLogsWithToken(token);
}

void BCAnalytics::resumeTransmissionTargetForToken(const std::string& token) {
  if (auto unit = collectorChannelUnit()) unit->resumeSendingLogsWithToken(token);
  if (auto unit = collectorCriticalChannelUnit()) unit->resumeSendingLogsWithToken(token);
}

// ---- delegate ----

std::shared_ptr<BCAnalyticsDelegate> BCAnalytics::delegate() {
  Lock lock(instanceLock());
  return delegate_;
}

void BCAnalytics::setDelegate(std::shared_ptr<BCAnalyticsDelegate> delegate) {
  Lock lock(instanceLock());
  delegate_ = std::move(delegate);
}

// Event logs go to the event variant of a callback, page logs to the page variant; other logs
// (start-session, common-schema, crash logs) never reach the delegate.
template <typename OnEvent, typename OnPage>
void BCAnalytics::forwardToDelegate(const BCLogPtr& log, OnEvent onEvent, OnPage onPage) {
  // delegate() holds the lock only while copying the pointer, so the callbacks run without the
  // instance lock.
  auto receiver = delegate();
  if (!receiver) return;
  // The dynamic cast picks the callback. Logs that are neither event nor page logs reach neither
  // callback.
  if (auto event = std::dynamic_pointer_cast<BCEventLog>(log))
    onEvent(*receiver, event);
  else if (auto page = std::dynamic_pointer_cast<BCPageLog>(log))
    onPage(*receiver, page);
}

// The delegate is told of an event or page log before it is sent.
void BCAnalytics::channelWillSendLog(BCChannelUnitProtocol&, const BCLogPtr& log) {
  forwardToDelegate(
      log, [&](auto& d, const auto& e) { d.analyticsWillSendEventLog(*this, e); },
      [&](auto& d, const auto& p) { d.analyticsWillSendPageLog(*this, p); });
}

void BCAnalytics::channelDidSucceedSendingLog(BCChannelUnitProtocol&, const BCLogPtr& log) {
  forwardToDelegate(
      log, [&](auto& d, const auto& e) { d.analyticsDidSucceedSendingEventLog(*this, e); },
      [&](auto& d, const auto& p) { d.analyticsDidSucceedSendingPageLog(*this, p); });
}

// The channel's error, which may be absent, is passed on unchanged.
void BCAnalytics::channelDidFailSendingLog(BCChannelUnitProtocol&, const BCLogPtr& log,
                                           const std::optional<platform::Error>& error) {
  forwardToDelegate(
      log, [&](auto& d, const auto& e) { d.analyticsDidFailSendingEventLog(*this, e, error); },
      [&](auto& d, const auto& p) { d.analyticsDidFailSendingPageLog(*this, p, error); });
}
