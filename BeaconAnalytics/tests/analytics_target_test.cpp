// Transmission targets: the enabled cascade and its persistence, property precedence, the
// configurator's overrides, ticket labelling, and the authentication provider.
#include <future>
#include <thread>

#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Model/BCTicketCache.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsAuthenticationProvider.h"
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsTransmissionTarget.h"
#include "BeaconAnalytics/TransmissionTarget/BCPropertyConfigurator.h"
#include "BeaconAnalytics/tests/analytics_test_support.h"

namespace {

// Adds helpers that read back what the fixture's recorder captured, as common-schema logs per
// token or as the latest event with its string properties.
class AnalyticsTargetTest : public AnalyticsFixture {
 protected:
  // The authentication provider is static state that the fixture's resetShared does not clear, so
  // it is removed here before the base teardown resets the shared instances.
  void TearDown() override {
    BCAnalyticsTransmissionTarget::setAuthenticationProvider(nullptr);
    AnalyticsFixture::TearDown();
  }
  // The common-schema logs made for a token, in order.
  std::vector<std::shared_ptr<BCCommonSchemaLog>> csLogs(const std::string& token) {
    std::vector<std::shared_ptr<BCCommonSchemaLog>> found;
    // Takes the recorder's own mutex because channelDidPrepareLog appends to entries under the
    // same lock, and this loop reads entries directly instead of going through of().
    std::lock_guard<std::mutex> lock(recorder->mutex);
    for (const auto& e : recorder->entries)
      if (auto cs = std::dynamic_pointer_cast<BCCommonSchemaLog>(e.log))
        if (cs->transmissionTargetTokens().count(token)) found.push_back(cs);
    return found;
  }
  // Requires at least one recorded "event" log; returns the newest one, or null when it is not a
  // BCEventLog.
  std::shared_ptr<BCEventLog> lastEvent() {
    return std::dynamic_pointer_cast<BCEventLog>(recorder->of("event").back().log);
  }
  static std::string valueOf(const std::shared_ptr<BCEventLog>& event, const std::string& key) {
    auto p = std::dynamic_pointer_cast<BCStringTypedProperty>(event->typedProperties()->propertyForKey(key));
    return p && p->value() ? *p->value() : "<none>";
  }
};

// A delegate that records each request and answers when the test says so.
class TokenDelegate : public BCAnalyticsAuthenticationProviderDelegate {
 public:
  // Reads expiryDate from another thread while the provider is still inside this call; if the
  // provider held its lock here, the read would not finish within 5 seconds and lockFree would
  // stay false.
  void authenticationProviderAcquireToken(BCAnalyticsAuthenticationProvider& provider,
                                          BCAcquireTokenCompletionBlock completion) override {
    // The provider's own lock is free: another thread can read the provider meanwhile.
    auto read = std::async(std::launch::async, [&provider] { return provider.expiryDate(); });
    lockFree = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Each completion is kept in request order; the tests call pending[i] later to answer request
    // i, or to replay an older one.
    pending.push_back(std::move(completion));
  }
  std::vector<BCAcquireTokenCompletionBlock> pending;
  bool lockFree = false;
};

}  // namespace

TEST_F(AnalyticsTargetTest, EnabledStateCascadesAndOnlyFollowsAnEnabledParent) {
  auto analytics = start();
  analytics->classSetEnabled(false);
  auto root = BCAnalytics::classTransmissionTargetForToken("root-token");
  ASSERT_NE(root, nullptr);
  // A target made while the service is disabled starts disabled, and so does its child.
  EXPECT_FALSE(root->isEnabled());  // made under a disabled service
  auto child = root->transmissionTargetForToken("child-token");
  EXPECT_FALSE(child->isEnabled());
  child->setEnabled(true);
  // Enabling a child under a disabled parent or service is refused with this message and leaves
  // the child disabled.
  EXPECT_EQ(log.count("Can't enable; parent transmission target and/or Analytics service is disabled."), 1);
  EXPECT_FALSE(child->isEnabled());

  // Re-enabling the service enables every target beneath it, root and child alike.
  analytics->classSetEnabled(true);  // the service's cascade
  EXPECT_TRUE(root->isEnabled());
  EXPECT_TRUE(child->isEnabled());

  child->setEnabled(false);
  // The child was disabled on its own, yet setEnabled(true) on the already enabled root still
  // turns it back on.
  root->setEnabled(true);  // already enabled: still enables its children
  EXPECT_TRUE(child->isEnabled());

  root->setEnabled(false);
  EXPECT_FALSE(root->isEnabled());
  EXPECT_FALSE(child->isEnabled());
  log.clear();
  root->pause();
  // Each operation on a disabled target logs the error once: pause brings the count to 1,
  // trackEvent to 2, and the event never reaches a channel.
  EXPECT_EQ(log.count("This transmission target is disabled.", BCLogLevelError), 1);
  root->trackEvent("dropped");
  EXPECT_EQ(log.count("This transmission target is disabled.", BCLogLevelError), 2);
  EXPECT_TRUE(recorder->of("event").empty());
}

