// The wait before a retry: half of the interval plus a random part below the other half. The
// ingestions count it in whole seconds; the general HTTP client in milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "Beacon/Internals/HttpClient/BCHttpCall.h"
#include "Beacon/Internals/Ingestion/BCIngestionCall.h"
#include "platform/exec/manual_executor.h"

using namespace std::chrono_literals;

namespace {

struct DelayCase {
  std::chrono::seconds interval;
  std::chrono::seconds shortest, longest;
};

// 1 s halves to nothing; 2 s and 3 s both halve to 1 s with no random part (a random second below
// a half of 1 s can only be 0); 60 s waits 30 to 59 s.
const DelayCase kDelayCases[] = {
    {1s, 0s, 0s},
    {2s, 1s, 1s},
    {3s, 1s, 1s},
    {60s, 30s, 59s},
};

// Every delay drawn for the first retry of a call with that one interval.
template <typename Call>
std::set<std::chrono::milliseconds> drawDelays(const Call& call, int draws) {
  std::set<std::chrono::milliseconds> seen;
  for (int i = 0; i < draws; ++i) seen.insert(call.delayForRetryCount(0));
  return seen;
}

void expectWholeSecondsWithin(const std::set<std::chrono::milliseconds>& seen, const DelayCase& c) {
  ASSERT_FALSE(seen.empty());
  for (auto delay : seen) {
    EXPECT_EQ(delay % 1s, 0ms) << delay.count() << " ms is not a whole number of seconds";
    EXPECT_GE(delay, c.shortest) << delay.count() << " ms";
    EXPECT_LE(delay, c.longest) << delay.count() << " ms";
  }
}

}  // namespace

TEST(RetryDelay, WholeSecondsForOneTwoThreeAndSixtySecondIntervals) {
  for (const auto& c : kDelayCases) {
    SCOPED_TRACE(::testing::Message() << "interval " << c.interval.count() << " s");
    BCIngestionCall call({c.interval});
    const auto seen = drawDelays(call, 600);
    expectWholeSecondsWithin(seen, c);
    // The random part covers its range: 600 draws of 30 values miss both ends only by a fault.
    EXPECT_EQ(*seen.begin(), std::chrono::milliseconds(c.shortest));
    EXPECT_EQ(*seen.rbegin(), std::chrono::milliseconds(c.longest));
  }
}

// The general HTTP client's calls count in milliseconds: 1 s waits 500 to 999 ms, 10 s 5000 to
// 9999 ms, and the draws are not whole seconds.
TEST(RetryDelay, TheHttpClientCallsWaitMilliseconds) {
  struct MillisecondCase {
    std::chrono::seconds interval;
    std::chrono::milliseconds shortest, longest;
  };
  const MillisecondCase cases[] = {{1s, 500ms, 999ms}, {10s, 5000ms, 9999ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "interval " << c.interval.count() << " s");
    BCHttpCall call("http://127.0.0.1:9/", "GET", {}, std::nullopt, {c.interval}, false, nullptr);
    const auto seen = drawDelays(call, 2000);
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(*seen.begin(), c.shortest);
    EXPECT_LE(*seen.rbegin(), c.longest);
    // 2000 draws over 500 or more values: nearly all of them differ, so most cannot be whole seconds.
    EXPECT_GT(seen.size(), 200u);
    // Both ends of the range are reached within a tenth of it.
    EXPECT_LT(*seen.begin(), c.shortest + (c.longest - c.shortest) / 10);
    EXPECT_GT(*seen.rbegin(), c.longest - (c.longest - c.shortest) / 10);
  }
}

namespace {

// A delegate whose "request" fails at once with 503.
class FailingDelegate : public BCIngestionCallDelegate {
 public:
  void sendCallAsync(const std::shared_ptr<BCIngestionCall>& call) override {
    ++sends;
    platform::HttpResponse response;
    response.statusCode = 503;
    call->callCompleted(response, std::string(), std::nullopt);
  }
  void callCompletedWithResult(BCIngestionCall&, std::int64_t) override {}
  bool isNetworkReachable() override { return true; }
  int sends = 0;
};

}  // namespace

// The armed timer waits the whole second: a 3 s interval sends again after exactly 1 s.
TEST(RetryDelay, AThreeSecondIntervalRetriesAfterOneSecond) {
  platform::ManualExecutor executor;
  auto delegate = std::make_shared<FailingDelegate>();
  auto call = std::make_shared<BCIngestionCall>(std::vector<BCIngestionCall::Interval>{3s});
  call->delegate = delegate;
  call->callId = "c";
  platform::HttpResponse first;
  first.statusCode = 503;
  call->callCompleted(first, std::string(), std::nullopt);
  ASSERT_TRUE(call->hasPendingTimer());
  executor.advance(999ms);
  EXPECT_EQ(delegate->sends, 0);
  executor.advance(1ms);
  EXPECT_EQ(delegate->sends, 1);
}
