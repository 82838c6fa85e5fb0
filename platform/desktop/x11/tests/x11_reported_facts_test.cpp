// What the program reports of a real X session: the screen in the device record, applications
// that have no process id, and keys named as X11 keyboards name them.
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/host/host_information.h"

using namespace platform;

namespace {

using X11ReportedFacts = X11Fixture;

TEST_F(X11ReportedFacts, TheDeviceRecordsScreenIsTheXScreen) {
  // The machine's facts read the main screen from whichever desktop answers for it.
  open();
  const auto screen = HostInformation::system()->mainScreen();
  ASSERT_TRUE(screen) << "the X session gave the machine's facts no screen";
  EXPECT_EQ(screen->widthPoints, 1440);
  EXPECT_EQ(screen->heightPoints, 900);
  EXPECT_EQ(screen->scale, 1);
}

TEST_F(X11ReportedFacts, AnApplicationWithoutAProcessIdIsReportedWithNone) {
  auto* noPid = client("NoPid", {"--pid", "-1"});
  ASSERT_TRUE(noPid);
  open();
  RunningApplicationRef standIn;
  for (const auto& a : desktop_->workspace().runningApplications())
    if (a->localizedName() == "NoPid") standIn = a;
  ASSERT_TRUE(standIn);
  ASSERT_TRUE(standIn->activateWithOptions(0));
  ASSERT_FALSE(desktop_->actionLog().actions().empty());
  const std::string said = describe(desktop_->actionLog().actions().back(), desktop_.get());
  EXPECT_EQ(said, "activate NoPid (no pid) options 0");
}

TEST_F(X11ReportedFacts, KeysAreNamedAsTheWindowsNameThem) {
  open();
  struct Case {
    CGKeyCode key;
    CGEventFlags flags;
    const char* said;
  };
  const Case cases[] = {
      {13, kCGEventFlagMaskControl | kCGEventFlagMaskAlternate, "hot key Ctrl+Alt+W"},  // 13: W
      {vk::Tab, kCGEventFlagMaskCommand, "hot key Super+Tab"},
      {vk::Tab, kCGEventFlagMaskAlternate | kCGEventFlagMaskShift, "hot key Alt+Shift+Tab"},
      {vk::Escape, 0, "hot key Esc"},
      {vk::Delete, kCGEventFlagMaskCommand, "hot key Super+Backspace"},
  };
  for (const auto& c : cases) {
    const DesktopAction hotKey{DesktopAction::Kind::HotKey, 0, c.key, c.flags, true, 0, {}};
    EXPECT_EQ(describe(hotKey, desktop_.get()), c.said);
  }
}

}  // namespace