TEST_F(AnalyticsTargetTest, EnabledFlagSurvivesAReloadOfTheSettings) {
  start();
  auto target = BCAnalytics::classTransmissionTargetForToken("persisted-token");
  target->setEnabled(false);
  // The test pins the exact settings key for this token.
  EXPECT_EQ(target->isEnabledKey(), "kBCAnalyticsIsEnabledKey/persisted");
  // Flushes the settings to the file so a fresh Settings instance on that file sees the stored
  // flag.
  ASSERT_TRUE(platform::Settings::standard().synchronize());

  // Another store on the same file: what the next launch reads.
  platform::Settings::setStandard(std::make_shared<platform::Settings>(settingsFile));
  auto stored = BCUserDefaults::shared().objectForKey("kBCAnalyticsIsEnabledKey/persisted");
  ASSERT_TRUE(stored);
  // asBool is optional: a non-bool value yields true here and fails the check, so only a stored
  // false passes.
  EXPECT_EQ(stored->asBool() ? *stored->asBool() : true, false);
  EXPECT_FALSE(target->isEnabled());
  // A target fetched again for the same token reads the persisted flag and is disabled too.
  auto again = BCAnalytics::classTransmissionTargetForToken("persisted-token");
  EXPECT_FALSE(again->isEnabled());
}

TEST_F(AnalyticsTargetTest, EventPropertiesTakeTheNearestValue) {
  start();
  auto root = BCAnalytics::classTransmissionTargetForToken("root-token");
  auto child = root->transmissionTargetForToken("child-token");
  // The setter takes the value first and the key second: this sets key "shared" to "root".
  root->propertyConfigurator()->setEventPropertyString("root", "shared");
  root->propertyConfigurator()->setEventPropertyString("root", "rootOnly");
  child->propertyConfigurator()->setEventPropertyString("child", "shared");
  child->propertyConfigurator()->setEventPropertyString("child", "childAndEvent");

  auto props = std::make_shared<BCEventProperties>();
  props->setString("event", "childAndEvent");
  child->trackEvent("precedence", props);
  auto event = lastEvent();
  // For each key the nearest source wins: the event's own properties, then the child's
  // configurator, then the root's.
  EXPECT_EQ(valueOf(event, "shared"), "child");
  EXPECT_EQ(valueOf(event, "rootOnly"), "root");
  EXPECT_EQ(valueOf(event, "childAndEvent"), "event");

  root->trackEvent("from the root");
  // An event tracked on the root sees only the root's properties, never the child's.
  EXPECT_EQ(valueOf(lastEvent(), "shared"), "root");

  auto bare = BCAnalytics::classTransmissionTargetForToken("bare-token");
  bare->trackEvent("nothing anywhere");
  // A target with no properties anywhere produces a null property set, not an empty one.
  EXPECT_EQ(lastEvent()->typedProperties(), nullptr);

  root->propertyConfigurator()->removeEventPropertyForKey(std::nullopt);
  EXPECT_EQ(log.count("Event property key to remove cannot be nil.", BCLogLevelError), 1);
}

