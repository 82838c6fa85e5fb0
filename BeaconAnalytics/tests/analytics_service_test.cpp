// The analytics service: flag routing, the started and enabled gates, the transmission interval,
// the target map, the default target's user id, send callbacks and the missed page replay.
#include <functional>
#include <map>
#include <thread>

#include "Beacon/Internals/Channel/BCChannelUnitDefault.h"
#include "BeaconAnalytics/BCAnalyticsCategory.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconAnalytics/Model/BCPageLog.h"
#include "BeaconAnalytics/TransmissionTarget/BCAnalyticsTransmissionTarget.h"
#include "BeaconAnalytics/tests/analytics_test_support.h"
#include "platform/crypto/uuid.h"

using AnalyticsServiceTest = AnalyticsFixture;

// Covers the analytics service against the shared fixture. The fixture's recorder captures each
// enqueued log with its group and flags, its executor runs queued work on demand, and its log
// counts messages. Most tests call start first, since tracking and target lookup are gated on a
// started service and then on the enabled switch; the rest check what happens before start or
// while disabled. Queued work such as storing, replaying a missed page or pausing units is only
// visible after runUntilIdle. Tests therefore drain the executor before reading stored logs or
// unit state.
TEST_F(AnalyticsServiceTest, FlagsRouteByTheirLowByte) {
  start();
  struct Case {
    std::uint64_t flags;
    const char* groupId;
    std::uint64_t enqueuedFlags;
    bool warns;
  };
  // Only the low byte decides. 1 goes to the normal group and 2 to the critical one with higher
  // bits dropped, so 0x102 is enqueued as 2. Any other low byte, such as 0 or 3, warns and falls
  // back to normal with flags 1.
  const Case cases[] = {
      {1, "Analytics", 1, false}, {2, "Analytics_critical", 2, false}, {0x102, "Analytics_critical", 2, false},
      {0, "Analytics", 1, true},  {3, "Analytics", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    log.clear();
    BCAnalytics::trackEvent("routed", std::shared_ptr<BCEventProperties>(), c.flags);
    auto events = recorder->of("event");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().groupId, c.groupId);
    EXPECT_EQ(events.back().flags, c.enqueuedFlags);
    const std::string warning =
        "Invalid flags (" + std::to_string(c.flags & 0xFF) + ") received, using normal as a default.";
    // The warning quotes only the low byte; cases that should not warn must log no such message.
    EXPECT_EQ(log.count(warning, BCLogLevelWarning), c.warns ? 1 : 0) << log.dump();
  }
  executor.runUntilIdle();
  // Two of the five cases, flags 2 and 0x102, reached the critical store.
  EXPECT_EQ(stored("Analytics_critical").size(), 2u);
}

TEST_F(AnalyticsServiceTest, BeforeStartNothingIsTrackedAndNoTargetIsMade) {
  BCAnalytics::trackEvent("early");
  BCAnalytics::trackPage("early");
  // Each tracking call logs the not-started message once and enqueues nothing.
  EXPECT_EQ(log.count("Analytics service hasn't been started."), 2);
  EXPECT_EQ(BCAnalytics::classTransmissionTargetForToken("key-token"), nullptr);
  // A target lookup before start logs the same message and yields no target.
  EXPECT_EQ(log.count("Analytics service hasn't been started."), 3);
}

TEST_F(AnalyticsServiceTest, WhileDisabledTrackingReturnsSilently) {
  auto analytics = start();
  // The service exists and is started, but its enabled gate is now closed.
  analytics->classSetEnabled(false);
  log.clear();
  BCAnalytics::trackEvent("quiet");
  BCAnalytics::trackPage("quiet");
  EXPECT_TRUE(recorder->of("event").empty());
  EXPECT_TRUE(recorder->of("page").empty());
  // No message mentioning "event" at all, so the disabled path returns without logging.
  EXPECT_EQ(log.count("event"), 0) << log.dump();
}

