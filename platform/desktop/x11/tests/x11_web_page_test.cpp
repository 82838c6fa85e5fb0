// Web pages on a real session go to xdg-open (the first one on PATH, a logging stand-in here): the
// program starts it and goes on at once, whether it ends soon or never, and reaps it from its main
// loop once it ends; without xdg-open one line says so. In kestrix itself a menu link and the
// update alert's release page reach it, and the switcher answers while it runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/app/system_log.h"
#include "platform/desktop/web_page.h"
#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/panel_map_watch.h"
#include "platform/desktop/x11/tests/status_bus_host.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/exec/run_loop.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/net/url_session.h"
#include "platform/testing/process_descriptors.h"

using namespace platform;

namespace {

class X11WebPage : public X11Fixture {
 protected:
  void SetUp() override {
    X11Fixture::SetUp();
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    bin_ = temp_.path() / "bin";
    std::filesystem::create_directories(bin_);
    log_ = temp_.path() / "xdg-open.log";
  }
  void TearDown() override {
    watcher_.stop();
    bus_.reset();
    for (const auto& [pid, url] : opened()) ::kill(pid, SIGKILL);
    ::setenv("PATH", savedPath_.c_str(), 1);
    X11Fixture::TearDown();
  }
  // An xdg-open first on PATH that notes its pid and the address, then never ends.
  void useLoggingOpener() {
    const auto script = bin_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho \"$$ $1\" >> '" << log_.string() << "'\nexec sleep 3600\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (bin_.string() + ":" + savedPath_).c_str(), 1);
  }
  // The openers started so far: pid and address, in order.
  std::vector<std::pair<pid_t, std::string>> opened() {
    std::vector<std::pair<pid_t, std::string>> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (space != std::string::npos) out.emplace_back(std::stoi(line.substr(0, space)), line.substr(space + 1));
    }
    return out;
  }
  static bool processExists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }
  // The processes a process started that still run (or wait to be reaped), from each of its threads.
  static std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream in(task.path() / "children");
      for (pid_t child; in >> child;) children.push_back(child);
    }
    return children;
  }
  // kestrix with its status item on a private bus, started through `launcher` (a shell line run
  // with the program and its arguments after it), once its item is registered: its menu's host.
  struct KestrixWithItem {
    kx_test::XSession::Client* program = nullptr;
    std::string service;
  };
  KestrixWithItem startKestrixWithItem(const std::string& launcher = "exec \"$@\"") {
    const auto settings = temp_.path() / "kestrix-settings";
    EXPECT_TRUE(kx_test::writeLaunchSettings(settings));
    KestrixWithItem k;
    k.program = x_.startProgram({"sh", "-c", launcher, "sh", KESTRIX_BINARY, "--settings", settings.string()});
    EXPECT_NE(k.program, nullptr);
    if (!k.program || !kx_test::XSession::waitFor([&] { return !watcher_.registrations().empty(); },
                                                  [&] { waitSome(); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "the status item never registered";
      return k;
    }
    const std::string reg = watcher_.registrations().front();
    k.service = reg.substr(reg.find(' ') + 1);
    return k;
  }
  void stopKestrix(kx_test::XSession::Client& k) {
    ::kill(k.pid, SIGTERM);
    ASSERT_TRUE(x_.waitExit(k, std::chrono::seconds(20)));
    EXPECT_TRUE(WIFEXITED(k.status) && WEXITSTATUS(k.status) == 0);
  }
  void waitSome() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
  // A private session bus with a tray's watcher on it, for kestrix's status item.
  bool startItemHost() {
    bus_.emplace();
    const std::string error = bus_->start(x_);
    EXPECT_EQ(error, "");
    return error.empty() && watcher_.start();
  }
  // Two clients, Beta active and Alpha the one used before it (a switch goes to Alpha); both null
  // when they could not be set up so.
  std::pair<kx_test::XSession::Client*, kx_test::XSession::Client*> twoClientsBetaActive() {
    auto* a = client("Alpha");
    auto* b = client("Beta");
    if (!a || !b || !x_.activateAndWait(a->windows[0]) || !x_.activateAndWait(b->windows[0])) return {};
    return {a, b};
  }
  // A dialog window (an alert) among the managed ones, once there is one; 0 after 30 s without.
  xcb_window_t waitForDialog() {
    xcb_window_t dialog = 0;
    kx_test::XSession::waitFor(
        [&] {
          for (uint32_t w : kx_test::wordProperty(x_, x_.root(), "_NET_CLIENT_LIST"))
            if (kx_test::wordProperty(x_, w, "_NET_WM_WINDOW_TYPE") ==
                std::vector<uint32_t>{x_.atom("_NET_WM_WINDOW_TYPE_DIALOG")})
              dialog = w;
          return dialog != 0;
        },
        [&] { waitSome(); }, std::chrono::seconds(30));
    return dialog;
  }

  std::string savedPath_;
  std::filesystem::path bin_, log_;
  std::optional<kx_test::PrivateBus> bus_;
  kx_test::TestWatcher watcher_;
};

// The opener never returns: the call comes back at once all the same, and once the opener ends the
// main loop reaps it (no zombie is left).
TEST_F(X11WebPage, AnOpenerThatNeverEndsHoldsNothingUpAndIsReapedFromTheLoopWhenItEnds) {
  open();
  useLoggingOpener();
  ASSERT_TRUE(openWebPage("https://kestrix.invalid/support"));
  ASSERT_TRUE(
      kx_test::XSession::waitFor([&] { return !opened().empty(); }, [&] { waitSome(); }, std::chrono::seconds(20)))
      << "xdg-open never ran";
  const auto [pid, url] = opened().front();
  EXPECT_EQ(url, "https://kestrix.invalid/support");
  // Still recorded for the transcript.
  ASSERT_FALSE(desktop_->actionLog().actions().empty());
  EXPECT_EQ(describe(desktop_->actionLog().actions().back(), desktop_.get()), "open https://kestrix.invalid/support");
  ASSERT_TRUE(processExists(pid));
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return !processExists(pid); },
                                         [&] { RunLoop::main().runOnce(std::chrono::milliseconds(10)); },
                                         std::chrono::seconds(20)))
      << "the ended opener was left a zombie";
}