TEST_F(AnalyticsTargetTest, ConfiguratorOverridesTheTargetsOwnLogs) {
  start();
  auto root = BCAnalytics::classTransmissionTargetForToken("root-token");
  auto child = root->transmissionTargetForToken("child-token");
  root->propertyConfigurator()->setAppVersion("9.9");
  root->propertyConfigurator()->setDeviceId("u:ROOT");
  child->propertyConfigurator()->setAppName("Child");
  child->trackEvent("from the child");
  root->trackEvent("from the root");

  auto childLogs = csLogs("child-token");
  ASSERT_EQ(childLogs.size(), 1u);
  // The app version set on the root reaches the child's logs, while the root's device id does not.
  EXPECT_EQ(childLogs[0]->ext()->appExt()->ver(), "9.9");
  EXPECT_EQ(childLogs[0]->ext()->appExt()->name(), "Child");
  EXPECT_EQ(childLogs[0]->ext()->deviceExt()->localId(), std::nullopt);  // not inherited
  auto rootLogs = csLogs("root-token");
  ASSERT_EQ(rootLogs.size(), 1u);
  EXPECT_EQ(rootLogs[0]->ext()->appExt()->ver(), "9.9");
  // The app name set on the child stays out of the root's logs.
  EXPECT_EQ(rootLogs[0]->ext()->appExt()->name(), std::nullopt);
  EXPECT_EQ(rootLogs[0]->ext()->deviceExt()->localId(), "u:ROOT");
}

