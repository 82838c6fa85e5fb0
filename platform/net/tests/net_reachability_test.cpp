#include "platform/net/reachability.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/exec/manual_executor.h"
#include "platform/net/testing/fake_reachability.h"

namespace {

namespace rf = platform::reachability_flags;

// Moves the calling thread into a fresh network namespace (only "lo", down) and back at the end.
class ScopedNetworkNamespace {
 public:
  ScopedNetworkNamespace() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
      failure_ = std::string("cannot open the current namespace: ") + std::strerror(errno);
      return;
    }
    entered_ = ::unshare(CLONE_NEWNET) == 0;
    if (!entered_) failure_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  ~ScopedNetworkNamespace() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  bool entered() const { return entered_; }
  const std::string& failure() const { return failure_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  std::string failure_;
};

bool haveIpTool() { return std::system("ip -V >/dev/null 2>&1") == 0; }

// Runs the main queue of the manual executor (which polls fd sources) until `done` or ~3 s.
template <typename Pred>
bool pumpUntil(platform::ManualExecutor& executor, Pred done) {
  for (int i = 0; i < 300 && !done(); ++i) {
    executor.runUntilIdle();
    if (done()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace

// The kernel's own routing tables are the outside truth: in a namespace without a default route
// the network is unreachable, `ip route add default` makes it reachable, and the deletion of the
// route is announced again.
TEST(NetReachability, NetlinkSourceFollowsDefaultRouteInNetworkNamespace) {
  ASSERT_TRUE(haveIpTool()) << "ip(8) is missing: tools/install-deps.sh installs iproute2";
  platform::ManualExecutor executor;
  ScopedNetworkNamespace ns;
  if (!ns.entered())
    GTEST_SKIP() << "needs privilege: a network namespace of its own (CAP_SYS_ADMIN): " << ns.failure();

  platform::NetlinkReachabilitySource source;
  ASSERT_EQ(source.flags(), 0u);  // lo is down and there is no route at all
  std::vector<std::uint32_t> seen;
  ASSERT_TRUE(source.schedule([&](std::uint32_t f) {
    EXPECT_TRUE(executor.isMainThread());
    seen.push_back(f);
  }));

  ASSERT_EQ(std::system("ip link set lo up"), 0);
  executor.runUntilIdle();
  EXPECT_TRUE(seen.empty());  // an interface coming up is no default route yet
  ASSERT_EQ(std::system("ip route add default dev lo"), 0);
  ASSERT_TRUE(pumpUntil(executor, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen.back(), rf::kReachable);
  EXPECT_EQ(source.flags(), rf::kReachable);

  ASSERT_EQ(std::system("ip route del default dev lo"), 0);
  ASSERT_TRUE(pumpUntil(executor, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), 0u);

  source.unschedule();
  ASSERT_EQ(std::system("ip route add default dev lo"), 0);
  executor.runUntilIdle();
  EXPECT_EQ(seen.size(), 2u);
}

TEST(NetReachability, DefaultRouteThroughInterfaceThatGoesDownIsUnreachable) {
  ASSERT_TRUE(haveIpTool()) << "ip(8) is missing: tools/install-deps.sh installs iproute2";
  platform::ManualExecutor executor;
  ScopedNetworkNamespace ns;
  if (!ns.entered())
    GTEST_SKIP() << "needs privilege: a network namespace of its own (CAP_SYS_ADMIN): " << ns.failure();
  ASSERT_EQ(std::system("ip link set lo up && ip route add default dev lo"), 0);
  EXPECT_EQ(platform::NetlinkReachabilitySource::readFlags(), rf::kReachable);
  ASSERT_EQ(std::system("ip link set lo down"), 0);  // the kernel drops the route with the link
  EXPECT_EQ(platform::NetlinkReachabilitySource::readFlags(), 0u);
}

TEST(NetReachability, FakeSourceAnnouncesChangesOnMainQueueOnly) {
  platform::ManualExecutor executor;
  auto control = std::make_shared<platform::FakeReachabilitySource::Control>();
  platform::ReachabilitySource::FactoryScope scope(
      [control] { return std::make_unique<platform::FakeReachabilitySource>(control); });
  auto source = platform::ReachabilitySource::forHostName("example");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->flags(), rf::kReachable);
  int calls = 0;
  ASSERT_TRUE(source->schedule([&](std::uint32_t) { ++calls; }));
  control->setFlags(0);
  EXPECT_EQ(calls, 0);  // not before the main queue runs
  executor.runUntilIdle();
  EXPECT_EQ(calls, 1);
  control->setFlags(0);  // no change, no call
  executor.runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(platform::ReachabilitySource::forHostName(""));
}
