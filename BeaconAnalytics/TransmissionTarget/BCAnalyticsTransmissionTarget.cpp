/*
 * Keeps the transmission-target tree. Each target stores its enabled flag under the service's key
 * plus its own target key, and makes children on demand under the analytics lock. When tracking,
 * it gathers event properties from its own configurator up through its ancestors, then hands the
 * event to the host. On the channel group, it puts the process-wide provider's ticket key on the
 * common-schema logs that carry its token.
 */
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsTransmissionTarget.h"

#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconAnalytics/Model/BCAnalyticsConstants.h"
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsTargetHost.h"
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsAuthenticationProvider.h"
#include "BeaconAnalytics/TransmissionTarget/BCPropertyConfigurator.h"
#include "platform/exec/executor.h"

namespace {

std::mutex providerMutex;
std::shared_ptr<BCAnalyticsAuthenticationProvider> sharedProvider;

std::string analyticsEnabledKey() {
  auto host = BCAnalyticsTargetHost::shared();
  return host ? host->analyticsEnabledKey() : std::string("kBC") + kBCAnalyticsGroupId + "IsEnabledKey";
}

}  // namespace

// A token with no target key gives a key ending in "/", so all such tokens share one enabled flag.
BCAnalyticsTransmissionTarget::BCAnalyticsTransmissionTarget(const std::string& token, TargetPtr parent,
                                                             std::shared_ptr<BCChannelGroupProtocol> channelGroup)
    : token_(token),
      parent_(std::move(parent)),
      isEnabledKey_(analyticsEnabledKey() + "/" + BCUtility::targetKeyFromTargetToken(token).value_or("")),
      channelGroup_(std::move(channelGroup)) {}

// The configurator needs a shared pointer to the target, which the constructor cannot give, so it
// is set here before either is registered with the channel group.
BCAnalyticsTransmissionTarget::TargetPtr BCAnalyticsTransmissionTarget::create(
    const std::string& token, TargetPtr parent, std::shared_ptr<BCChannelGroupProtocol> channelGroup) {
  auto target = std::make_shared<BCAnalyticsTransmissionTarget>(token, std::move(parent), channelGroup);
  target->configurator_ = std::make_shared<BCPropertyConfigurator>(target);
  // A target made under a disabled parent, or a root made while the service is disabled or absent,
  // starts stored as disabled; otherwise nothing is stored.
  if (!target->isImmediateParent()) BCUserDefaults::shared().setObject(platform::Value(false), target->isEnabledKey_);
  if (channelGroup) {
    channelGroup->addDelegate(target->configurator_);
    channelGroup->addDelegate(target);
  }
  return target;
}

BCAnalyticsTransmissionTarget::TargetPtr BCAnalyticsTransmissionTarget::transmissionTargetForToken(
    const std::string& token) {
  BCAnalyticsScopedLock lock;
  // A repeated token returns the same child, so its configurator and children persist between
  // calls.
  if (auto found = children_.find(token); found != children_.end()) return found->second;
  auto child = create(token, shared_from_this(), channelGroup_);
  children_[token] = child;
  return child;
}

void BCAnalyticsTransmissionTarget::trackEvent(const std::optional<std::string>& name) {
  trackEvent(name, std::optional<StringProperties>(), 1);
}

void BCAnalyticsTransmissionTarget::trackEvent(const std::optional<std::string>& name,
                                               const std::optional<StringProperties>& properties, std::uint64_t flags) {
  // An empty but present map still gives a non-null set, which keeps the merged set from being
  // dropped at the null check below.
  std::shared_ptr<BCEventProperties> typed;
  if (properties) {
    typed = std::make_shared<BCEventProperties>();
    for (const auto& [key, value] : *properties) typed->setString(value, key);
  }
  trackEvent(name, typed, flags);
}

void BCAnalyticsTransmissionTarget::trackEvent(const std::optional<std::string>& name,
                                               const std::shared_ptr<BCEventProperties>& properties,
                                               std::uint64_t flags) {
  auto merged = std::make_shared<BCEventProperties>();
  // Each configurator adds only keys still missing, so the nearest target wins. For example, if
  // the root sets colour=red and the child sets colour=blue, tracking on the child adds blue first
  // and the root's red is skipped.
  for (auto target = shared_from_this(); target; target = target->parent_)
    target->configurator_->mergeTypedPropertiesWith(*merged);
  if (properties) merged->mergeEventProperties(*properties);
  // With no properties given and none configured, the host gets null rather than an empty set.
  if (!properties && merged->isEmpty()) merged.reset();
  if (auto host = BCAnalyticsTargetHost::shared()) host->trackTargetEvent(name, merged, shared_from_this(), flags);
}