TEST_F(AnalyticsTargetTest, ConfiguratorUserIdRules) {
  start();
  auto configurator = BCAnalytics::classTransmissionTargetForToken("t-token")->propertyConfigurator();
  struct Case {
    std::optional<std::string> given, stored;
  };
  // The cases run in order, so each refused id is checked against the last accepted one: "alice"
  // gains the "c:" prefix, "", "c:" and "x:y" leave "c:bob", and nullopt clears it.
  const Case cases[] = {{"alice", "c:alice"}, {"c:bob", "c:bob"}, {"", "c:bob"},
                        {"c:", "c:bob"},      {"x:y", "c:bob"},   {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    configurator->setUserId(c.given);
    EXPECT_EQ(configurator->userId(), c.stored) << c.given.value_or("<none>");
  }
}

TEST_F(AnalyticsTargetTest, ProviderRenewsAtTheTenMinuteBoundary) {
  auto delegate = std::make_shared<TokenDelegate>();
  // With type 0 the cached ticket is prefixed "p:"; the next test uses type 1 and expects "d:".
  auto provider = std::make_shared<BCAnalyticsAuthenticationProvider>(0, "ticket-key", delegate);
  BCAnalyticsTransmissionTarget::addAuthenticationProvider(provider);
  // Adding the provider asks the delegate for a token once, at once.
  ASSERT_EQ(delegate->pending.size(), 1u);
  EXPECT_TRUE(delegate->lockFree);
  const auto nowSeconds = std::chrono::time_point_cast<std::chrono::seconds>(now());
  // The expiry is cut to whole seconds and set 601 s ahead, one second outside the renewal window.
  delegate->pending[0]("token1", nowSeconds + std::chrono::seconds(601));
  // The ticket cache is keyed by the SHA-256 of the ticket key and holds the token with its
  // prefix.
  EXPECT_EQ(BCTicketCache::sharedInstance().ticketFor(BCUtility::sha256("ticket-key")), "p:token1");
  EXPECT_EQ(*provider->ticketKeyHash(), BCUtility::sha256("ticket-key"));

  provider->checkTokenExpiry();  // 601 s ahead: nothing
  EXPECT_EQ(delegate->pending.size(), 1u);
  executor.advance(std::chrono::seconds(1));  // now exactly 600 s ahead
  provider->checkTokenExpiry();
  // At exactly 600 s before expiry a renewal is requested, so the 10-minute boundary itself counts
  // as due.
  ASSERT_EQ(delegate->pending.size(), 2u);
  provider->checkTokenExpiry();  // in flight: no second request
  BCAnalyticsTransmissionTarget::addAuthenticationProvider(provider);
  // While a request is in flight, neither a further check nor adding the provider again asks for
  // another token.
  EXPECT_EQ(delegate->pending.size(), 2u);

  delegate->pending[1]("token2", now() - std::chrono::seconds(5));  // already expired
  provider->checkTokenExpiry();
  // A reply that has already expired is still taken and clears the in-flight request, so the next
  // check asks again at once.
  EXPECT_EQ(delegate->pending.size(), 3u);
}

TEST_F(AnalyticsTargetTest, ProviderTakesOnlyTheReplyToTheRequestInFlight) {
  auto delegate = std::make_shared<TokenDelegate>();
  auto provider = std::make_shared<BCAnalyticsAuthenticationProvider>(1, "key", delegate);
  const auto hash = BCUtility::sha256("key");
  provider->acquireTokenAsync();
  delegate->pending[0]("first", now() + std::chrono::hours(1));
  EXPECT_EQ(BCTicketCache::sharedInstance().ticketFor(hash), "d:first");
  // Calling the same completion twice changes nothing: after the first reply no request is in
  // flight.
  delegate->pending[0]("late duplicate", now() + std::chrono::hours(2));  // stale: ignored
  EXPECT_EQ(BCTicketCache::sharedInstance().ticketFor(hash), "d:first");

  provider->acquireTokenAsync();
  delegate->pending[0]("stale", now() + std::chrono::hours(3));  // an earlier request's reply
  // A completion from an earlier request is ignored and the newer request stays in flight.
  EXPECT_EQ(BCTicketCache::sharedInstance().ticketFor(hash), "d:first");
  EXPECT_NE(provider->requestInFlight(), 0u);
  delegate->pending[1](std::nullopt, now());
  EXPECT_EQ(log.count("Token must not be null", BCLogLevelError), 1);
  // A null token is refused with an error but still ends the request in flight.
  EXPECT_EQ(provider->requestInFlight(), 0u);
  provider->acquireTokenAsync();
  delegate->pending[2]("no date", std::nullopt);
  EXPECT_EQ(log.count("Date must not be null", BCLogLevelError), 1);
  // A null date is refused too; the cache keeps the last good ticket.
  EXPECT_EQ(BCTicketCache::sharedInstance().ticketFor(hash), "d:first");
}

TEST_F(AnalyticsTargetTest, TargetsLabelTheirLogsWithTheTicketKey) {
  start();
  auto delegate = std::make_shared<TokenDelegate>();
  auto provider = std::make_shared<BCAnalyticsAuthenticationProvider>(0, "labelled", delegate);
  BCAnalyticsTransmissionTarget::addAuthenticationProvider(provider);
  // An expiry 100 s ahead lies inside the 600 s window, so a renewal is due at the next check.
  delegate->pending[0]("t", now() + std::chrono::seconds(100));  // due for renewal
  auto target = BCAnalytics::classTransmissionTargetForToken("label-token");
  auto other = BCAnalytics::classTransmissionTargetForToken("other-token");
  target->trackEvent("labelled");
  other->setEnabled(false);
  auto logs = csLogs("label-token");
  ASSERT_EQ(logs.size(), 1u);
  // The target's common-schema log lists the provider's hashed ticket key in its protocol
  // extension.
  EXPECT_EQ(logs[0]->ext()->protocolExt()->ticketKeys(), std::vector<std::string>{BCUtility::sha256("labelled")});
  // The expiry check runs off the tracking thread, outside the analytics lock.
  EXPECT_EQ(delegate->pending.size(), 1u);
  executor.runUntilIdle();
  // The expiry check is posted to the executor and runs only when the executor is drained,
  // bringing the second request.
  EXPECT_EQ(delegate->pending.size(), 2u);
}

TEST_F(AnalyticsTargetTest, NoProviderDelegateLogsAnError) {
  auto provider = std::make_shared<BCAnalyticsAuthenticationProvider>(
      0, "k", std::weak_ptr<BCAnalyticsAuthenticationProviderDelegate>());
  provider->acquireTokenAsync();
  EXPECT_EQ(log.count("No completionhandler to acquire token has been set."), 1);
  BCAnalyticsTransmissionTarget::addAuthenticationProvider(nullptr);
  // A null provider is refused with this message.
  EXPECT_EQ(log.count("Authentication provider may not be null."), 1);
}
