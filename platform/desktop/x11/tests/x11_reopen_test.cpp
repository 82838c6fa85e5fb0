// kestrix's reopen channel on an X session: connections that send nothing hold up neither the
// switcher nor another launch's request, and a cache folder others may read (as an older --demo
// left it) still carries the lock and the channel, so starting kestrix again reaches the running
// copy.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/app/directories.h"
#include "platform/app/unique_fd.h"
#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/testing/scoped_environment.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

class X11ReopenChannel : public X11Fixture {
 protected:
  void TearDown() override {
    if (watcher_) xcb_disconnect(watcher_);
    X11Fixture::TearDown();
  }

  // Starts kestrix and reads its output until its line "running: ...".
  kx_test::XSession::Client* startKestrix(std::string& output) {
    EXPECT_TRUE(kx_test::writeLaunchSettings(settingsPath()));
    auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settingsPath().string()});
    EXPECT_NE(k, nullptr);
    if (k && !x_.readUntil(*k, "running:", output, std::chrono::seconds(30)))
      ADD_FAILURE() << "kestrix did not start: " << output;
    return k;
  }
  fs::path settingsPath() const { return temp_.path() / "kestrix-settings"; }
  void stop(kx_test::XSession::Client& k, std::string& output) {
    ::kill(k.pid, SIGTERM);
    ASSERT_TRUE(x_.waitExit(k, std::chrono::seconds(20)));
    while (auto line = x_.readLine(k, std::chrono::seconds(5))) output += *line + "\n";
    EXPECT_TRUE(WIFEXITED(k.status) && WEXITSTATUS(k.status) == 0) << output;
  }

  // A connection to the running copy's reopen socket, as any client of it makes one.
  static UniqueFd connectTo(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.string().size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect to " << socket << ": " << std::strerror(errno);
      return {};
    }
    return fd;
  }
  // Whether the other end closed the connection: within the timeout when one is given, else now.
  static bool closedByPeer(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }

  // What the other end sent until it closed the connection, waiting up to the timeout for it.
  static std::string everythingSent(int fd, std::chrono::milliseconds timeout) {
    std::string sent;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return sent + "(not closed)";
      char buffer[64];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return sent;
      sent.append(buffer, size_t(n));
    }
  }

  // Watches the root, on a connection of the test's own, for windows mapped there.
  void watchMaps() {
    watcher_ = xcb_connect(x_.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(watcher_));
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(watcher_, x_.root(), XCB_CW_EVENT_MASK, &mask);
    std::free(xcb_get_input_focus_reply(watcher_, xcb_get_input_focus(watcher_), nullptr));
  }
  // Waits for the server to map an override-redirect window (a panel) on the root.
  bool panelMapped(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(watcher_)) {
        const bool panel = (e->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                           reinterpret_cast<xcb_map_notify_event_t*>(e)->override_redirect;
        std::free(e);
        if (panel) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || xcb_connection_has_error(watcher_)) return false;
      pollfd p{xcb_get_file_descriptor(watcher_), POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
    }
  }

  xcb_connection_t* watcher_ = nullptr;
};

TEST_F(X11ReopenChannel, IdleConnectionsHoldUpNeitherTheSwitcherNorARequest) {
  auto* a = client("Alpha");
  auto* b = client("Beta");
  ASSERT_TRUE(a && b);
  std::string output;
  auto* k = startKestrix(output);
  ASSERT_NE(k, nullptr);
  const fs::path socket = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "kestrix.reopen";
  ASSERT_TRUE(fs::is_socket(socket)) << output;

  // Connections that send nothing, as a stuck or hostile client leaves them.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(connectTo(socket));
  // Then one that sends a line that is no request: kestrix closes it once it has read it, which
  // it can do only after taking every connection made before it.
  UniqueFd marker = connectTo(socket);
  ASSERT_EQ(::send(marker.get(), "hello\n", 6, MSG_NOSIGNAL), 6);
  ASSERT_TRUE(closedByPeer(marker.get(), std::chrono::seconds(30))) << output;

  // The switcher answers its trigger while they are held.
  watchMaps();
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  EXPECT_TRUE(panelMapped(std::chrono::seconds(30))) << output;
  for (size_t i = 0; i < idle.size(); ++i) EXPECT_FALSE(closedByPeer(idle[i].get())) << "idle connection " << i;
  x_.tap(vk::Escape);
  x_.key(vk::Command, false);
  x_.sync();
  // A later launch's request is answered while they are still held.
  UniqueFd asker = connectTo(socket);
  ASSERT_EQ(::send(asker.get(), "reopen\n", 7, MSG_NOSIGNAL), 7);
  EXPECT_EQ(everythingSent(asker.get(), std::chrono::seconds(30)), "shown\n");
  EXPECT_TRUE(x_.readUntil(*k, "reopen: opened again by another launch", output, std::chrono::seconds(30))) << output;
  stop(*k, output);
}

// An older --demo left the cache folder readable by others (0755). With no runtime folder the
// lock goes there, and the channel with it: starting kestrix again opens the running copy's
// preferences and ends with status 0.
TEST_F(X11ReopenChannel, ACacheFolderOthersMayReadStillReachesTheRunningCopy) {
  kx_test::ScopedEnvironment environment;
  environment.set("XDG_RUNTIME_DIR", nullptr);
  const fs::path folder = userCacheDirectory() / "kestrix";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

  std::string output;
  auto* first = startKestrix(output);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(output.find("cannot reach this one"), std::string::npos) << output;
  auto* second = x_.startProgram({KESTRIX_BINARY, "--settings", settingsPath().string()});
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(x_.waitExit(*second, std::chrono::seconds(30)));
  std::string said;
  while (auto line = x_.readLine(*second, std::chrono::seconds(5))) said += *line + "\n";
  ASSERT_TRUE(WIFEXITED(second->status)) << said;
  EXPECT_EQ(WEXITSTATUS(second->status), 0) << said;
  EXPECT_NE(said.find("Kestrix is already running: its preferences window was shown"), std::string::npos) << said;
  EXPECT_TRUE(x_.readUntil(*first, "window shown \"Kestrix\"", output, std::chrono::seconds(30))) << output;
  EXPECT_TRUE(fs::exists(folder / "kestrix.lock"));
  EXPECT_TRUE(fs::is_socket(folder / "kestrix.reopen"));
  stop(*first, output);
}

}  // namespace
