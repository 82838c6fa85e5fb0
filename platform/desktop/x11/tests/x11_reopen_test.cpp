// kestrix's one-copy lock and reopen channel on an X session: connections that send nothing hold
// up neither the switcher nor another launch's request; a copy started without $XDG_RUNTIME_DIR
// and one started with it (either first) are one copy on the display, so starting kestrix again
// reaches the running one; a copy holding the lock without answering is reported; a launch while
// the running copy waits for the answer to its move offer brings that offer to the user.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

#include "platform/app/instance_lock.h"
#include "platform/app/unique_fd.h"
#include "platform/desktop/x11/tests/panel_map_watch.h"
#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/testing/scoped_environment.h"

namespace fs = std::filesystem;
using namespace platform;
using platform::InstanceLock;

namespace {

class X11ReopenChannel : public X11Fixture {
 protected:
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
  // Where kestrix keeps its lock for this display, and the channel beside it.
  fs::path lockPath() {
    auto folder = InstanceLock::lockFolder("kestrix");
    EXPECT_TRUE(folder) << folder.errorMessage();
    return folder ? folder->path / (InstanceLock::instanceName("kestrix", x_.display()) + ".lock") : fs::path();
  }
  fs::path socketPath() { return fs::path(lockPath()).replace_extension(".reopen"); }
  // A later launch, run to its end: its status and what it said.
  std::pair<int, std::string> launchAgain() {
    auto* again = x_.startProgram({KESTRIX_BINARY, "--settings", settingsPath().string()});
    if (!again) return {-1, "did not start"};
    if (!x_.waitExit(*again, std::chrono::seconds(30))) return {-1, "did not end"};
    std::string said;
    while (auto line = x_.readLine(*again, std::chrono::seconds(5))) said += *line + "\n";
    return {WIFEXITED(again->status) ? WEXITSTATUS(again->status) : -1, said};
  }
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
};

TEST_F(X11ReopenChannel, IdleConnectionsHoldUpNeitherTheSwitcherNorARequest) {
  auto* a = client("Alpha");
  auto* b = client("Beta");
  ASSERT_TRUE(a && b);
  std::string output;
  auto* k = startKestrix(output);
  ASSERT_NE(k, nullptr);
  const fs::path socket = socketPath();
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
  kx_test::PanelMapWatch maps(x_.display());
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  EXPECT_TRUE(maps.waitForPanel(std::chrono::seconds(30))) << output;
  for (size_t i = 0; i < idle.size(); ++i) EXPECT_FALSE(closedByPeer(idle[i].get())) << "idle connection " << i;
  x_.tap(vk::Escape);
  x_.key(vk::Command, false);
  x_.sync();
  // A later launch's request is answered while they are still held.
  UniqueFd asker = connectTo(socket);
  ASSERT_EQ(::send(asker.get(), "reopen\n", 7, MSG_NOSIGNAL), 7);
  EXPECT_EQ(everythingSent(asker.get(), std::chrono::seconds(30)), "shown preferences window\n");
  EXPECT_TRUE(x_.readUntil(*k, "reopen: opened again by another launch", output, std::chrono::seconds(30))) << output;
  stop(*k, output);
}

// The environment a launch has does not move the lock: a copy started without XDG_RUNTIME_DIR and
// a second started with it (and the other way round) are one copy on the display: the second opens
// the first one's preferences and ends with status 0.
TEST_F(X11ReopenChannel, ALaunchWithAndOneWithoutXdgRuntimeDirAreOneCopy) {
  const fs::path runtime = temp_.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  for (bool firstHasIt : {false, true}) {
    SCOPED_TRACE(firstHasIt ? "first with XDG_RUNTIME_DIR" : "first without XDG_RUNTIME_DIR");
    kx_test::ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", firstHasIt ? runtime.c_str() : nullptr);
    std::string output;
    auto* first = startKestrix(output);
    ASSERT_NE(first, nullptr);
    environment.set("XDG_RUNTIME_DIR", firstHasIt ? nullptr : runtime.c_str());
    const auto [status, said] = launchAgain();
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("Kestrix is already running: its preferences window was shown"), std::string::npos) << said;
    EXPECT_TRUE(x_.readUntil(*first, "window shown \"Kestrix\"", output, std::chrono::seconds(30))) << output;
    EXPECT_TRUE(fs::is_socket(socketPath()));
    EXPECT_TRUE(fs::is_empty(runtime));
    stop(*first, output);
  }
}

