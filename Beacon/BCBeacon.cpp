/*
 * Runs the telemetry runtime through one shared object. The static class operations fetch that
 * instance, created lazily under a global mutex, and forward to instance methods that take the
 * recursive lock_. Configuration keeps the first secret and token it receives. It builds the
 * channel group once, with the endpoint hold and the collector delegate as delegates and the
 * "Beacon" channel unit. It must come first, since startServices does nothing until sdkConfigured_
 * is set. Services start in descending priority. Their names go out in a start-service log, or
 * wait in startedServiceNames_ while disabled. flushBeforeExit posts its work to the group's queue
 * and waits against one deadline.
 */
#include "Beacon/BCBeacon.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "Beacon/BCStartServiceLog.h"
#include "Beacon/Internals/Context/BCAuthTokenContext.h"
#include "Beacon/Internals/Context/BCDeviceTracker.h"
#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/Internals/DelegateForwarder/BCDelegateForwarder.h"
#include "Beacon/Internals/Model/BCCustomPropertiesLog.h"
#include "Beacon/Internals/Model/BCLibraryIdentity.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/crypto/uuid.h"
#include "platform/net/url_parts.h"

// Holds channels paused while the endpoint they send to is a placeholder, including channels the
// services add later. Two endpoints, two holds: the Beacon endpoint holds every channel; the
// collector's holds the collector channels, which send through an ingestion of their own whose
// address the Beacon endpoint does not change once an app secret is set. Each hold pauses with a
// token of its own, so lifting one leaves the other in place.
class BCBeacon::EndpointHold : public BCChannelDelegate {
 public:
  // Pauses each channel the group adds while a hold is on, so channels added later obey the same
  // hold as those present when it began. A collector channel added during both holds is paused
  // with both tokens.
  void channelGroupDidAddChannelUnit(BCChannelGroupProtocol&,
                                     const std::shared_ptr<BCChannelUnitProtocol>& unit) override {
    if (holding) unit->pauseWithIdentifyingObject(token);
    if (holdingCollector && BCCollectorChannelDelegate::isCollectorGroup(unit->configuration()->groupId()))
      unit->pauseWithIdentifyingObject(collectorToken);
  }
  // Set only by updateEndpointHold. It is atomic because the callback above reads it without
  // taking lock_.
  std::atomic<bool> holding{false};
  std::atomic<bool> holdingCollector{false};
  // Pause and resume are matched by token, so two distinct heap objects keep the two holds from
  // lifting each other.
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::shared_ptr<int> collectorToken = std::make_shared<int>(0);
};