TEST_F(AnalyticsServiceTest, EventsAndPagesAreStoredWithTheirFields) {
  start();
  auto props = std::make_shared<BCEventProperties>();
  // The set is still empty here; the stored log ends up with no typed set at all, not an empty
  // one.
  BCAnalytics::trackEvent("empty set", props);  // an empty set is sent as none
  props->setString("v", "k");
  BCAnalytics::trackEvent("with set", props);
  BCAnalytics::trackPage("Settings");
  // Its error is checked at the end, and only two events are stored.
  BCAnalytics::trackEvent("");  // dropped at filter time
  executor.runUntilIdle();

  std::vector<std::shared_ptr<BCEventLog>> events;
  std::shared_ptr<BCPageLog> page;
  for (const auto& l : stored("Analytics")) {
    if (auto e = std::dynamic_pointer_cast<BCEventLog>(l)) events.push_back(e);
    if (auto p = std::dynamic_pointer_cast<BCPageLog>(l)) page = p;
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->name(), "empty set");
  EXPECT_EQ(events[0]->typedProperties(), nullptr);
  EXPECT_EQ(events[1]->typedProperties()->count(), 1u);
  for (const auto& e : events) {
    ASSERT_TRUE(e->eventId());
    // Each event gets its own UUID as an id and the current session id.
    EXPECT_TRUE(platform::isUuidString(*e->eventId()));
    EXPECT_EQ(e->sid(), BCSessionContext::sharedInstance()->sessionId());
  }
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->name(), "Settings");
  EXPECT_EQ(page->properties(), BCLogWithProperties::Properties{});  // validated: an empty map
  EXPECT_EQ(log.count("event name cannot be null or empty", BCLogLevelError), 1) << log.dump();
}

// The stored event keeps the properties as they were when it was tracked: changes the caller
// makes afterwards, to the set or to a property object in it, do not reach it.
TEST_F(AnalyticsServiceTest, TrackedPropertiesAreTheCallersAtTheTimeOfTheCall) {
  start();
  auto props = std::make_shared<BCEventProperties>();
  props->setString("blue", "colour").setInt64(3, "count").setDouble(0.5, "ratio").setBool(true, "flag");
  props->setDate(platform::Date(std::chrono::seconds(1700000000)), "when");
  BCAnalytics::trackEvent("tracked", props);
  // Each edit reaches into the caller's set after the call, and the stored event must see none of
  // them.
  std::static_pointer_cast<BCStringTypedProperty>(props->propertyForKey("colour"))->setValue("red");
  std::static_pointer_cast<BCLongTypedProperty>(props->propertyForKey("count"))->setValue(4);
  std::static_pointer_cast<BCDateTimeTypedProperty>(props->propertyForKey("when"))->setValue(std::nullopt);
  props->propertyForKey("flag")->setName("renamed");
  props->removeProperty("ratio");
  props->setString("later", "added");
  executor.runUntilIdle();

  std::shared_ptr<BCEventLog> event;
  for (const auto& l : stored("Analytics"))
    if (auto e = std::dynamic_pointer_cast<BCEventLog>(l)) event = e;
  ASSERT_NE(event, nullptr);
  auto expected = std::make_shared<BCEventProperties>();
  expected->setString("blue", "colour").setInt64(3, "count").setDouble(0.5, "ratio").setBool(true, "flag");
  expected->setDate(platform::Date(std::chrono::seconds(1700000000)), "when");
  ASSERT_NE(event->typedProperties(), nullptr);
  // Comparing serialized arrays checks both the values and the order of the five properties as
  // they were at call time.
  EXPECT_EQ(event->typedProperties()->serializeToArray(), expected->serializeToArray());
}