// $DISPLAY spelt another way for the same server (the local host named, the socket's protocol, the
// number with a leading zero, a screen): a later launch finds the running copy and opens its
// preferences rather than starting a second one.
TEST_F(X11ReopenChannel, EverySpellingOfTheDisplayIsOneCopy) {
  std::string output;
  auto* first = startKestrix(output);
  ASSERT_NE(first, nullptr);
  const std::string display = x_.display();
  ASSERT_EQ(display.rfind(':'), 0u) << display;
  const std::string number = display.substr(1);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  for (const std::string& spelling : {"unix:" + number, "unix/:" + number, ":0" + number, ":" + number + ".0",
                                      "localhost:" + number, "127.0.0.1:" + number, std::string(host) + ":" + number}) {
    SCOPED_TRACE(spelling);
    kx_test::ScopedEnvironment environment;
    environment.set("DISPLAY", spelling.c_str());
    const auto [status, said] = launchAgain();
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("Kestrix is already running: its preferences window was shown"), std::string::npos) << said;
  }
  EXPECT_TRUE(x_.readUntil(*first, "reopen: opened again by another launch", output, std::chrono::seconds(30)))
      << output;
  stop(*first, output);
}

// A process holding the lock that does not answer: a later copy says Kestrix is already running
// and ends with status 1; once the lock is let go (its file may stay), the next copy runs.
TEST_F(X11ReopenChannel, ACopyHoldingTheLockWithoutAnsweringIsReported) {
  ASSERT_TRUE(kx_test::writeLaunchSettings(settingsPath()));
  const fs::path lock = lockPath();
  ASSERT_FALSE(lock.empty());
  UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const auto [status, said] = launchAgain();
  EXPECT_EQ(status, 1) << said;
  EXPECT_NE(said.find("[shell] ERROR: Kestrix is already running"), std::string::npos) << said;
  held.reset();
  std::string output;
  auto* k = startKestrix(output);
  ASSERT_NE(k, nullptr);
  stop(*k, output);
}

// Started from a temporary folder, kestrix offers to move itself and waits for the answer; the user
// goes to another desktop, works there, and starts kestrix again: the later launch is answered
// (status 0) and the offer comes to the user's desktop with the focus. Once answered, the launch
// goes on.
TEST_F(X11ReopenChannel, ALaunchWhileTheMoveOfferWaitsBringsTheOfferToTheUser) {
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  x_.rootMessage("_NET_NUMBER_OF_DESKTOPS", 2);
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] { return x_.rootCardinals("_NET_NUMBER_OF_DESKTOPS") == std::vector<uint32_t>{2}; }, pause));
  // The program as downloaded: a link to the built one in a temporary folder (a copy when the
  // folders lie on different file systems).
  const fs::path program = temp_.path() / "kestrix";
  std::error_code ec;
  fs::create_hard_link(KESTRIX_BINARY, program, ec);
  if (ec) fs::copy_file(KESTRIX_BINARY, program, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(kx_test::writeLaunchSettings(settingsPath(), [](platform::Settings& seen) {
    seen.removeObjectForKey("moveToApplicationsFolderAlertSuppress");
  }));
  auto* first = x_.startProgram({program.string(), "--settings", settingsPath().string()});
  ASSERT_NE(first, nullptr);
  std::string output;
  xcb_window_t offer = 0;
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] {
        return (offer = kx_test::clientNamed(x_, "Kestrix", "Move to Applications folder?")) && x_.wmState(offer) == 1;
      },
      pause, std::chrono::seconds(30)))
      << x_.readRest(*first);
  ASSERT_EQ(kx_test::desktopOf(x_, offer), 0u);

  x_.rootMessage("_NET_CURRENT_DESKTOP", 1);
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return kx_test::currentDesktop(x_) == 1; }, pause));
  auto* user = client("Alpha");
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(x_.activateAndWait(user->windows[0]));
  auto* again = x_.startProgram({program.string(), "--settings", settingsPath().string()});
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(x_.waitExit(*again, std::chrono::seconds(30)));
  const std::string said = x_.readRest(*again);
  EXPECT_TRUE(WIFEXITED(again->status) && WEXITSTATUS(again->status) == 0) << said;
  EXPECT_TRUE(kx_test::XSession::waitFor(
      [&] { return kx_test::desktopOf(x_, offer) == 1 && x_.wmState(offer) == 1 && x_.activeWindow() == offer; }, pause,
      std::chrono::seconds(30)))
      << "the offer on desktop " << kx_test::desktopOf(x_, offer) << ", state " << x_.wmState(offer) << "; active "
      << x_.activeWindow() << " (the offer " << offer << ")";
  EXPECT_EQ(kx_test::currentDesktop(x_), 1u);

  // "Do Not Move" (the window manager's close button): the launch goes on.
  kx_test::closeThroughWindowManager(x_, offer);
  EXPECT_TRUE(x_.readUntil(*first, "running:", output, std::chrono::seconds(30))) << output;
  stop(*first, output);
}

}  // namespace
