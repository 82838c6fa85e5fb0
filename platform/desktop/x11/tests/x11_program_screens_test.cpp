// kestrix's preferences open on the monitor the user works on (the one with the pointer), as its
// alerts do, not on the primary one: two RandR monitors, the primary on the left.
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"

namespace {

// A monitor's rectangle on the root.
struct MonitorArea {
  int x, y, width, height;
  bool contains(const std::array<int, 4>& r) const {
    return r[0] >= x && r[1] >= y && r[0] + r[2] <= x + width && r[1] + r[3] <= y + height;
  }
};

class X11OwnWindowsOnTheUsersScreen : public X11Fixture, public ::testing::WithParamInterface<std::string> {
 protected:
  X11OwnWindowsOnTheUsersScreen() {
    windowManager_ = GetParam();
    screenWidth_ = 2464, screenHeight_ = 900;
    // Left: 1440 × 900, primary; right: 1024 × 768, tops aligned.
    monitors_ = {{0, 0, 1440, 900, true}, {1440, 0, 1024, 768, false}};
  }
  static constexpr MonitorArea kLeft{0, 0, 1440, 900}, kRight{1440, 0, 1024, 768};
};

// With the pointer on the right monitor, a second launch brings the preferences up there; closed,
// and asked for again with the pointer on the left, they come up on the left.
TEST_P(X11OwnWindowsOnTheUsersScreen, ThePreferencesOpenOnTheMonitorWithThePointer) {
  auto pollPause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  const auto settings = temp_.path() / "settings";
  ASSERT_TRUE(kx_test::writeLaunchSettings(settings));
  auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
  ASSERT_NE(k, nullptr);
  std::string output;
  ASSERT_TRUE(x_.readUntil(*k, "running:", output, std::chrono::seconds(30))) << output;

  const struct {
    const char* name;
    MonitorArea monitor;
  } cases[] = {{"right", kRight}, {"left", kLeft}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("the pointer on the ") + c.name + " monitor");
    x_.warpPointer(c.monitor.x + c.monitor.width / 2, c.monitor.y + c.monitor.height / 2);
    auto* again = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(x_.waitExit(*again, kx_test::kWaitBound));
    EXPECT_TRUE(WIFEXITED(again->status) && WEXITSTATUS(again->status) == 0) << x_.readRest(*again);
    xcb_window_t prefs = 0;
    ASSERT_TRUE(kx_test::XSession::waitFor(
        [&] { return (prefs = kx_test::clientNamed(x_, "Kestrix", "Kestrix")) && kx_test::viewable(x_, prefs); },
        pollPause, std::chrono::seconds(30)));
    const auto r = x_.rootRect(prefs);
    EXPECT_TRUE(c.monitor.contains(r)) << "the preferences at " << r[0] << "," << r[1] << " (" << r[2] << " × " << r[3]
                                       << ")";
    kx_test::closeThroughWindowManager(x_, prefs);
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return !x_.windowExists(prefs) || !kx_test::viewable(x_, prefs); },
                                           pollPause));
  }

  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, kx_test::kWaitBound));
  EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0) << x_.readRest(*k);
}

INSTANTIATE_TEST_SUITE_P(UnderWindowManagers, X11OwnWindowsOnTheUsersScreen, ::testing::Values("openbox", "fluxbox"));

}  // namespace