namespace {

// Guards only the creation and reset of sharedBeacon; the instance's own methods use lock_.
std::mutex sharedBeaconMutex;
std::shared_ptr<BCBeacon> sharedBeacon;

// The stored install id in its upper-case form; none for text that is no UUID.
std::optional<std::string> canonicalUuid(const std::string& text) {
  // Stored text that is not a UUID yields no id, so installId makes and stores a fresh one.
  if (!platform::isUuidString(text)) return std::nullopt;
  std::string out = text;
  // Each byte is passed through unsigned char, so toupper gets a value in range even for bytes
  // above 127.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs at both ends only. For example "  Crashes\t" gives "Crashes", and an
// all-blank piece gives an empty string, which shouldDisable skips.
std::string trimBlanks(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // find_last_not_of cannot return npos here, since first already found a non-blank.
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// True when the URL's host is "invalid" or ends in ".invalid", ignoring case. For example
// kDefaultLogUrl's host "in.beacon.invalid" is a placeholder, while "notinvalid" is not, because
// the suffix needs its dot.
bool isPlaceholderHost(const std::string& url) {
  auto parts = platform::parseUrl(url);
  if (!parts) return true;  // nothing usable to send to
  std::string host = parts->host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  // One trailing dot of a fully qualified name is dropped, so "Example.INVALID." compares as
  // "example.invalid".
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string suffix = ".invalid";
  // The size check means a host of exactly ".invalid" fails the suffix test; a label must come
  // before the dot.
  return host == "invalid" ||
         (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

}  // namespace

// Every instance gets its own hold, which initializeChannelGroup adds to the group.
BCBeacon::BCBeacon() : endpointHold_(std::make_shared<EndpointHold>()) {}
BCBeacon::~BCBeacon() = default;

// After resetSharedInstance the next call makes a fresh instance, while holders of the old
// shared_ptr keep using the old one.
std::shared_ptr<BCBeacon> BCBeacon::sharedInstance() {
  std::lock_guard<std::mutex> lock(sharedBeaconMutex);
  if (!sharedBeacon) sharedBeacon = std::make_shared<BCBeacon>();
  return sharedBeacon;
}

void BCBeacon::resetSharedInstance() {
  std::lock_guard<std::mutex> lock(sharedBeaconMutex);
  sharedBeacon.reset();
}

// ---- class operations ----

void BCBeacon::start(const std::optional<std::string>& secretString, const std::vector<BCServiceClass>& services) {
  // Passes fromApplication true. A second application call therefore fails in
  // configureWithAppSecret and starts nothing.
  sharedInstance()->start(secretString, services, true);
}

void BCBeacon::setLogLevel(BCLogLevel level) {
  BCLogger::setCurrentLogLevel(level);
  BCDelegateForwarder::flushTraceBuffer();
}

BCLogLevel BCBeacon::logLevel() { return BCLogger::currentLogLevel(); }

void BCBeacon::setLogHandler(BCLogHandler handler) { BCLogger::setLogHandler(std::move(handler)); }

void BCBeacon::configureWithAppSecret(const std::optional<std::string>& secretString) {
  // The secret string is split here into app secret and transmission target token; unlike start,
  // no services are started.
  sharedInstance()->configureWithAppSecret(BCUtility::appSecretFrom(secretString),
                                           BCUtility::transmissionTargetTokenFrom(secretString), true);
}

// Configures with neither secret nor token. A later library configuration can still supply them,
// since only unset values are taken.
void BCBeacon::configure() { sharedInstance()->configureWithAppSecret(std::nullopt, std::nullopt, true); }

void BCBeacon::startWithServices(const std::vector<BCServiceClass>& services) {
  sharedInstance()->start(std::nullopt, services, true);
}

void BCBeacon::startService(const BCServiceClass& service) {
  auto beacon = sharedInstance();
  std::lock_guard<std::recursive_mutex> lock(beacon->lock_);
  // Reuses the secret and token stored at configuration, because this single-service call takes
  // none of its own.
  beacon->startServices({service}, beacon->appSecret_, beacon->defaultTransmissionTargetToken_, true);
}

void BCBeacon::startFromLibraryWithServices(const std::vector<BCServiceClass>& services) {
  // With fromApplication false, configuration may repeat and no start-service log is sent.
  sharedInstance()->start(std::nullopt, services, false);
}

bool BCBeacon::isConfigured() {
  auto beacon = sharedInstance();
  // A library's configuration alone leaves this false; an application must have configured too.
  return beacon->isSdkConfigured() && beacon->isConfiguredFromApplication();
}

bool BCBeacon::isRunningInBeaconTestCloud() {
  const char* value = std::getenv("RUNNING_IN_BEACON");
  // Only the exact text "1" counts; an unset variable or any other value gives false.
  return value != nullptr && std::string(value) == "1";
}

bool BCBeacon::classIsEnabled() {
  auto beacon = sharedInstance();
  std::lock_guard<std::recursive_mutex> lock(beacon->lock_);
  // canBeUsed logs the not-configured error when it fails, and the short-circuit then skips
  // reading the stored switch.
  return beacon->canBeUsed() && beacon->isEnabled();
}

void BCBeacon::classSetEnabled(bool isEnabled) { sharedInstance()->setEnabled(isEnabled); }

bool BCBeacon::isAppDelegateForwarderEnabled() { return BCAppDelegateForwarder::sharedInstance()->isEnabled(); }

std::string BCBeacon::sdkVersion() { return BCLibraryIdentity::sdkVersion(); }

// ---- start and configure ----

void BCBeacon::start(const std::optional<std::string>& secretString, const std::vector<BCServiceClass>& services,
                     bool fromApplication) {
  const auto secret = BCUtility::appSecretFrom(secretString);
  const auto token = BCUtility::transmissionTargetTokenFrom(secretString);
  // The secret is parsed before the lock is taken. Services start only if configuration succeeds,
  // so a repeated application start leaves them untouched.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (configureWithAppSecret(secret, token, fromApplication)) startServices(services, secret, token, fromApplication);
}

bool BCBeacon::configureWithAppSecret(const std::optional<std::string>& appSecret,
                                      const std::optional<std::string>& token, bool fromApplication) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const std::string from = fromApplication ? "" : "from a library ";
  // An application may configure once per instance. Libraries may call any number of times, and
  // each call re-runs the setup below.
  if (fromApplication && configuredFromApplication_) {
    BCLogAssert(kLogTag, "Beacon SDK has already been configured.");
    BCLogAssert(kLogTag, "Beacon SDK configuration " + from + "failed.");
    return false;
  }
  BCStartServiceLog::registerClass();
  // appSecret_ is filled only while empty, so the first call that carries a secret fixes it. The
  // session id is cleared on every call that finds it empty.
  if (!appSecret_) {
    appSecret_ = appSecret;
    BCSessionContext::sharedInstance()->setSessionId(std::nullopt);
  }
  if (!defaultTransmissionTargetToken_) defaultTransmissionTargetToken_ = token;
  // Makes sure the user id context's shared instance exists before the channel group is built.
  BCUserIdContext::sharedInstance();
  initializeChannelGroup();
  // Applies the stored switch on every configuration. A runtime disabled in an earlier launch
  // therefore starts disabled, clearing device, session and user id history.
  applyPipelineEnabledState(isEnabled());
  sdkConfigured_ = true;
  // Once any application call has configured the runtime this stays true; a later library call
  // cannot clear it.
  configuredFromApplication_ = configuredFromApplication_ || fromApplication;
  // Logging drops to warnings in the BCEnvironmentOther environment, unless the user chose a
  // level.
  if (!BCLogger::isUserDefinedLogLevel() && BCUtility::currentAppEnvironment() == BCEnvironmentOther)
    setLogLevel(BCLogLevelWarning);
  BCLogInfo(kLogTag, "Beacon SDK configured " + from + "successfully.");
  return true;
}

// With no log URL set, the placeholder default applies, which keeps every channel held.
std::string BCBeacon::effectiveLogUrl() const { return logUrl_.value_or(kDefaultLogUrl); }

void BCBeacon::initializeChannelGroup() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Read before the group exists, since both the group and the collector delegate are built with
  // it.
  const std::string install = installId();
  // The collector delegate gets the log URL only when no app secret is set. It is built once, so a
  // secret arriving later does not change its address.
  if (!collectorChannelDelegate_)
    collectorChannelDelegate_ =
        std::make_shared<BCCollectorChannelDelegate>(install, appSecret_ ? std::nullopt : logUrl_);
  if (!channelGroup_) {
    channelGroup_ = BCChannelGroupDefault::create(install, effectiveLogUrl());
    // The hold is added and evaluated before any unit exists. Units the services add later are
    // paused on arrival through channelGroupDidAddChannelUnit.
    channelGroup_->addDelegate(endpointHold_);
    channelGroup_->addDelegate(collectorChannelDelegate_);
    updateEndpointHold();
    // A storage size requested before configuration is applied now with its stored handler,
    // because the group did not exist when it was requested.
    if (requestedMaxStorageSizeInBytes_)
      channelGroup_->setMaxStorageSize(*requestedMaxStorageSizeInBytes_, maxStorageSizeCompletionHandler_);
  }
  // Runs on every configuration, so a secret that arrives in a later call reaches the existing
  // group.
  channelGroup_->setAppSecret(appSecret_);
  if (!channelUnit_)
    channelUnit_ =
        channelGroup_->addChannelUnitWithConfiguration(BCChannelUnitConfiguration::defaultConfiguration(kGroupId));
}

std::string BCBeacon::collectorLogUrl() const {
  // Before the delegate exists, the default collector address is the one judged.
  if (!collectorChannelDelegate_) return BCCollectorChannelDelegate::kDefaultCollectorBaseUrl;
  // The address the collector ingestion really sends to: it keeps its old one when a new one
  // cannot be used.
  if (auto http = std::dynamic_pointer_cast<BCHttpIngestion>(collectorChannelDelegate_->collectorIngestion()))
    return http->sendURL();
  // An ingestion that is not HTTP falls back to the delegate's configured base address.
  return collectorChannelDelegate_->baseUrl();
}

// Re-judges both holds from the current addresses and pauses or resumes only on a change, so
// repeated calls never pause twice with the same token.
void BCBeacon::updateEndpointHold() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Without a group nothing is paused; initializeChannelGroup calls this again once the group
  // exists.
  if (!channelGroup_) return;
  const bool hold = isPlaceholderHost(effectiveLogUrl());
  if (hold != endpointHold_->holding) {
    endpointHold_->holding = hold;
    if (hold) {
      BCLogInfo(kLogTag,
                "No telemetry endpoint is configured (" + effectiveLogUrl() + "); logs are kept and nothing is sent.");
      // Pausing the group covers the units present now; EndpointHold's callback covers units added
      // later.
      channelGroup_->pauseWithIdentifyingObject(endpointHold_->token);
    } else {
      channelGroup_->resumeWithIdentifyingObject(endpointHold_->token);
    }
  }
  // Judged separately from the Beacon hold. With an app secret the Beacon URL may be real while
  // the collector address is still a placeholder, so only collector units stay paused.
  const bool holdCollector = isPlaceholderHost(collectorLogUrl());
  if (holdCollector != endpointHold_->holdingCollector) {
    endpointHold_->holdingCollector = holdCollector;
    if (holdCollector)
      BCLogInfo(kLogTag, "No collector endpoint is configured (" + collectorLogUrl() +
                             "); logs for transmission targets are kept and not sent.");
    // Walks only the units already in the group; EndpointHold's callback pauses collector units
    // added later.
    for (const auto& unit : channelGroup_->channels()) {
      if (!BCCollectorChannelDelegate::isCollectorGroup(unit->configuration()->groupId())) continue;
      if (holdCollector)
        unit->pauseWithIdentifyingObject(endpointHold_->collectorToken);
      else
        unit->resumeWithIdentifyingObject(endpointHold_->collectorToken);
    }
  }
}

bool BCBeacon::isHoldingForEndpoint() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return endpointHold_->holding;
}

