// kestrix's switcher key on an X session: a new choice of "Switch applications with" takes effect
// at once (the new combination grabbed, the old one let go), and a combination another program
// holds (stock openbox binds Alt+Tab) never keeps kestrix from running: it says in an alert which
// combination is taken, and a second launch opens its preferences to choose another; a change to
// a taken combination leaves the earlier one switching.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"

using namespace platform;

namespace {

class X11ProgramTrigger : public X11Fixture {
 protected:
  std::filesystem::path settingsPath() const { return temp_.path() / "kestrix-settings"; }
  // Starts kestrix on its own settings (the what's-new window and the move offer seen before),
  // with "CommandKeyIndex" as given, and reads its output until a line starting with `until`.
  kx_test::XSession::Client* startKestrix(int64_t commandKeyIndex, const std::string& until, std::string& output) {
    EXPECT_TRUE(kx_test::writeLaunchSettings(settingsPath(), [&](platform::Settings& seen) {
      seen.setInteger(commandKeyIndex, "CommandKeyIndex");
      seen.setInteger(commandKeyIndex, "CommandKeyIndexMigrated");
    }));
    auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settingsPath().string()});
    EXPECT_NE(k, nullptr);
    if (k) x_.readUntil(*k, until, output);
    return k;
  }
  static bool waitFor(const std::function<bool()>& done) {
    return kx_test::XSession::waitFor(
        done, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }, std::chrono::seconds(15));
  }
  // Two clients, Beta in front of Alpha.
  void startAlphaAndBeta() {
    auto* a = client("Alpha");
    auto* b = client("Beta");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(x_.activateAndWait(a->windows[0]));
    ASSERT_TRUE(x_.activateAndWait(b->windows[0]));
    alpha_ = a->windows[0];
  }
  void stop(kx_test::XSession::Client& k, std::string& output) {
    ::kill(k.pid, SIGTERM);
    ASSERT_TRUE(x_.waitExit(k, std::chrono::seconds(10)));
    output += x_.readRest(k);
    EXPECT_TRUE(WIFEXITED(k.status) && WEXITSTATUS(k.status) == 0) << output;
  }
  xcb_window_t alpha_ = 0;
};

TEST_F(X11ProgramTrigger, ANewSwitcherKeyIsGrabbedAtOnceAndTheOldOneLetGo) {
  ASSERT_NO_FATAL_FAILURE(startAlphaAndBeta());
  std::string output;
  auto* k = startKestrix(0, "running:", output);
  ASSERT_NE(k, nullptr);
  ASSERT_NE(output.find("running: Super+Tab"), std::string::npos) << output;
  EXPECT_FALSE(x_.keyFreeAt("TAB", XCB_MOD_MASK_4));
  EXPECT_TRUE(x_.keyFreeAt("TAB", XCB_MOD_MASK_CONTROL));

  // "Ctrl + Tab", written as the preferences write it (here by another process: the running copy
  // hears of it through its settings file).
  {
    platform::Settings settings(settingsPath());
    settings.setInteger(1, "CommandKeyIndex");
    ASSERT_TRUE(settings.synchronize());
  }
  ASSERT_TRUE(x_.readUntil(*k, "trigger: Ctrl+Tab switches applications", output)) << output;
  EXPECT_TRUE(waitFor([&] { return !x_.keyFreeAt("TAB", XCB_MOD_MASK_CONTROL); })) << "Ctrl+Tab was not grabbed";
  // The old keys are let go in the same change, but not necessarily before the new one is grabbed.
  EXPECT_TRUE(waitFor([&] { return x_.keyFreeAt("TAB", XCB_MOD_MASK_4); })) << "Super+Tab is still grabbed";
  EXPECT_TRUE(waitFor([&] { return x_.keyFreeAt("TAB", XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT); }))
      << "Super+Shift+Tab is still grabbed";

  // The new trigger switches.
  x_.keyAt("LCTL", true);
  x_.tapAt("TAB");
  x_.keyAt("LCTL", false);
  x_.sync();
  EXPECT_TRUE(waitFor([&] { return x_.activeWindow() == alpha_; })) << output << x_.readRest(*k);
  ASSERT_NO_FATAL_FAILURE(stop(*k, output));
  EXPECT_NE(output.find("activate Alpha"), std::string::npos) << output;
}

