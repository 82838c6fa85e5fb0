// The loopback HTTP server the network tests talk to, out of descriptors: its accept loop rests
// between tries instead of spinning on the connection it cannot take, and serves that connection
// once descriptors are free again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/app/unique_fd.h"
#include "platform/net/testing/loopback_http_server.h"

namespace {

using platform::UniqueFd;

TEST(LoopbackHttpServer, OutOfDescriptorsItRestsBetweenAcceptsAndServesTheConnectionLater) {
  platform::testing::LoopbackHttpServer server({64, std::chrono::seconds(60)});
  server.start();
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below a limit just above those in use now, before the connection is made.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename()));
  rlimit low = saved;
  low.rlim_cur = rlim_t(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> filling;
  for (;;) {
    UniqueFd fd(::dup(client.get()));
    if (!fd) break;
    filling.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /rest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));

  // A loop that tried again at once would fail its next two tries within microseconds.
  ASSERT_TRUE(server.waitForFailedAccepts(1, std::chrono::seconds(30)));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.waitForFailedAccepts(3, std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(50));

  filling.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
  char reply[16] = {};
  EXPECT_GT(::recv(client.get(), reply, sizeof reply - 1, 0), 0);
  EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 200", 0), 0u) << reply;
  server.stop();
}

}  // namespace