// The opener (and the browser it starts) holds standard input, output and error only: not the
// descriptors this process has open, such as the wake-up sockets of a live URL session.
TEST_F(X11WebPage, TheOpenerHoldsOnlyStandardInputOutputAndError) {
  open();
  useLoggingOpener();
  platform::UrlSession session;
  ASSERT_TRUE(openWebPage("https://kestrix.invalid/support"));
  ASSERT_TRUE(
      kx_test::XSession::waitFor([&] { return !opened().empty(); }, [&] { waitSome(); }, std::chrono::seconds(20)))
      << "xdg-open never ran";
  const pid_t pid = opened().front().first;
  // The stand-in execs sleep once it has written its line; once sleep sleeps, its loader is done.
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return kx_test::sleepsInClockNanosleep(pid); }, [&] { waitSome(); },
                                         std::chrono::seconds(20)));
  const auto fds = kx_test::openDescriptors(pid);
  std::set<int> numbers;
  for (const auto& [fd, target] : fds) numbers.insert(fd);
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2})) << ::testing::PrintToString(fds);
}

// Without xdg-open one line says so, and the person at the screen is told in an alert, once a run:
// a second link, and then an opener that finds no browser (xdg-open's status 3), only log.
TEST_F(X11WebPage, WithoutAnOpenerOneLineSaysSoAndAnAlertTellsTheUserOnce) {
  open();
  std::vector<std::string> logged;
  auto previous = setSystemLogSink([&](SystemLogPriority, std::string_view line) { logged.emplace_back(line); });
  const auto alerts = [&] {
    std::vector<platform::Window*> shown;
    for (platform::Window* w : desktop_->ownWindows().visibleWindows())
      if (w->kind() == WindowKind::Dialog) shown.push_back(w);
    return shown;
  };
  ::setenv("PATH", bin_.c_str(), 1);  // an empty folder: no xdg-open anywhere
  EXPECT_FALSE(openWebPage("https://kestrix.invalid/contact"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("xdg-open is not installed"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("https://kestrix.invalid/contact"), std::string::npos) << logged[0];
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0]->title(), "Web pages cannot be opened");

  EXPECT_FALSE(openWebPage("https://kestrix.invalid/beta"));
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_EQ(alerts().size(), 1u);
  alerts()[0]->performClose();
  EXPECT_TRUE(alerts().empty());

  // xdg-open there, but no browser for it: its status says so, and the user was told already.
  const auto script = bin_ / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\necho \"$$ $1\" >> '" << log_.string() << "'\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  ::setenv("PATH", (bin_.string() + ":" + savedPath_).c_str(), 1);
  EXPECT_TRUE(openWebPage("https://kestrix.invalid/newsletter"));
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return logged.size() == 3; },
                                         [&] { RunLoop::main().runOnce(std::chrono::milliseconds(10)); },
                                         std::chrono::seconds(20)));
  setSystemLogSink(previous);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_NE(logged[2].find("xdg-open ended with status 3 for https://kestrix.invalid/newsletter"), std::string::npos)
      << logged[2];
  EXPECT_TRUE(alerts().empty());
}

