// The application-delegate forwarder: its switch, the order of forwarding, the chained answers
// and the trace buffer.
#include <gtest/gtest.h>

#include "Beacon/Internals/DelegateForwarder/BCDelegateForwarder.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/app/app_identity.h"

namespace {

// A delegate that claims to respond to exactly one selector, which is what the forwarder checks
// before calling it.
class Answering : public BCCustomApplicationDelegate {
 public:
  explicit Answering(std::string selector) : selector_(std::move(selector)) {}
  bool respondsToSelector(const std::string& s) const override { return s == selector_; }

 private:
  std::string selector_;
};

class DelegateForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main app identity is saved so setInfo can change its info keys and TearDown can put them
    // back.
    saved_ = platform::AppIdentity::main();
    BCDelegateForwarder::resetTraceBufferForTesting();
    BCAppDelegateForwarder::resetSharedInstance();
    // Captures each logged message as text, so tests can check what reached the log and when.
    BCLogger::setLogHandler([this](const BCLogMessageProvider& m, BCLogLevel, const std::string&, const char*,
                                   const char*, std::uint32_t) { lines.push_back(m()); });
  }
  void TearDown() override {
    platform::AppIdentity::setMain(saved_);
    BCAppDelegateForwarder::resetSharedInstance();
    BCDelegateForwarder::resetTraceBufferForTesting();
    BCLogger::resetForTesting();
  }
  // Writes the forwarder's enable key into a copy of the saved identity and installs that copy as
  // main.
  void setInfo(const std::string& value) {
    auto identity = saved_;
    identity.info[BCAppDelegateForwarder::kEnabledKey] = value;
    platform::AppIdentity::setMain(identity);
  }
  platform::AppIdentity saved_;
  std::vector<std::string> lines;
};

}  // namespace

TEST_F(DelegateForwarderTest, TheInformationKeySwitchesItOffAndTracesWaitForTheFlush) {
  setInfo("NO");
  // Created after setInfo, so it reads "NO" when built.
  auto forwarder = BCAppDelegateForwarder::sharedInstance();
  EXPECT_FALSE(forwarder->isEnabled());
  forwarder->addDelegate(std::make_shared<Answering>("x"));
  int calls = 0;
  forwarder->forwardInvocation("x", [&](BCCustomApplicationDelegate&) { ++calls; });
  EXPECT_EQ(calls, 0);  // nobody registered while disabled
  // Messages are held in the trace buffer; the first flush logs a start line, the held message and
  // a stop line, and ends the buffering.
  EXPECT_TRUE(lines.empty());
  BCDelegateForwarder::flushTraceBuffer();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Start buffering traces.");
  EXPECT_EQ(lines[1],
            "Delegate forwarder for info.plist key 'BeaconAppDelegateForwarderEnabled' "
            "disabled. It won't use swizzling.");
  EXPECT_EQ(lines[2], "Stop buffering traces, flushed.");
  BCDelegateForwarder::flushTraceBuffer();  // later flushes do nothing
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(DelegateForwarderTest, AbsentKeyEnablesAndAnswersChainFromTheOriginal) {
  auto forwarder = BCAppDelegateForwarder::sharedInstance();
  EXPECT_TRUE(forwarder->isEnabled());
  const std::string selector = "application:openURLs:returnedValue:";
  std::function<int(BCCustomApplicationDelegate&, int)> add = [](BCCustomApplicationDelegate&, int v) {
    return v + 10;
  };
  EXPECT_EQ(forwarder->forwardReturnedValue<int>(selector, 7, add), 7);  // no delegate: original
  auto a = std::make_shared<Answering>(selector), b = std::make_shared<Answering>(selector);
  auto other = std::make_shared<Answering>("somethingElse");
  forwarder->addDelegate(a);
  forwarder->addDelegate(other);
  forwarder->addDelegate(b);
  forwarder->addDelegate(a);  // once
  // Each responding delegate gets the previous answer: 7 becomes 17 through a, then 27 through b,
  // while "other" is skipped.
  EXPECT_EQ(forwarder->forwardReturnedValue<int>(selector, 7, add), 27);
}
