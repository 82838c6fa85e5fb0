// The session tracker on virtual time: the first session, the 20-second inactivity boundary,
// the last-log rule, stamping, and the application-extension rule.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Beacon/BCStartServiceLog.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconAnalytics/tests/analytics_test_support.h"
#include "platform/app/application_activity.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_json.h"

namespace {

class AnalyticsSessionTest : public AnalyticsFixture {
 protected:
  std::optional<std::string> session() { return BCSessionContext::sharedInstance()->sessionId(); }
  std::size_t sessionsStarted() { return recorder->of("startSession").size(); }
  // The application resigns, stays inactive for `seconds`, and becomes active again.
  void inactiveFor(double seconds) {
    platform::ApplicationActivity::postDidResignActive();
    executor.advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
    platform::ApplicationActivity::postWillBecomeActive();
  }
};

// A log that keeps its own session id.
class OwnSessionLog : public BCAbstractLog, public BCNoAutoAssignSessionIdLog {};

}  // namespace

TEST_F(AnalyticsSessionTest, StartOpensASessionAnnouncedByAStartSessionLog) {
  start();
  executor.runUntilIdle();
  ASSERT_TRUE(session());
  auto logs = stored("Analytics");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]->type(), "startSession");
  EXPECT_EQ(logs[0]->sid(), session());
  EXPECT_EQ(log.count("New session ID: " + *session(), BCLogLevelInfo), 1);
}

TEST_F(AnalyticsSessionTest, InactivityBoundaryIsTwentySeconds) {
  auto analytics = start();
  const auto first = session();
  const std::size_t before = recorder->entries.size();
  inactiveFor(19.9);
  EXPECT_EQ(session(), first);
  EXPECT_EQ(recorder->entries.size(), before);  // no startSession log

  inactiveFor(20.0);
  EXPECT_NE(session(), first);
  auto starts = recorder->of("startSession");
  ASSERT_EQ(starts.size(), 1u);  // the recorder joined after the first one
  EXPECT_EQ(starts[0].log->sid(), session());
  EXPECT_EQ(starts[0].groupId, "Analytics");
  EXPECT_EQ(starts[0].flags, 1u);
}

// Another application coming to the front makes ours resign; ours coming back makes it active.
TEST_F(AnalyticsSessionTest, TheDesktopsActivationsOfOurApplicationDriveTheSession) {
  const pid_t own = ::getpid();
  const std::string desktopJson = R"({"screens": [{"frame": [0, 0, 800, 600]}], "applications": [)"
                                  R"({"pid": )" +
                                  std::to_string(own) +
                                  R"(, "name": "Kestrix"},)"
                                  R"({"pid": )" +
                                  std::to_string(own + 1) + R"(, "name": "Editor"}]})";
  const auto loaded = platform::loadDesktopJSON(desktopJson, "desktop", ".");
  ASSERT_TRUE(loaded) << loaded.errorMessage();
  const auto ours = loaded.value()->workspace().runningApplicationWithProcessIdentifier(own);
  const auto editor = loaded.value()->workspace().runningApplicationWithProcessIdentifier(own + 1);
  ASSERT_TRUE(ours && ours->isActive());

  start();
  const auto first = session();
  ASSERT_TRUE(first);
  auto awayFor = [&](std::chrono::seconds away) {
    ASSERT_TRUE(editor->activateWithOptions(0));
    executor.advance(away);
    ASSERT_TRUE(ours->activateWithOptions(0));
  };
  awayFor(std::chrono::seconds(10));
  EXPECT_EQ(session(), first);
  EXPECT_EQ(sessionsStarted(), 0u);

  awayFor(std::chrono::seconds(20));
  EXPECT_NE(session(), first);
  EXPECT_EQ(sessionsStarted(), 1u);

  // Our application activated while already in front is no new activation.
  const auto second = session();
  executor.advance(std::chrono::seconds(60));
  ASSERT_TRUE(ours->activateWithOptions(0));
  EXPECT_EQ(session(), second);
}

TEST_F(AnalyticsSessionTest, ALogPreparedDuringInactivityKeepsTheSession) {
  start();
  const auto first = session();
  platform::ApplicationActivity::postDidResignActive();
  executor.advance(std::chrono::seconds(60));
  BCAnalytics::trackEvent("late");  // 5 s before the activation
  executor.advance(std::chrono::seconds(5));
  platform::ApplicationActivity::postWillBecomeActive();
  EXPECT_EQ(session(), first);
  EXPECT_EQ(recorder->of("event").at(0).log->sid(), first);  // the old id, never renewed here
}