// Another client holds Ctrl+Tab: choosing it (here from another process) is said in an alert, and
// Super+Tab goes on switching applications.
TEST_F(X11ProgramTrigger, ARefusedSwitcherKeyChangeKeepsTheEarlierKeySwitching) {
  ASSERT_NO_FATAL_FAILURE(startAlphaAndBeta());
  auto* e = xcb_request_check(
      x_.connection(), xcb_grab_key_checked(x_.connection(), 0, x_.root(), XCB_MOD_MASK_CONTROL, x_.keycodeAt("TAB"),
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  ASSERT_EQ(e, nullptr);
  std::string output;
  auto* k = startKestrix(0, "running:", output);
  ASSERT_NE(k, nullptr);
  ASSERT_NE(output.find("running: Super+Tab"), std::string::npos) << output;

  {
    platform::Settings settings(settingsPath());
    settings.setInteger(1, "CommandKeyIndex");
    ASSERT_TRUE(settings.synchronize());
  }
  ASSERT_TRUE(x_.readUntil(*k, "trigger: Super+Tab still switches applications (Ctrl+Tab is taken)", output)) << output;
  xcb_window_t alert = 0;
  ASSERT_TRUE(waitFor([&] {
    return (alert = kx_test::clientNamed(x_, "Kestrix", "The key combination Ctrl+Tab cannot be used")) &&
           x_.wmState(alert) == 1;
  })) << output;
  kx_test::closeThroughWindowManager(x_, alert);
  ASSERT_TRUE(waitFor([&] { return !x_.windowExists(alert); }));
  EXPECT_FALSE(x_.keyFreeAt("TAB", XCB_MOD_MASK_4)) << "Super+Tab was let go";

  // Super+Tab still switches.
  x_.keyAt("LWIN", true);
  x_.tapAt("TAB");
  x_.keyAt("LWIN", false);
  x_.sync();
  bool switched = false;
  for (int line = 0; line < 20 && !switched && x_.readUntil(*k, "activate ", output); ++line)
    switched =
        output.rfind("activate Alpha") != std::string::npos || output.rfind("activate Beta") != std::string::npos;
  EXPECT_TRUE(switched) << output;
  ASSERT_NO_FATAL_FAILURE(stop(*k, output));
  EXPECT_EQ(output.find("window manager here"), std::string::npos) << output;
}

// Stock openbox binds Alt+Tab (NextWindow) and Alt+Shift+Tab.
class X11ProgramTriggerUnderOpenboxBindings : public X11ProgramTrigger {
 protected:
  X11ProgramTriggerUnderOpenboxBindings() {
    windowManagerKeys_ =
        "<keybind key=\"A-Tab\"><action name=\"NextWindow\"/></keybind>"
        "<keybind key=\"A-S-Tab\"><action name=\"PreviousWindow\"/></keybind>";
  }
};

TEST_F(X11ProgramTriggerUnderOpenboxBindings, ATakenSwitcherKeyIsSaidInAnAlertAndKestrixRunsOn) {
  ASSERT_FALSE(x_.keyFreeAt("TAB", XCB_MOD_MASK_1)) << "openbox does not hold Alt+Tab";
  std::string output;
  // "Alt + Tab" chosen before.
  auto* k = startKestrix(2, "running:", output);
  ASSERT_NE(k, nullptr);
  EXPECT_NE(output.find("running: without a switcher key (Alt+Tab is taken"), std::string::npos) << output;
  EXPECT_NE(output.find("[shell] WARNING: Alt+Tab is already grabbed by another program"), std::string::npos) << output;
  // Said in an alert, a dialog window of its own.
  xcb_window_t alert = 0;
  ASSERT_TRUE(waitFor([&] {
    return (alert = kx_test::clientNamed(x_, "Kestrix", "The key combination Alt+Tab cannot be used")) &&
           x_.wmState(alert) == 1;
  })) << output;

  // Still running: a second launch reaches it, and its preferences come up (the alert still up).
  auto* second = x_.startProgram({KESTRIX_BINARY, "--settings", settingsPath().string()});
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(x_.waitExit(*second, std::chrono::seconds(30)));
  const std::string said = x_.readRest(*second);
  ASSERT_TRUE(WIFEXITED(second->status)) << said;
  EXPECT_EQ(WEXITSTATUS(second->status), 0) << said;
  EXPECT_NE(said.find("its preferences window was shown"), std::string::npos) << said;
  ASSERT_TRUE(x_.readUntil(*k, "window shown \"Kestrix\"", output)) << output;
  EXPECT_TRUE(waitFor([&] {
    const xcb_window_t prefs = kx_test::clientNamed(x_, "Kestrix", "Kestrix");
    return prefs && x_.wmState(prefs) == 1;
  })) << output;

  // Said once (the window switcher's own Alt+Tab is said on a line of its own).
  ASSERT_NO_FATAL_FAILURE(stop(*k, output));
  size_t told = 0;
  for (size_t at = output.find("\n[shell] WARNING: Alt+Tab is already grabbed"); at != std::string::npos;
       at = output.find("\n[shell] WARNING: Alt+Tab is already grabbed", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << output;
}

}  // namespace
