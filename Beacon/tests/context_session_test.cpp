// Session and user-id histories: records per launch, look-ups at a past time, clearing, the
// stored form, and the user-id rules of the two pipelines.

#include <gtest/gtest.h>

#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "records_test_support.h"

namespace records_test {
namespace {

class ContextSessionTest : public TelemetryFixture {
 protected:
  // A new launch: the contexts read the stored histories again.
  void relaunch() {
    // Both are reset together so each test sees both histories as they were stored at the end of
    // the previous launch.
    BCSessionContext::resetSharedInstance();
    BCUserIdContext::resetSharedInstance();
  }
};

TEST_F(ContextSessionTest, FirstLaunchWritesTheUserIdHistoryAtOnceAndSessionsAtTheFirstChange) {
  auto sessions = BCSessionContext::sharedInstance();
  auto users = BCUserIdContext::sharedInstance();
  // The session history is not stored until the first setSessionId, even one with no id, while the
  // user-id history is stored as soon as its context exists.
  EXPECT_FALSE(BCUserDefaults::shared().objectForKey("SessionIdHistory").has_value());
  EXPECT_TRUE(BCUserDefaults::shared().objectForKey("UserIdHistory").has_value());
  sessions->setSessionId(std::nullopt);
  EXPECT_TRUE(BCUserDefaults::shared().objectForKey("SessionIdHistory").has_value());
  ASSERT_EQ(sessions->sessionHistory().size(), 1u);
  EXPECT_EQ(sessions->sessionHistory()[0].sessionId(), std::nullopt);
  ASSERT_EQ(users->userIdHistory().size(), 1u);
}

// Each launch keeps one session record that later changes overwrite, so of the two ids set per
// launch only the second, "S1", survives.
TEST_F(ContextSessionTest, ThreeLaunchesKeepTheLastSessionOfEach) {
  for (int launch = 0; launch < 3; ++launch) {
    relaunch();
    auto sessions = BCSessionContext::sharedInstance();
    for (int i = 0; i < 2; ++i) {
      clock().advance(std::chrono::seconds(10));
      sessions->setSessionId("L" + std::to_string(launch) + "S" + std::to_string(i));
    }
  }
  relaunch();
  auto history = BCSessionContext::sharedInstance()->sessionHistory();
  // The relaunch after the loop adds a fourth record for the new launch, with no session id yet.
  ASSERT_EQ(history.size(), 4u) << "three stored launches and this one";
  EXPECT_EQ(history[0].sessionId(), "L0S1");
  EXPECT_EQ(history[1].sessionId(), "L1S1");
  EXPECT_EQ(history[2].sessionId(), "L2S1");
  EXPECT_EQ(history[3].sessionId(), std::nullopt);
}

TEST_F(ContextSessionTest, LookUpBoundaries) {
  auto sessions = BCSessionContext::sharedInstance();
  sessions->setSessionId("A");
  auto tA = now();
  clock().advance(std::chrono::seconds(5));
  relaunch();
  sessions = BCSessionContext::sharedInstance();
  sessions->setSessionId("B");
  auto tB = now();

  EXPECT_EQ(sessions->sessionIdAt(tA - std::chrono::nanoseconds(1)), std::nullopt) << "before every record";
  EXPECT_EQ(sessions->sessionIdAt(tA), std::nullopt) << "a time equal to a record answers the one before";
  EXPECT_EQ(sessions->sessionIdAt(tA + std::chrono::nanoseconds(1)), "A");
  // At tB the new "B" record does not count yet, so the earlier launch's "A" answers; one second
  // later it does.
  EXPECT_EQ(sessions->sessionIdAt(tB), "A");
  EXPECT_EQ(sessions->sessionIdAt(tB + std::chrono::seconds(1)), "B");
}

TEST_F(ContextSessionTest, ClearingSessions) {
  auto sessions = BCSessionContext::sharedInstance();
  sessions->setSessionId("A");
  relaunch();
  sessions = BCSessionContext::sharedInstance();
  sessions->setSessionId("B");
  // True keeps only the current launch's record, "B"; false removes that too, and the next
  // setSessionId then starts a new record.
  sessions->clearSessionHistoryAndKeepCurrentSession(true);
  ASSERT_EQ(sessions->sessionHistory().size(), 1u);
  EXPECT_EQ(sessions->sessionHistory()[0].sessionId(), "B");
  sessions->clearSessionHistoryAndKeepCurrentSession(false);
  EXPECT_TRUE(sessions->sessionHistory().empty());
  clock().advance(std::chrono::seconds(1));
  sessions->setSessionId("C");
  ASSERT_EQ(sessions->sessionHistory().size(), 1u);
  EXPECT_EQ(sessions->sessionId(), "C");
}

TEST_F(ContextSessionTest, CorruptStoredHistoriesStartEmptyWithAWarning) {
  // Two unreadable forms: bytes that fail to read as an archive, and a value that is not bytes at
  // all; each gives its own warning, and each context starts with a single fresh record.
  BCUserDefaults::shared().setObject(platform::Value(platform::Bytes{'K', 'X', 'A', 'R', 1, 2, 3}), "SessionIdHistory");
  BCUserDefaults::shared().setObject(platform::Value("not an archive"), "UserIdHistory");
  auto sessions = BCSessionContext::sharedInstance();
  auto users = BCUserIdContext::sharedInstance();
  EXPECT_EQ(sessions->sessionHistory().size(), 1u);
  EXPECT_EQ(users->userIdHistory().size(), 1u);
  EXPECT_TRUE(logged(BCLogLevelWarning, "Stored history \"SessionIdHistory\" is unreadable"));
  EXPECT_TRUE(logged(BCLogLevelWarning, "Stored history \"UserIdHistory\" is not an archive"));
}

// Records every user id the context reports to its delegates, in order.
class RecordingUserIdDelegate : public BCUserIdContextDelegate {
 public:
  void userIdContextDidUpdateUserId(BCUserIdContext&, const std::optional<std::string>& userId) override {
    told.push_back(userId);
  }
  std::vector<std::optional<std::string>> told;
};

TEST_F(ContextSessionTest, UserIdChangesAndDelegates) {
  auto users = BCUserIdContext::sharedInstance();
  auto delegate = std::make_shared<RecordingUserIdDelegate>();
  users->addDelegate(delegate);
  // Setting the id it already has (none here, then "alice" a second time) reports nothing, so the
  // delegate hears only the two real changes.
  users->setUserId(std::nullopt);
  clock().advance(std::chrono::seconds(1));
  users->setUserId("alice");
  auto tAlice = now();
  users->setUserId("alice");
  clock().advance(std::chrono::seconds(1));
  users->setUserId(std::nullopt);
  EXPECT_EQ(delegate->told, (std::vector<std::optional<std::string>>{"alice", std::nullopt}));
  EXPECT_EQ(users->userId(), std::nullopt);
  // Within a launch setUserId rewrites that launch's record instead of appending, so after ending
  // with none, even a time just after "alice" answers none.
  EXPECT_EQ(users->userIdAt(tAlice + std::chrono::milliseconds(1)), std::nullopt)
      << "the launch's one record now says none";

  relaunch();
  users = BCUserIdContext::sharedInstance();
  users->setUserId("bob");
  auto tBob = now();
  clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(users->userIdAt(tBob), std::nullopt) << "the earlier launch's record";
  EXPECT_EQ(users->userIdAt(now()), "bob");
  // Clearing keeps only the current launch's record.
  users->clearUserIdHistory();
  ASSERT_EQ(users->userIdHistory().size(), 1u);
  EXPECT_EQ(users->userIdHistory()[0].userId(), "bob");

  delegate.reset();  // held weakly: a gone delegate is simply skipped
  // Must go through without a call, since the only delegate has been released.
  users->setUserId("carol");
}

TEST_F(ContextSessionTest, UserIdRules) {
  // For Beacon, no id is allowed and the limit is 256 characters inclusive; 257 fails and logs an
  // error.
  EXPECT_TRUE(BCUserIdContext::isUserIdValidForBeacon(std::nullopt));
  EXPECT_TRUE(BCUserIdContext::isUserIdValidForBeacon(std::string(256, 'a')));
  EXPECT_FALSE(BCUserIdContext::isUserIdValidForBeacon(std::string(257, 'a')));
  EXPECT_TRUE(logged(BCLogLevelError, "userId is limited to 256 characters."));

  struct Case {
    std::optional<std::string> id;
    bool valid;
  } cases[] = {{std::nullopt, true}, {"alice", true}, {"c:alice", true},
               {"", false},          {"c:", false},   {"d:alice", false}};
  // For the collector an id is valid when absent, unprefixed or with the "c:" prefix, but not when
  // empty, when "c:" has nothing after it, or with the "d:" prefix.
  for (const auto& c : cases)
    EXPECT_EQ(BCUserIdContext::isUserIdValidForCollector(c.id), c.valid) << c.id.value_or("(none)");
  EXPECT_TRUE(logged(BCLogLevelError, "userId prefix must be 'c', 'd' is not supported."));

  // An unprefixed id gets "c:"; one that already has a prefix, even "x:", is left as it is; none
  // stays none.
  EXPECT_EQ(BCUserIdContext::prefixedUserIdFromUserId("alice"), "c:alice");
  EXPECT_EQ(BCUserIdContext::prefixedUserIdFromUserId("x:alice"), "x:alice");
  EXPECT_EQ(BCUserIdContext::prefixedUserIdFromUserId(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace records_test