bool BCAnalyticsTransmissionTarget::isEnabled() {
  BCAnalyticsScopedLock lock;
  auto stored = BCUserDefaults::shared().objectForKey(isEnabledKey_);
  // No stored value, or a stored value that is not a bool, counts as enabled.
  if (!stored) return true;
  if (const auto* b = stored->asBool()) return *b;
  return true;
}

bool BCAnalyticsTransmissionTarget::isImmediateParent() {
  // Only the immediate parent's stored flag is read; a root with no host counts as disabled.
  if (parent_) return parent_->isEnabled();
  auto host = BCAnalyticsTargetHost::shared();
  return host && host->isAnalyticsEnabled();
}

void BCAnalyticsTransmissionTarget::setEnabled(bool enabled) {
  // The analytics lock is recursive, so the nested isEnabled, resume and child calls retake it on
  // this thread.
  BCAnalyticsScopedLock lock;
  if (enabled != isEnabled()) {
    // Refusing returns before the cascade, so children stay unchanged; disabling is never refused.
    if (enabled && !isImmediateParent()) {
      BCLogWarning(kBCAnalyticsLogTag,
                   "Can't enable; parent transmission target and/or Analytics service is disabled.");
      return;
    }
    // The flag is stored first because resume checks isEnabled and would otherwise only log an
    // error.
    BCUserDefaults::shared().setObject(platform::Value(enabled), isEnabledKey_);
    if (enabled) resume();
  }
  // Children are visited even when this flag did not change, so repeating a call still updates
  // children that differ.
  for (const auto& [token, child] : children_) child->setEnabled(enabled);
}

void BCAnalyticsTransmissionTarget::pause() {
  if (!isEnabled()) {
    BCLogError(kBCAnalyticsLogTag, "This transmission target is disabled.");
    return;
  }
  if (auto host = BCAnalyticsTargetHost::shared()) host->pauseTransmissionTargetForToken(token_);
}

void BCAnalyticsTransmissionTarget::resume() {
  if (!isEnabled()) {
    BCLogError(kBCAnalyticsLogTag, "This transmission target is disabled.");
    return;
  }
  if (auto host = BCAnalyticsTargetHost::shared()) host->resumeTransmissionTargetForToken(token_);
}

void BCAnalyticsTransmissionTarget::channelPrepareLog(BCChannelUnitProtocol&, const BCLogPtr& log) {
  auto* csLog = dynamic_cast<BCCommonSchemaLog*>(log.get());
  // Only enabled targets touch logs, and only common-schema logs that list this target's token.
  if (!csLog || csLog->transmissionTargetTokens().count(token_) == 0 || !isEnabled()) return;
  auto provider = authenticationProvider();
  // Without a provider, or before it has a ticket key hash, the log is left unchanged.
  if (!provider || !provider->ticketKeyHash()) return;
  if (!csLog->ext()) csLog->setExt(std::make_shared<BCCSExtensions>());
  if (!csLog->ext()->protocolExt()) csLog->ext()->setProtocolExt(std::make_shared<BCProtocolExtension>());
  csLog->ext()->protocolExt()->setTicketKeys(std::vector<std::string>{*provider->ticketKeyHash()});
  // The tracking thread holds the analytics lock here: the expiry check, which may call the
  // host's delegate, runs on its own.
  std::weak_ptr<BCAnalyticsAuthenticationProvider> weak = provider;
  // Only a weak pointer is captured, so a provider released before the task runs is not checked.
  platform::Executor::shared().globalQueue()->async([weak] {
    if (auto p = weak.lock()) p->checkTokenExpiry();
  });
}

// Returns a copy of the pointer, so the caller keeps the provider even if another thread replaces
// it.
std::shared_ptr<BCAnalyticsAuthenticationProvider> BCAnalyticsTransmissionTarget::authenticationProvider() {
  std::lock_guard<std::mutex> lock(providerMutex);
  return sharedProvider;
}

void BCAnalyticsTransmissionTarget::setAuthenticationProvider(
    std::shared_ptr<BCAnalyticsAuthenticationProvider> provider) {
  std::lock_guard<std::mutex> lock(providerMutex);
  sharedProvider = std::move(provider);
}

void BCAnalyticsTransmissionTarget::addAuthenticationProvider(
    std::shared_ptr<BCAnalyticsAuthenticationProvider> provider) {
  // A null provider is refused and the installed one stays.
  if (!provider) {
    BCLogError(kBCAnalyticsLogTag, "Authentication provider may not be null.");
    return;
  }
  setAuthenticationProvider(provider);
  // Outside the class lock: the request may call the host's delegate.
  provider->acquireTokenAsync();
}