bool BCBeacon::isHoldingCollectorChannels() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Either hold counts, since the Beacon hold pauses the whole group, collector units included.
  return endpointHold_->holding || endpointHold_->holdingCollector;
}

// ---- services ----

std::vector<BCServiceClass> BCBeacon::sortServices(const std::vector<BCServiceClass>& services) {
  std::vector<BCServiceClass> sorted = services;
  // Lists with fewer than two entries are returned without calling any sharedInstance.
  if (sorted.size() < 2) return sorted;
  // stable_sort keeps the caller's order among equal priorities. For example A=1, B=5, C=5 given
  // as A, B, C sorts to B, C, A.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.sharedInstance()->initializationPriority() > b.sharedInstance()->initializationPriority();
  });
  return sorted;
}

void BCBeacon::startServices(const std::vector<BCServiceClass>& services, const std::optional<std::string>& appSecret,
                             const std::optional<std::string>& token, bool fromApplication) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // With an empty list or no configuration, nothing is logged or started, and finishInitialize
  // below is not reached.
  if (services.empty() || !sdkConfigured_) return;
  const auto sorted = sortServices(services);
  std::string names;
  // Joins the names with ", " for the verbose log, for example "Analytics, Crashes".
  for (const auto& s : sorted) names += (names.empty() ? "" : ", ") + s.name;
  BCLogVerbose(kLogTag, "Start services " + names + " from " + (fromApplication ? "an application" : "a library"));
  std::vector<std::string> started;
  for (const auto& service : sorted)
    if (startService(service, appSecret, token, fromApplication))
      started.push_back(service.sharedInstance()->serviceName());
  // Called after every start pass, even when no service started.
  BCAuthTokenContext::sharedInstance()->finishInitialize();
  if (!started.empty()) {
    // Library starts never send a start-service log.
    if (fromApplication) sendStartServiceLog(started);
  } else {
    BCLogDebug(kLogTag, "No services have been started.");
  }
}