// The stored events share the caller's set while it stays as it was; whatever way the caller
// changes it afterwards (a property object taken before the call or after, after the set itself
// changed), each stored event keeps the values of its own call.
TEST_F(AnalyticsServiceTest, EachTrackedEventKeepsThePropertiesOfItsOwnCall) {
  start();
  using Props = std::shared_ptr<BCEventProperties>;
  auto colour = [](const Props& props) {
    return std::static_pointer_cast<BCStringTypedProperty>(props->propertyForKey("colour"));
  };
  struct Case {
    const char* name;
    std::function<void(const Props&)> changeAfterTheCall;
    // Defaults to doing nothing; only the "taken before" case grabs a property object ahead of the
    // call.
    std::function<void(const Props&)> beforeTheCall = [](const Props&) {};
  };
  std::shared_ptr<BCStringTypedProperty> takenBefore;
  // In "taken before", the property object is held across both calls, so what the logs keep must
  // not be that object. "a copy changed" checks that a copied set does not share property objects
  // with the original.
  const Case cases[] = {
      {"taken after", [&](const Props& p) { colour(p)->setValue("red"); }},
      {"set changed, then taken",
       [&](const Props& p) {
         p->setInt64(7, "count");
         colour(p)->setValue("red");
       }},
      {"taken before", [&](const Props&) { takenBefore->setValue("red"); },
       [&](const Props& p) { takenBefore = colour(p); }},
      {"a copy changed",
       [&](const Props& p) {
         BCEventProperties copy(*p);
         std::static_pointer_cast<BCStringTypedProperty>(copy.propertyForKey("colour"))->setValue("red");
         EXPECT_EQ(colour(p)->value(), "blue");
       }},
  };
  for (const auto& c : cases) {
    auto props = std::make_shared<BCEventProperties>();
    props->setString("blue", "colour").setInt64(3, "count");
    c.beforeTheCall(props);
    BCAnalytics::trackEvent(c.name, props);
    BCAnalytics::trackEvent(c.name, props);  // two logs sharing one set
    c.changeAfterTheCall(props);
  }
  executor.runUntilIdle();

  auto expected = std::make_shared<BCEventProperties>();
  expected->setString("blue", "colour").setInt64(3, "count");
  std::map<std::string, int> seen;
  for (const auto& l : stored("Analytics"))
    if (auto e = std::dynamic_pointer_cast<BCEventLog>(l)) {
      SCOPED_TRACE(e->name().value_or(""));
      ++seen[e->name().value_or("")];
      ASSERT_NE(e->typedProperties(), nullptr);
      EXPECT_EQ(e->typedProperties()->serializeToArray(), expected->serializeToArray());
    }
  // Each case tracked twice, so every name must appear exactly twice, each time with the untouched
  // values.
  for (const auto& c : cases) EXPECT_EQ(seen[c.name], 2) << c.name;
}

TEST_F(AnalyticsServiceTest, TransmissionIntervalIsTakenOnlyInRangeAndBeforeStart) {
  auto analytics = BCAnalytics::sharedInstance();
  struct Case {
    std::uint64_t seconds;
    bool taken;
  };
  // The bounds are inclusive: 3 and 86400 are taken, while 2 and 86401 are refused with a warning
  // and leave the interval as it was.
  for (const Case& c : {Case{2, false}, Case{86401, false}, Case{3, true}, Case{86400, true}}) {
    SCOPED_TRACE(c.seconds);
    const auto before = analytics->flushInterval();
    analytics->setTransmissionInterval(c.seconds);
    EXPECT_EQ(analytics->flushInterval(), c.taken ? c.seconds : before);
  }
  // One warning for each of the two out-of-range values.
  EXPECT_EQ(log.count("should be between 3 second(s) and 86400 second(s) (1 day)."), 2);
  analytics->setTransmissionInterval(600);
  start();
  // Only the normal unit takes the configured 600 seconds; the critical unit keeps 3 seconds.
  EXPECT_EQ(
      BCBeacon::sharedInstance()->channelGroup()->channelUnitForGroupId("Analytics")->configuration()->flushInterval(),
      600u);
  EXPECT_EQ(analytics->criticalChannelUnit()->configuration()->flushInterval(), 3u);
  analytics->setTransmissionInterval(60);
  // After start the setter refuses, leaving 600, and logs its own warning once.
  EXPECT_EQ(analytics->flushInterval(), 600u);
  EXPECT_EQ(log.count("The transmission interval should be set before the BCAnalytics service is started."), 1);
}

