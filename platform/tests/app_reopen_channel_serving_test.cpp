// The running copy's side of the reopen channel, served by the main loop without ever waiting in
// it: idle, slow and flooding peers hold nothing up, a peer has a fixed time for its line, only
// so many connections are held, and a process out of descriptors does not spin on a connection it
// cannot take. Driven by a manual executor, so time moves only when told to.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/instance_lock.h"
#include "platform/app/reopen_channel.h"
#include "platform/app/unique_fd.h"
#include "platform/exec/manual_executor.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;
using platform::ReopenChannel;
using platform::UniqueFd;

namespace {

class ReopenChannelServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.created());
    lock_.emplace("kx-serving", "", platform::InstanceLockRoots{temp_.path(), temp_.path()});
    ASSERT_EQ(lock_->state(), platform::InstanceLock::State::Acquired) << lock_->error();
    auto listened = ReopenChannel::listen(*lock_, [this] { ++reopened_; });
    ASSERT_TRUE(listened) << listened.errorMessage();
    channel_ = std::move(*listened);
  }
  void TearDown() override {
    channel_.reset();
    lock_.reset();
  }

  // A peer's connection, made without waiting: while the listening queue is full the loop serves
  // it (it takes one connection a turn) and the connect is tried again.
  UniqueFd connectPeer() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = ReopenChannel::socketPath(*lock_)->string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
      if (errno != EAGAIN) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
        return {};
      }
      executor_.runUntilIdle();
    }
    ADD_FAILURE() << "the channel never took the connection";
    return {};
  }
  static void send(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())) << std::strerror(errno);
  }
  // What the channel sent and whether it closed the connection, as the peer sees it now.
  struct Seen {
    std::string received;
    bool closed = false;
  };
  static Seen seen(int fd) {
    Seen s;
    char buffer[64];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        s.received.append(buffer, size_t(n));
        continue;
      }
      s.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return s;
    }
  }
  // A request made whole at once, served by the loop: true when it was answered.
  bool askedAndAnswered() {
    UniqueFd asker = connectPeer();
    send(asker.get(), "reopen\n");
    executor_.runUntilIdle();
    const Seen s = seen(asker.get());
    return s.received == "shown\n" && s.closed;
  }

  // Connections no one takes, until the listening queue has no room for another.
  std::vector<UniqueFd> fillQueue() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = ReopenChannel::socketPath(*lock_)->string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::vector<UniqueFd> queued;
    for (;;) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
        return queued;
      }
      queued.push_back(std::move(fd));
    }
  }

  platform::ManualExecutor executor_;
  kx_test::TempFolder temp_{"kx-reopen-serving"};
  std::optional<platform::InstanceLock> lock_;
  std::unique_ptr<ReopenChannel> channel_;
  int reopened_ = 0;
};

// Peers that connect and send nothing hold no request behind them; each is closed when its time
// is up, not before.
TEST_F(ReopenChannelServing, IdleConnectionsHoldNoRequestBehindThem) {
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(connectPeer());
  executor_.runUntilIdle();
  EXPECT_TRUE(askedAndAnswered());
  EXPECT_EQ(reopened_, 1);
  for (const auto& fd : idle) EXPECT_FALSE(seen(fd.get()).closed);
  executor_.advance(ReopenChannel::kRequestTimeLimit - std::chrono::milliseconds(1));
  for (const auto& fd : idle) EXPECT_FALSE(seen(fd.get()).closed);
  executor_.advance(std::chrono::milliseconds(1));
  for (const auto& fd : idle) EXPECT_TRUE(seen(fd.get()).closed);
  EXPECT_EQ(reopened_, 1);
}

// A peer sending a byte a second: the bytes do not stretch its time, the loop answers others
// meanwhile, and it is closed, unanswered, once its time is up.
TEST_F(ReopenChannelServing, APeerSendingAByteASecondIsClosedWhenItsTimeIsUp) {
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(ReopenChannel::kRequestTimeLimit).count();
  UniqueFd slow = connectPeer();
  executor_.runUntilIdle();
  int asked = 0;
  long sent = 0;
  for (; sent <= limit + 1 && !seen(slow.get()).closed; ++sent) {
    send(slow.get(), "r");
    executor_.runUntilIdle();
    EXPECT_TRUE(askedAndAnswered()) << "after " << sent + 1 << " bytes";
    ++asked;
    executor_.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(sent, limit);
  const Seen s = seen(slow.get());
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.received, "");
  EXPECT_EQ(reopened_, asked);
}

