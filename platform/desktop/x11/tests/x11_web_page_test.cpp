// Web pages on a real session go to xdg-open (the first one on PATH, a logging stand-in here): the
// program starts it and goes on at once, whether it ends soon or never, and reaps it from its main
// loop once it ends; without xdg-open one line says so. In kestrix itself a menu link and the
// update alert's release page reach it, and the switcher answers while it runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/app/system_log.h"
#include "platform/desktop/web_page.h"
#include "platform/desktop/x11/tests/support/kestrix_settings.h"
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
  void waitSome() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

  std::string savedPath_;
  std::filesystem::path bin_, log_;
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

TEST_F(X11WebPage, WithoutXdgOpenOneLineSaysSoAndNothingWaits) {
  open();
  std::vector<std::string> logged;
  auto previous = setSystemLogSink([&](SystemLogPriority, std::string_view line) { logged.emplace_back(line); });
  ::setenv("PATH", bin_.c_str(), 1);  // an empty folder: no xdg-open anywhere
  EXPECT_FALSE(openWebPage("https://kestrix.invalid/support"));
  setSystemLogSink(previous);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("xdg-open is not installed"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("https://kestrix.invalid/support"), std::string::npos) << logged[0];
}

// kestrix with an update on its feed: the alert's release page and a More Apps row go to the
// opener, which never ends, and Super+Tab still switches.
TEST_F(X11WebPage, KestrixOpensTheReleasePageAndAMenuLinkAndGoesOnSwitching) {
  KX_REQUIRE_OUTSIDE_TOOL("dbus-daemon");
  useLoggingOpener();
  kx_test::PrivateBus bus;
  ASSERT_EQ(bus.start(x_), "");
  kx_test::TestWatcher watcher;
  ASSERT_TRUE(watcher.start());
  platform::testing::LoopbackHttpServer feed({64, std::chrono::seconds(60)});
  feed.script({platform::testing::ScriptedReply::status_(
      200,
      "<feed><item><title>Kestrix 99</title><version>99.0.0</version>"
      "<link>https://kestrix.invalid/releases/99.0.0</link></item></feed>")});
  feed.start();
  auto* a = client("Alpha");
  auto* b = client("Beta");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(x_.activateAndWait(a->windows[0]));
  ASSERT_TRUE(x_.activateAndWait(b->windows[0]));
  const auto settings = temp_.path() / "kestrix-settings";
  ASSERT_TRUE(kx_test::writeLaunchSettings(settings, [&](platform::Settings& seen) {
    kx_test::checkUpdatesAtLaunch(seen, "http://127.0.0.1:" + std::to_string(feed.port()) + "/feed.xml");
  }));
  auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
  ASSERT_NE(k, nullptr);

  // The update alert: Return answers "Show the Release Page".
  xcb_window_t alert = 0;
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] {
        for (uint32_t w : kx_test::wordProperty(x_, x_.root(), "_NET_CLIENT_LIST"))
          if (kx_test::wordProperty(x_, w, "_NET_WM_WINDOW_TYPE") ==
              std::vector<uint32_t>{x_.atom("_NET_WM_WINDOW_TYPE_DIALOG")})
            alert = w;
        return alert != 0;
      },
      [&] { waitSome(); }, std::chrono::seconds(30)))
      << "no update alert";
  ASSERT_TRUE(x_.activateAndWait(alert));
  x_.tap(vk::Return);
  x_.sync();
  ASSERT_TRUE(
      kx_test::XSession::waitFor([&] { return opened().size() == 1; }, [&] { waitSome(); }, std::chrono::seconds(20)))
      << "the release page never reached xdg-open";
  EXPECT_EQ(opened()[0].second, "https://kestrix.invalid/releases/99.0.0");

  // A More Apps row, chosen through the status item's menu.
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return !watcher.registrations().empty(); }, [&] { waitSome(); },
                                         std::chrono::seconds(30)));
  const std::string reg = watcher.registrations().front();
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

}  // namespace