TEST_F(AnalyticsSessionTest, StampsOrdinaryLogsOnly) {
  auto analytics = start();
  auto tracker = analytics->sessionTracker();
  auto unit = analytics->channelUnit();
  tracker->setLastCreatedLogTime(std::nullopt);

  auto startService = std::make_shared<BCStartServiceLog>();
  tracker->channelPrepareLog(*unit, startService);
  auto startSession = std::make_shared<BCStartSessionLog>();
  tracker->channelPrepareLog(*unit, startSession);
  EXPECT_EQ(startService->sid(), std::nullopt);
  EXPECT_EQ(startSession->sid(), std::nullopt);
  EXPECT_EQ(tracker->lastCreatedLogTime(), std::nullopt);

  auto own = std::make_shared<OwnSessionLog>();
  own->setSid("OWN");
  tracker->channelPrepareLog(*unit, own);
  EXPECT_EQ(own->sid(), "OWN");
  EXPECT_EQ(tracker->lastCreatedLogTime(), now());

  auto event = std::make_shared<BCEventLog>();
  tracker->channelPrepareLog(*unit, event);
  EXPECT_EQ(event->sid(), session());
}

TEST_F(AnalyticsSessionTest, StopThenStartOpensANewSessionAtOnce) {
  auto analytics = start();
  const auto first = session();
  analytics->sessionTracker()->stop();
  EXPECT_EQ(session(), std::nullopt);
  analytics->sessionTracker()->start();
  ASSERT_TRUE(session());
  EXPECT_NE(session(), first);
}

TEST_F(AnalyticsSessionTest, InAnExtensionOnlyTheLastLogCounts) {
  auto analytics = start();
  auto tracker = analytics->sessionTracker();
  BCSessionTracker::setApplicationExtensionProbe([] { return true; });
  tracker->setLastCreatedLogTime(now());
  executor.advance(std::chrono::seconds(19));
  EXPECT_FALSE(tracker->hasSessionTimedOut());
  executor.advance(std::chrono::seconds(1));
  EXPECT_TRUE(tracker->hasSessionTimedOut());  // no inactivity needed
  BCSessionTracker::setApplicationExtensionProbe(nullptr);
  EXPECT_FALSE(tracker->hasSessionTimedOut());  // an application also needs the inactivity
}

TEST_F(AnalyticsSessionTest, DisablingStopsTheTrackerAndClearsTheHistory) {
  auto analytics = start();
  analytics->classSetEnabled(false);
  EXPECT_FALSE(analytics->sessionTracker()->isStarted());
  EXPECT_TRUE(BCSessionContext::sharedInstance()->sessionHistory().empty());
  analytics->classSetEnabled(true);
  EXPECT_TRUE(analytics->sessionTracker()->isStarted());
  EXPECT_TRUE(session());
}

TEST_F(AnalyticsSessionTest, AnEventTrackedRightAfterTheStartIsStamped) {
  // Nothing posted at the start has run yet when the first event is tracked.
  BCBeacon::start(std::string("secret"), {BCAnalytics::serviceClass()});
  auto watcher = std::make_shared<EnqueueRecorder>();
  BCBeacon::sharedInstance()->channelGroup()->addDelegate(watcher);
  BCAnalytics::trackEvent("first");
  auto events = watcher->of("event");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(session());
  EXPECT_EQ(events[0].log->sid(), session());
}

TEST_F(AnalyticsSessionTest, LogsPreparedOnManyThreadsWhileTheApplicationActivates) {
  auto analytics = start();
  auto tracker = analytics->sessionTracker();
  auto unit = analytics->channelUnit();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) tracker->channelPrepareLog(*unit, std::make_shared<BCEventLog>());
    });
  while (!tracker->lastCreatedLogTime()) std::this_thread::yield();
  executor.advance(std::chrono::seconds(30));  // a long inactivity, but never a quiet moment
  for (int i = 0; i < 200; ++i) {
    tracker->applicationDidEnterBackground();
    tracker->applicationWillEnterForeground();
    EXPECT_FALSE(tracker->hasSessionTimedOut());  // logs keep coming: never quiet
  }
  // A log prepared since the clock moved; a thread that read the clock before the move and stores
  // its time only now must not take it back.
  while (tracker->lastCreatedLogTime() != now()) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(tracker->lastCreatedLogTime(), now());
}