// A flood of connections: no more than the cap are held, the oldest closed first, and a request
// after the flood is answered at once.
TEST_F(ReopenChannelServing, AFloodOfConnectionsHoldsNoMoreThanTheCap) {
  const size_t flood = ReopenChannel::kMaxConnections + 8;
  std::vector<UniqueFd> peers;
  for (size_t i = 0; i < flood; ++i) peers.push_back(connectPeer());
  executor_.runUntilIdle();
  size_t open = 0;
  for (size_t i = 0; i < flood; ++i) {
    const bool closed = seen(peers[i].get()).closed;
    EXPECT_EQ(closed, i < flood - ReopenChannel::kMaxConnections) << "connection " << i;
    open += !closed;
  }
  EXPECT_EQ(open, ReopenChannel::kMaxConnections);
  EXPECT_TRUE(askedAndAnswered());
  EXPECT_EQ(reopened_, 1);
}

// Every descriptor in use, with a connection waiting: the channel stops watching its socket for a
// while instead of being woken again at once for the connection it cannot take (which spun a core
// until descriptors came free), and takes it, and answers it, once a descriptor is free again.
TEST_F(ReopenChannelServing, OutOfDescriptorsItPausesAndLaterAnswersTheWaitingRequest) {
  // The undefined-behaviour sanitizer checks each kind of object it first meets through a pipe of
  // its own, which cannot be made while descriptors are short: the loop, its clock and a timer are
  // met once before.
  bool warmed = false;
  auto warmUp = executor_.after(executor_.mainQueue(), std::chrono::milliseconds(1), [&] { warmed = true; });
  executor_.runUntilIdle();
  executor_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(warmed);
  UniqueFd asker = connectPeer();
  send(asker.get(), "reopen\n");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<UniqueFd> filling;
  // The loop's turns while it serves what is ready: a channel that retried the accept at once would
  // turn for as long as descriptors are short; past a hundred turns they are given back, so such a
  // channel ends too, and is told by the count. Made while descriptors are still there: the
  // undefined-behaviour sanitizer checks a new object's type through a pipe of its own.
  int turns = 0;
  auto counter = executor_.addBeforeWaitObserver([&]() -> platform::RunLoop::WaitLimit {
    if (++turns == 100) filling.clear();
    return std::nullopt;
  });
  // Every descriptor below a limit just above those in use now.
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename()));
  rlimit low = saved;
  low.rlim_cur = rlim_t(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    UniqueFd fd(::dup(asker.get()));
    if (!fd) break;
    filling.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);
  executor_.runUntilIdle();
  EXPECT_LT(turns, 10);
  EXPECT_EQ(reopened_, 0);
  // Still short when the pause ends: another try, another pause.
  executor_.advance(ReopenChannel::kAcceptPause);
  EXPECT_LT(turns, 20);
  EXPECT_EQ(reopened_, 0);
  filling.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  executor_.advance(ReopenChannel::kAcceptPause);
  counter.remove();
  EXPECT_EQ(reopened_, 1);
  const Seen s = seen(asker.get());
  EXPECT_EQ(s.received, "shown\n");
  EXPECT_TRUE(s.closed);
}

// A copy that is stopped (or not serving yet) with its listening queue full: a later launch's
// ask ends within its limit, connecting included, and says the copy did not answer; the ask left
// nothing queued behind, so once the copy runs again it opens again for the next launch alone.
TEST_F(ReopenChannelServing, ALaunchFindingAStoppedCopysQueueFullEndsWithinItsLimit) {
  // Nothing serves the loop: the copy is stopped.
  const std::vector<UniqueFd> queued = fillQueue();
  ASSERT_FALSE(queued.empty());
  auto asked =
      std::async(std::launch::async, [this] { return ReopenChannel::ask(*lock_, std::chrono::milliseconds(50)); });
  // Not a measure of time: an ask that waits for room in the queue waits while the copy stays
  // stopped, for ever here, and this bound is what ends the test then.
  if (asked.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the ask waits to connect for as long as the copy is stopped";
    // The copy runs again, so that the ask, and the test, can end.
    while (asked.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) executor_.runUntilIdle();
    return;
  }
  const auto result = asked.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.errorMessage().find("did not answer"), std::string::npos) << result.errorMessage();

  executor_.runUntilIdle();
  EXPECT_EQ(reopened_, 0);
  EXPECT_TRUE(askedAndAnswered());
  EXPECT_EQ(reopened_, 1);
}

}  // namespace