TEST_F(AnalyticsServiceTest, TargetsAreKeptPerTokenUnderTheLock) {
  auto analytics = start("appsecret=secret;target=startkey-token");
  auto first = BCAnalytics::classTransmissionTargetForToken("key1-token");
  // The first lookup creates the target, so the found message is not logged yet.
  EXPECT_EQ(log.count("Returning transmission target found with id key1."), 0);
  EXPECT_EQ(BCAnalytics::classTransmissionTargetForToken("key1-token"), first);
  EXPECT_EQ(log.count("Returning transmission target found with id key1."), 1);
  auto fromStartToken = BCAnalytics::classTransmissionTargetForToken("startkey-token");
  ASSERT_NE(analytics->defaultTransmissionTarget(), nullptr);
  // The target made from the start token is a separate object from the default target, even though
  // their tokens match.
  EXPECT_NE(fromStartToken, analytics->defaultTransmissionTarget());

  // Racing threads asking for one new token all get one object.
  std::vector<std::thread> threads;
  std::vector<BCAnalytics::TargetPtr> got(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { got[i] = BCAnalytics::classTransmissionTargetForToken("race-token"); });
  for (auto& t : threads) t.join();
  // All eight threads end with the same pointer, so the target was created only once.
  for (const auto& t : got) EXPECT_EQ(t, got[0]);
}

TEST_F(AnalyticsServiceTest, OnlyTheDefaultTargetCarriesTheUserId) {
  BCUserIdContext::sharedInstance()->setUserId("alice");
  auto analytics = start("appsecret=secret;target=default-token");
  BCAnalytics::trackEvent("through default");
  analytics->trackEvent("through other", std::shared_ptr<BCEventProperties>(),
                        BCAnalytics::classTransmissionTargetForToken("other-token"), 1);
  auto events = recorder->of("event");
  ASSERT_EQ(events.size(), 2u);
  // The context's user id is attached only to the log going through the default target; the other
  // target's log has none.
  EXPECT_EQ(events[0].log->userId(), "alice");
  EXPECT_EQ(events[0].log->transmissionTargetTokens(), std::set<std::string>{"default-token"});
  EXPECT_EQ(events[1].log->userId(), std::nullopt);
  EXPECT_EQ(events[1].log->transmissionTargetTokens(), std::set<std::string>{"other-token"});
}

namespace {
// Counts the callbacks the service forwards, and keeps the failure error so that its code can be
// checked.
class CountingDelegate : public BCAnalyticsDelegate {
 public:
  void analyticsWillSendEventLog(BCAnalytics&, const std::shared_ptr<BCEventLog>&) override { ++events; }
  void analyticsWillSendPageLog(BCAnalytics&, const std::shared_ptr<BCPageLog>&) override { ++pages; }
  void analyticsDidSucceedSendingPageLog(BCAnalytics&, const std::shared_ptr<BCPageLog>&) override { ++succeeded; }
  void analyticsDidFailSendingEventLog(BCAnalytics&, const std::shared_ptr<BCEventLog>&,
                                       const std::optional<platform::Error>& error) override {
    failedWith = error;
  }
  int events = 0, pages = 0, succeeded = 0;
  std::optional<platform::Error> failedWith;
};
}  // namespace