bool BCBeacon::startService(const BCServiceClass& serviceClass, const std::optional<std::string>& appSecret,
                            const std::optional<std::string>& token, bool fromApplication) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A class entry without an instance getter cannot be started.
  if (!serviceClass.sharedInstance) {
    BCLogError(kLogTag, "Cannot start service " + serviceClass.name + ". Provided value is nil or invalid.");
    return false;
  }
  // An application start needs an application configuration; a library start needs any
  // configuration.
  if (!sdkConfigured_ || (fromApplication && !configuredFromApplication_)) {
    BCLogError(kLogTag, "Beacon has not been configured so it couldn't start the service.");
    return false;
  }
  auto service = serviceClass.sharedInstance();
  // A second application start of a running service is refused without an error log.
  if (fromApplication && service->isAvailable() && service->isStartedFromApplication()) return false;
  // An empty secret counts as missing.
  if (service->isAppSecretRequired() && (!appSecret_ || appSecret_->empty())) {
    BCLogError(kLogTag, "Cannot start service " + serviceClass.name +
                            ". Beacon was started without app secret, but the service requires "
                            "it.");
    return false;
  }
  if (shouldDisable(service->serviceName())) {
    BCLogDebug(kLogTag,
               "Environment variable to disable service has been set; not starting "
               "service " +
                   serviceClass.name);
    return false;
  }
  // An available service is only reconfigured, not added again, and only application starts pass
  // their secret and token to it.
  if (service->isAvailable()) {
    if (fromApplication) service->updateConfigurationWithAppSecret(appSecret, token);
    return true;
  }
  // Recorded before starting, so later setEnabled calls reach it.
  services_.push_back(service);
  service->startWithChannelGroup(channelGroup_, appSecret, token, fromApplication);
  // A service stored as enabled while the whole runtime is disabled is turned off.
  // enabledStateUpdating_ lets its classSetEnabled through, which otherwise refuses while the
  // runtime is disabled.
  if (service->classIsEnabled() && !isEnabled()) {
    enabledStateUpdating_ = true;
    service->classSetEnabled(false);
    enabledStateUpdating_ = false;
  }
  return true;
}

