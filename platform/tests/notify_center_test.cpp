// The notification centre: name and sender filters, removal, userInfo, the posting thread.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/notify/notification_center.h"

using platform::Notification;
using platform::NotificationCenter;
using platform::Value;

namespace {

// Each test gets a fresh centre. log records observer tags in the order the observers are called;
// only the addresses of senderA and senderB matter, never their values.
struct NotifyCenterTest : ::testing::Test {
  NotificationCenter center;
  std::vector<std::string> log;
  int senderA = 0, senderB = 0;  // two distinct sender identities
  // Registers an observer that appends its tag to log and returns the token so a test can remove
  // it. tag is captured by copy because the parameter ends with this call.
  NotificationCenter::Token observe(std::string name, const void* sender, std::string tag) {
    return center.addObserver(std::move(name), sender, [this, tag](const Notification&) { log.push_back(tag); });
  }
};

TEST_F(NotifyCenterTest, DeliversByNameAndSenderFilter) {
  // A null sender matches posts from any sender, and an empty name matches every name. The
  // expected lists below also fix delivery to registration order.
  observe("ClosePreview", nullptr, "any sender");
  observe("ClosePreview", &senderA, "from A");
  observe("", nullptr, "every name");
  observe("Other", nullptr, "other name");
  struct Case {
    const char* name;
    const void* sender;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ClosePreview", nullptr, {"any sender", "every name"}},
      {"ClosePreview", &senderA, {"any sender", "from A", "every name"}},
      {"ClosePreview", &senderB, {"any sender", "every name"}},
      {"Unobserved", &senderA, {"every name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that each comparison sees only the observers reached by that one
    // post.
    log.clear();
    center.post(c.name, c.sender);
    EXPECT_EQ(log, c.expected);
  }
}

TEST_F(NotifyCenterTest, PassesNameSenderAndUserInfoOnThePostingThread) {
  Notification seen;
  std::thread::id deliveredOn;
  center.addObserver("kBCNetworkReachabilityChangedNotification", nullptr, [&](const Notification& n) {
    seen = n;
    deliveredOn = std::this_thread::get_id();
  });
  Value info = Value::dictionary();
  info["status"] = 2;
  std::thread poster([&] { center.post("kBCNetworkReachabilityChangedNotification", &senderA, info); });
  // Taken before join, since a joined thread reports the default id.
  const auto posterId = poster.get_id();
  poster.join();
  EXPECT_EQ(deliveredOn, posterId);
  EXPECT_EQ(seen.name, "kBCNetworkReachabilityChangedNotification");
  EXPECT_EQ(seen.sender, &senderA);
  EXPECT_EQ(seen.userInfo, info);
  // userInfo must be a dictionary and the handler must not be null; breaking either rule throws
  // instead of being ignored.
  EXPECT_THROW(center.post("x", nullptr, Value("not a dictionary")), std::invalid_argument);
  EXPECT_THROW(center.addObserver("x", nullptr, nullptr), std::invalid_argument);
}

TEST_F(NotifyCenterTest, RemovedObserversAreNotCalledEvenWithinTheSamePost) {
  NotificationCenter::Token first, second;
  // Both tokens are declared first so this handler can use them by reference; second is assigned
  // before the first post, which is when the handler runs.
  first = center.addObserver("n", nullptr, [&](const Notification&) {
    log.push_back("first");
    center.removeObserver(first);   // itself
    center.removeObserver(second);  // an observer later in this very post
  });
  second = observe("n", nullptr, "second");
  observe("n", nullptr, "third");
  center.post("n");
  center.post("n");
  // In the first post, second is skipped although it was already registered, and third still runs.
  // The second post reaches only third, the one observer left.
  EXPECT_EQ(log, (std::vector<std::string>{"first", "third", "third"}));
  EXPECT_EQ(center.observerCount(), 1u);
  // Removing a token twice, or one that was never issued, must do nothing.
  center.removeObserver(first);                        // already gone
  center.removeObserver(NotificationCenter::Token{});  // never issued
}

TEST_F(NotifyCenterTest, ObserverAddedDuringAPostWaitsForTheNext) {
  center.addObserver("n", nullptr, [&](const Notification&) {
    log.push_back("outer");
    // The size check adds the inner observer only on the first call, so the second post calls
    // outer and then added, once each.
    if (log.size() == 1) observe("n", nullptr, "added");
  });
  center.post("n");
  EXPECT_EQ(log, (std::vector<std::string>{"outer"}));
  center.post("n");
  EXPECT_EQ(log, (std::vector<std::string>{"outer", "outer", "added"}));
}

TEST_F(NotifyCenterTest, ScopedRegistrationRemovesItself) {
  {
    platform::ObserverRegistration registration(center, observe("n", nullptr, "scoped"));
    // The move hands the registration over: the observer still fires inside the block and is
    // removed once, when the block ends.
    platform::ObserverRegistration moved = std::move(registration);
    center.post("n");
  }
  center.post("n");
  EXPECT_EQ(log, (std::vector<std::string>{"scoped"}));
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