// kestrix with an update on its feed: the alert's release page and a More Apps row go to the
// opener, which never ends, and Super+Tab still switches.
TEST_F(X11WebPage, KestrixOpensTheReleasePageAndAMenuLinkAndGoesOnSwitching) {
  KX_REQUIRE_OUTSIDE_TOOL("dbus-daemon");
  useLoggingOpener();
  ASSERT_TRUE(startItemHost());
  platform::testing::LoopbackHttpServer feed({64, std::chrono::seconds(60)});
  kx_test::offerAnUpdate(feed);
  const auto [a, b] = twoClientsBetaActive();
  ASSERT_TRUE(a && b);
  const auto settings = temp_.path() / "kestrix-settings";
  ASSERT_TRUE(kx_test::writeLaunchSettings(settings,
                                           [&](platform::Settings& seen) { kx_test::checkFeedAtLaunch(seen, feed); }));
  auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
  ASSERT_NE(k, nullptr);

  // The update alert: Return answers "Show the Release Page".
  const xcb_window_t alert = waitForDialog();
  ASSERT_NE(alert, 0u) << "no update alert";
  ASSERT_TRUE(x_.activateAndWait(alert));
  x_.tap(vk::Return);
  x_.sync();
  ASSERT_TRUE(
      kx_test::XSession::waitFor([&] { return opened().size() == 1; }, [&] { waitSome(); }, std::chrono::seconds(20)))
      << "the release page never reached xdg-open";
  EXPECT_EQ(opened()[0].second, "https://kestrix.invalid/releases/99.0.0");

  // A More Apps row, chosen through the status item's menu.
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return !watcher_.registrations().empty(); }, [&] { waitSome(); },
                                         std::chrono::seconds(30)));
  const std::string reg = watcher_.registrations().front();
  const std::string service = reg.substr(reg.find(' ') + 1);
  kx_test::HostConnection host;
  const auto layout = host.layout(service, "/MenuBar");
  ASSERT_TRUE(layout);
  const auto* row = layout->second.withLabel("Clip Shelf");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(host.event(service, "/MenuBar", row->id, "clicked"), "");
  ASSERT_TRUE(
      kx_test::XSession::waitFor([&] { return opened().size() == 2; }, [&] { waitSome(); }, std::chrono::seconds(20)))
      << "the menu link never reached xdg-open";
  EXPECT_EQ(
      opened()[1].second.rfind("https://kestrix.invalid/clip-shelf?ref_campaign=crossPromo&ref_source=ClipShelf", 0),
      0u)
      << opened()[1].second;

  // Both openers still run; the switcher answers.
  for (const auto& [pid, url] : opened()) EXPECT_TRUE(processExists(pid)) << url;
  ASSERT_TRUE(x_.activateAndWait(b->windows[0]));
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  x_.key(vk::Command, false);
  x_.sync();
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return x_.activeWindow() == a->windows[0]; }, [&] { waitSome(); },
                                         std::chrono::seconds(20)))
      << "the switcher did not switch while the openers ran";
  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, std::chrono::seconds(20)));
  EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0);
}