bool BCBeacon::shouldDisable(const std::string& serviceName) {
  // Reads the variable as a comma-separated list, matched by exact case. "Analytics, All" disables
  // every service, " Crashes ,Analytics" disables those two, and empty pieces such as in ",," are
  // skipped.
  const char* value = std::getenv(kDisableVariable);
  if (value == nullptr) return false;
  const std::string text = value;
  std::size_t start = 0;
  // The <= lets the piece after the last comma be read. For "a,b": "a" at start 0, then "b" at
  // start 2, then start becomes 4 and the loop ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = trimBlanks(text.substr(start, comma - start));
    if (!piece.empty() && (piece == serviceName || piece == "All")) return true;
    start = comma + 1;
  }
  return false;
}

void BCBeacon::sendStartServiceLog(const std::vector<std::string>& names) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // While disabled, the names are kept, appended across calls, and sent by
  // applyPipelineEnabledState on re-enable.
  if (isEnabled()) {
    auto log = std::make_shared<BCStartServiceLog>();
    log->setServices(names);
    // The log is dropped if the Beacon unit does not exist yet.
    if (channelUnit_) channelUnit_->enqueueItem(log, BCFlagsNormal);
    return;
  }
  if (!startedServiceNames_) startedServiceNames_.emplace();
  startedServiceNames_->insert(startedServiceNames_->end(), names.begin(), names.end());
}