TEST_F(AnalyticsServiceTest, SendCallbacksReachTheDelegateForEventsAndPagesOnly) {
  auto analytics = start();
  auto delegate = std::make_shared<CountingDelegate>();
  BCAnalytics::classSetDelegate(delegate);
  auto unit = analytics->channelUnit();
  analytics->channelWillSendLog(*unit, std::make_shared<BCEventLog>());
  analytics->channelWillSendLog(*unit, std::make_shared<BCPageLog>());
  // A start-session log reaches neither will-send callback.
  analytics->channelWillSendLog(*unit, std::make_shared<BCStartSessionLog>());
  EXPECT_EQ(delegate->events, 1);
  EXPECT_EQ(delegate->pages, 1);
  analytics->channelDidSucceedSendingLog(*unit, std::make_shared<BCPageLog>());
  analytics->channelDidSucceedSendingLog(*unit, std::make_shared<BCEventLog>());  // not implemented
  // Only the page success is counted by this delegate.
  EXPECT_EQ(delegate->succeeded, 1);
  platform::Error error;
  error.code = 100;
  analytics->channelDidFailSendingLog(*unit, std::make_shared<BCEventLog>(), error);
  ASSERT_TRUE(delegate->failedWith);
  // The error passed to the channel reaches the delegate with its code unchanged.
  EXPECT_EQ(delegate->failedWith->code, 100);
}

TEST_F(AnalyticsServiceTest, MissedPageIsReplayedOnceOnEnabling) {
  auto analytics = start();
  BCAnalytics::classSetAutoPageTrackingEnabled(true);
  analytics->classSetEnabled(false);
  // The missed name is set while disabled, so enabling again is what triggers its replay.
  BCAnalyticsCategory::setMissedPageViewName("About");
  analytics->classSetEnabled(true);
  executor.runUntilIdle();  // the replay runs on the main queue
  EXPECT_EQ(recorder->of("page").size(), 1u);
  // Replaying clears the missed name, which is why the second enable below finds nothing to send.
  EXPECT_EQ(BCAnalyticsCategory::missedPageViewName(), std::nullopt);
  analytics->classSetEnabled(false);
  analytics->classSetEnabled(true);
  executor.runUntilIdle();
  EXPECT_EQ(recorder->of("page").size(), 1u);  // not replayed a second time
}

TEST_F(AnalyticsServiceTest, PauseHoldsBothUnitsAndTrackingGoesOn) {
  BCBeacon::sharedInstance()->setLogUrl("http://127.0.0.1:9");  // no endpoint hold
  auto analytics = start();
  auto normal = std::dynamic_pointer_cast<BCChannelUnitDefault>(analytics->channelUnit());
  auto critical = std::dynamic_pointer_cast<BCChannelUnitDefault>(analytics->criticalChannelUnit());
  ASSERT_TRUE(normal && critical);
  EXPECT_FALSE(normal->paused());
  BCAnalytics::classPause();
  // Pausing is queued, so the units only show as paused after the executor drains.
  executor.runUntilIdle();
  EXPECT_TRUE(normal->paused());
  EXPECT_TRUE(critical->paused());
  BCAnalytics::trackEvent("while paused", std::shared_ptr<BCEventProperties>(), 2);
  executor.runUntilIdle();
  EXPECT_EQ(stored("Analytics_critical").size(), 1u);  // stored, waiting for the resume
  BCAnalytics::classResume();
  executor.runUntilIdle();
  EXPECT_FALSE(normal->paused());
  // Resume likewise reaches both units only after draining.
  EXPECT_FALSE(critical->paused());
}

TEST_F(AnalyticsServiceTest, StartedFromALibraryTheTrackerStaysOff) {
  BCBeacon::startFromLibraryWithServices({BCAnalytics::serviceClass()});
  executor.runUntilIdle();
  auto analytics = BCAnalytics::sharedInstance();
  EXPECT_EQ(log.count("Analytics service has been enabled.", BCLogLevelInfo), 1);
  // A library start enables analytics but leaves the session tracker stopped, so no session id is
  // ever made.
  EXPECT_FALSE(analytics->sessionTracker()->isStarted());
  EXPECT_EQ(BCSessionContext::sharedInstance()->sessionId(), std::nullopt);
}
