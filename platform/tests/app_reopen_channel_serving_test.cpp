// The running copy's side of the reopen channel, served by the main loop without ever waiting in
// it: idle, slow and flooding peers hold nothing up, a peer has a fixed time for its line, and only
// so many connections are held. Driven by a manual executor, so time moves only when told to.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/app/reopen_channel.h"
#include "platform/app/unique_fd.h"
#include "platform/exec/manual_executor.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;
using platform::ReopenChannel;
using platform::UniqueFd;

namespace {

class ReopenChannelServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.created());
    runtime_ = temp_.path() / "runtime";
    ASSERT_TRUE(fs::create_directory(runtime_));
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
    environment_.set("XDG_RUNTIME_DIR", runtime_.c_str());
    auto listened = ReopenChannel::listen("kx-serving", [this] { ++reopened_; });
    ASSERT_TRUE(listened) << listened.errorMessage();
    channel_ = std::move(*listened);
  }
  void TearDown() override { channel_.reset(); }

  // A peer's connection, made without waiting: while the listening queue is full the loop serves
  // it (it takes one connection a turn) and the connect is tried again.
  UniqueFd connectPeer() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (runtime_ / "kx-serving.reopen").string();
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

  platform::ManualExecutor executor_;
  kx_test::TempFolder temp_{"kx-reopen-serving"};
  fs::path runtime_;
  kx_test::ScopedEnvironment environment_;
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

}  // namespace