// ---- enabled state ----

bool BCBeacon::canBeUsed() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (sdkConfigured_) return true;
  BCLogError(kLogTag,
             "Beacon SDK hasn't been configured. You need to call [BCBeacon "
             "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first.");
  return false;
}

bool BCBeacon::isEnabled() {
  // A missing or non-boolean stored value counts as enabled, so a fresh install starts enabled.
  auto stored = BCUserDefaults::shared().objectForKey(kIsEnabledKey);
  if (!stored) return true;
  if (const auto* b = stored->asBool()) return *b;
  return true;
}

void BCBeacon::setEnabled(bool isEnabled) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!canBeUsed()) return;
  // Raised for the whole pass, because the stored switch already reads false when services are
  // disabled and their classSetEnabled would otherwise refuse.
  enabledStateUpdating_ = true;
  // Storage and pipeline change only on a real change, but every service is set on every call,
  // which brings any that differ back in line.
  if (isEnabled != this->isEnabled()) {
    BCUserDefaults::shared().setObject(platform::Value(isEnabled), kIsEnabledKey);
    applyPipelineEnabledState(isEnabled);
  }
  for (const auto& service : services_) service->classSetEnabled(isEnabled);
  enabledStateUpdating_ = false;
  BCLogInfo(kLogTag, std::string("Beacon SDK ") + (isEnabled ? "enabled" : "disabled") + ".");
}

void BCBeacon::applyPipelineEnabledState(bool isEnabled) {
  // Disabling clears device, session and user id history before the group itself is disabled.
  if (!isEnabled) {
    BCDeviceTracker::sharedInstance()->clearDevices();
    BCSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(false);
    BCUserIdContext::sharedInstance()->clearUserIdHistory();
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (channelGroup_) channelGroup_->setEnabled(isEnabled, true);
  // The buffered names are moved out and reset before sending. sendStartServiceLog then sees the
  // runtime enabled and enqueues them instead of buffering again.
  if (isEnabled && startedServiceNames_) {
    auto names = std::move(*startedServiceNames_);
    startedServiceNames_.reset();
    sendStartServiceLog(names);
  }
}

// ---- install id, log URL, storage size, user id, custom properties ----

std::string BCBeacon::installId() {
  std::lock_guard<std::mutex> lock(installIdLock_);
  // Cached after the first success; later calls neither read nor write storage.
  if (installId_) return *installId_;
  auto& defaults = BCUserDefaults::shared();
  if (auto stored = defaults.objectForKey(kInstallIdKey))
    if (const auto* text = stored->asString()) installId_ = canonicalUuid(*text);
  if (!installId_) {
    auto fresh = platform::uuidV4String();
    if (!fresh) {
      // Nothing is stored, so a later launch makes a real one.
      BCLogError(kLogTag, "Cannot make an install id: " + fresh.errorMessage());
      // The fallback is not cached, so the next call in this launch tries again as well.
      return "00000000-0000-0000-0000-000000000000";
    }
    installId_ = std::move(fresh).value();
    // Stored as generated; later launches read it back through canonicalUuid.
    defaults.setObject(platform::Value(*installId_), kInstallIdKey);
  }
  return *installId_;
}

void BCBeacon::setLogUrl(const std::string& logUrl) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Kept even before configuration, so initializeChannelGroup builds the group or the collector
  // delegate with it.
  logUrl_ = logUrl;
  if (!channelGroup_) return;
  // With an app secret the URL changes the Beacon endpoint; without one it changes the
  // collector's.
  if (appSecret_) {
    BCLogInfo(kLogTag, "The log url of Beacon endpoint was changed to " + logUrl);
    channelGroup_->setLogUrl(logUrl);
  } else {
    BCLogInfo(kLogTag, "The log url of Collector endpoint was changed to " + logUrl);
    collectorChannelDelegate_->setLogUrl(logUrl);
  }
  // The holds are re-judged, so a real address resumes sending and a placeholder pauses it.
  updateEndpointHold();
}