// Another client of the session bus sends one EventGroup of a thousand clicks on a link of the menu,
// to a kestrix that may hold no more than 256 descriptors: one opener starts for the link, the
// switcher's panel still comes up at once after the trigger, and the reopen channel still takes
// a later launch.
TEST_F(X11WebPage, AThousandClicksInOneGroupStartOneOpenerAndTheSwitcherStillAnswers) {
  KX_REQUIRE_OUTSIDE_TOOL("dbus-daemon");
  useLoggingOpener();
  ASSERT_TRUE(startItemHost());
  ASSERT_TRUE(twoClientsBetaActive().first);
  const auto k = startKestrixWithItem("ulimit -n 256 && exec \"$@\"");
  ASSERT_FALSE(k.service.empty());
  kx_test::HostConnection host;
  const auto layout = host.layout(k.service, "/MenuBar");
  ASSERT_TRUE(layout);
  const auto* link = layout->second.withLabel("Clip Shelf");
  const auto* other = layout->second.withLabel("Window Grid");
  ASSERT_TRUE(link && other);
  kx_test::PanelMapWatch maps(x_.display());

  const auto unhandled = host.eventGroup(k.service, "/MenuBar", link->id, "clicked", 1000);
  ASSERT_TRUE(unhandled);
  // The switcher's trigger right after: its panel comes up while the clicks are served (a thousand
  // openers starting once held the loop for 36 s; the panel normally maps within milliseconds).
  const auto pressed = std::chrono::steady_clock::now();
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  x_.sync();
  ASSERT_TRUE(maps.waitForPanel(std::chrono::seconds(60))) << "no panel";
  const auto took = std::chrono::steady_clock::now() - pressed;
  EXPECT_LT(took, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  x_.tap(vk::Escape);
  x_.key(vk::Command, false);
  x_.sync();

  // Another link after them: once its opener has run, every opener the group started has.
  EXPECT_EQ(host.event(k.service, "/MenuBar", other->id, "clicked"), "");
  const auto openedFor = [&](const std::string& prefix) {
    const auto all = opened();
    return std::count_if(all.begin(), all.end(), [&](const auto& entry) { return entry.second.rfind(prefix, 0) == 0; });
  };
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return openedFor("https://kestrix.invalid/window-grid") == 1; },
                                         [&] { waitSome(); }, std::chrono::seconds(30)));
  EXPECT_EQ(childrenOf(k.program->pid).size(), 2u) << "openers started";
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return openedFor("https://kestrix.invalid/clip-shelf") >= 1; },
                                         [&] { waitSome(); }, std::chrono::seconds(30)));
  EXPECT_EQ(openedFor("https://kestrix.invalid/clip-shelf"), 1);

  // A later launch still reaches this copy through its channel.
  auto* second = x_.startProgram({KESTRIX_BINARY, "--settings", (temp_.path() / "kestrix-settings").string()});
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(x_.waitExit(*second, std::chrono::seconds(30)));
  std::string said;
  while (auto line = x_.readLine(*second, std::chrono::seconds(5))) said += *line + "\n";
  EXPECT_TRUE(WIFEXITED(second->status) && WEXITSTATUS(second->status) == 0) << said;
  EXPECT_NE(said.find("Kestrix is already running: its preferences window was shown"), std::string::npos) << said;
  stopKestrix(*k.program);
}

// xdg-open there but no browser for it (its status 3, as on a machine with no browser installed):
// the person at the screen is told in an alert.
TEST_F(X11WebPage, AnOpenerThatFindsNoBrowserIsToldInAnAlert) {
  KX_REQUIRE_OUTSIDE_TOOL("dbus-daemon");
  const auto script = bin_ / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\necho \"$$ $1\" >> '" << log_.string() << "'\nexit 3\n";
  ::chmod(script.c_str(), 0755);
  ::setenv("PATH", (bin_.string() + ":" + savedPath_).c_str(), 1);
  ASSERT_TRUE(startItemHost());
  const auto k = startKestrixWithItem();
  ASSERT_FALSE(k.service.empty());
  kx_test::HostConnection host;
  const auto layout = host.layout(k.service, "/MenuBar");
  ASSERT_TRUE(layout);
  const auto* link = layout->second.withLabel("Clip Shelf");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(host.event(k.service, "/MenuBar", link->id, "clicked"), "");
  ASSERT_NE(waitForDialog(), 0u) << "no alert";
  EXPECT_EQ(opened().size(), 1u);
  std::string output;
  EXPECT_TRUE(x_.readUntil(*k.program, "window shown \"Web pages cannot be opened\"", output, std::chrono::seconds(30)))
      << output;
  stopKestrix(*k.program);
}

}  // namespace