void BCBeacon::setMaxStorageSize(std::int64_t sizeInBytes, std::function<void(bool)> completionHandler) {
  // Below the minimum the handler is told false at once, and the call does not use up the one
  // allowed. For example 20000 fails here, and a later 30000 can still succeed.
  if (sizeInBytes < kMinimumStorageSize) {
    if (completionHandler) completionHandler(false);
    BCLogWarning(kLogTag,
                 BCStringWithFormat("Cannot set storage size to %lld bytes, minimum "
                                    "value is %lld bytes",
                                    static_cast<long long>(sizeInBytes), static_cast<long long>(kMinimumStorageSize)));
    return;
  }
  // Failures are reported to the handler only after the lock is released, so the handler does not
  // run under lock_.
  bool failed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The first call that passes the minimum uses up the single allowance, even when it then fails
    // because the application has already configured.
    if (setMaxStorageSizeHasBeenCalled_) {
      BCLogWarning(kLogTag,
                   "setMaxStorageSize:completionHandler: may only be called once per app "
                   "launch");
      failed = true;
    } else {
      setMaxStorageSizeHasBeenCalled_ = true;
      if (configuredFromApplication_) {
        BCLogWarning(kLogTag,
                     "Unable to set storage size after the application has configured "
                     "Beacon");
        failed = true;
      } else {
        // Stored so that a group built later applies it.
        requestedMaxStorageSizeInBytes_ = sizeInBytes;
        maxStorageSizeCompletionHandler_ = completionHandler;
        if (channelGroup_) channelGroup_->setMaxStorageSize(sizeInBytes, completionHandler);
      }
    }
  }
  if (failed && completionHandler) completionHandler(false);
}

void BCBeacon::setUserId(const std::optional<std::string>& userId) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Libraries cannot set the user id; neither can an application configuration that has neither
  // secret nor token.
  if (!configuredFromApplication_) {
    BCLogError(kLogTag,
               "Beacon must be configured from application, libraries cannot call "
               "setUserId.");
    return;
  }
  if (!appSecret_ && !defaultTransmissionTargetToken_) {
    BCLogError(kLogTag,
               "Beacon must be configured with a secret from application to call "
               "setUserId.");
    return;
  }
  // nullopt skips validation. A set id must be valid for each endpoint in use: the Beacon rules
  // with a secret, the collector rules with a token.
  if (userId) {
    if (appSecret_ && !BCUserIdContext::isUserIdValidForBeacon(userId)) return;
    if (defaultTransmissionTargetToken_ && !BCUserIdContext::isUserIdValidForCollector(userId)) return;
  }
  BCUserIdContext::sharedInstance()->setUserId(userId);
}

void BCBeacon::setCustomProperties(const std::shared_ptr<BCCustomProperties>& properties) {
  auto copy = properties ? properties->propertiesImmutableCopy() : BCCustomProperties::Properties{};
  // A null pointer and an empty set are refused alike.
  if (copy.empty()) {
    BCLogError(kLogTag, "Custom properties may not be null or empty");
    return;
  }
  auto log = std::make_shared<BCCustomPropertiesLog>();
  log->setProperties(std::move(copy));
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Without the Beacon unit, as before configuration, the log is dropped silently.
  if (channelUnit_) channelUnit_->enqueueItem(log, BCFlagsNormal);
}

void BCBeacon::setWrapperSdk(std::shared_ptr<BCWrapperSdk> wrapperSdk) {
  BCDeviceTracker::sharedInstance()->setWrapperSdk(std::move(wrapperSdk));
}

void BCBeacon::setCountryCode(const std::optional<std::string>& countryCode) {
  BCDeviceTracker::sharedInstance()->setCountryCode(countryCode);
}

bool BCBeacon::flushBeforeExit(std::chrono::milliseconds limit) {
  auto group = channelGroup();
  // A runtime that was never configured has nothing to send, which counts as done.
  if (!group) return true;
  auto queue = group->logsDispatchQueue();
  // A queue that runs only when its owner drives it (a test's manual executor) cannot run a step
  // while this thread waits: the steps are posted for when it is driven, and nothing is waited for.
  const auto until = std::chrono::steady_clock::now() + (queue->runsOnItsOwn() ? limit : std::chrono::milliseconds(0));
  // The units are listed once; units added after this point are not flushed.
  const auto units = group->channels();
  // Never a sync onto the queue: a save waiting there for a lock another process holds on the
  // store keeps it for half a minute. Each step is posted, and waited for until the limit only.
  // What a step posted to the queue found: whether batches are still out, or that the time was
  // up before the queue ran it.
  enum class Uploads { StillOut, NoneOut, NotAnswered };
  // Shared by the posted work and the waiter, so a step that finishes after the waiter gave up
  // still writes into a live object.
  struct Step {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool stillOut = false;
  };
  // Every step waits against the same deadline until, not a fresh limit of its own.
  auto runOnQueue = [&](const std::function<bool()>& work) -> Uploads {
    auto step = std::make_shared<Step>();
    queue->async([step, work] {
      const bool stillOut = work();
      std::lock_guard<std::mutex> lock(step->mutex);
      step->finished = true;
      step->stillOut = stillOut;
      step->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(step->mutex);
    // With a predicate, wait_until returns false only when the deadline passed before the queue
    // ran the step. With a zero limit that happens at once unless the step has already run.
    if (!step->done.wait_until(lock, until, [&] { return step->finished; })) return Uploads::NotAnswered;
    return step->stillOut ? Uploads::StillOut : Uploads::NoneOut;
  };
  // Flushes each enabled, unpaused unit that has items, so held channels send nothing. Returning
  // true forces at least one check for batches still out.
  Uploads uploads = runOnQueue([units] {
    for (const auto& unit : units)
      if (unit->enabled() && !unit->paused() && unit->itemsCount() > 0) unit->flushQueue();
    return true;
  });
  // Polls every 10 ms on the queue until no unit has pending batch ids, a step goes unanswered, or
  // the deadline passes.
  while (uploads == Uploads::StillOut) {
    uploads = runOnQueue([units] {
      for (const auto& unit : units)
        if (!unit->pendingBatchIds().empty()) return true;
      return false;
    });
    if (uploads != Uploads::StillOut || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Batches still out when the deadline passes also count as not done.
  const bool done = uploads == Uploads::NoneOut;
  // The time is up: what still waits for the store is refused at once from now on, so the queue
  // empties quickly and the program's end waits for no lock.
  if (!done)
    if (auto storage = group->storage()) storage->stopWaitingForLocks();
  // The services keep what they can of the logs not stored (the crash service: the newest).
  for (const auto& service : services()) service->programWillEnd();
  return done;
}

// ---- accessors ----

bool BCBeacon::isSdkConfigured() { return sdkConfigured_; }
bool BCBeacon::isConfiguredFromApplication() { return configuredFromApplication_; }
bool BCBeacon::isEnabledStateUpdating() { return enabledStateUpdating_; }
// Returns a copy of the pointer made under lock_, so callers keep the group alive after the lock
// is released.
std::shared_ptr<BCChannelGroupDefault> BCBeacon::channelGroup() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return channelGroup_;
}
std::shared_ptr<BCChannelUnitProtocol> BCBeacon::channelUnit() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return channelUnit_;
}
std::shared_ptr<BCCollectorChannelDelegate> BCBeacon::collectorChannelDelegate() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return collectorChannelDelegate_;
}
std::optional<std::string> BCBeacon::appSecret() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return appSecret_;
}
std::optional<std::string> BCBeacon::defaultTransmissionTargetToken() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return defaultTransmissionTargetToken_;
}
// Returns a copy of the list, so callers such as flushBeforeExit can iterate after releasing
// lock_.
std::vector<std::shared_ptr<BCServiceAbstract>> BCBeacon::services() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return services_;
}
