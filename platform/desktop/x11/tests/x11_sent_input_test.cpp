// Our own windows take input only from the server's devices: keys and clicks another client makes
// up with XSendEvent (xdotool's `key --window`, say) reach an alert and answer nothing, while the
// same input through XTest, as a person's, answers it.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstring>

#include "platform/desktop/alert_dialog.h"
#include "platform/desktop/x11/tests/x11_fixture.h"

using namespace platform;

namespace {

class X11SentInput : public X11Fixture {
 protected:
  // Shows the alert and serves the connection until the window manager has it mapped and focused.
  xcb_window_t showAlert(AlertDialog& dialog) {
    dialog.show();
    const xcb_window_t xw = session_->xWindowOf(dialog.window());
    EXPECT_NE(xw, 0u);
    EXPECT_TRUE(pumpUntil([&] { return x_.wmState(xw) == 1; })) << "never mapped by the window manager";
    if (x_.activeWindow() != xw) {
      EXPECT_TRUE(x_.activateAndWait(xw));
    }
    return xw;
  }
  // A made-up press and release of the first button at a point of the window (its base space, y up).
  void sendClick(xcb_window_t xw, const platform::Window& window, Point inWindow) {
    const auto placed = x_.placement(xw);
    ASSERT_TRUE(placed);
    for (uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)}) {
      xcb_button_press_event_t e{};
      e.response_type = type;
      e.detail = 1;
      e.root = x_.root();
      e.event = xw;
      e.event_x = int16_t(inWindow.x);
      e.event_y = int16_t(window.frame().height() - inWindow.y);
      e.root_x = int16_t(placed->x + e.event_x);
      e.root_y = int16_t(placed->y + e.event_y);
      e.same_screen = 1;
      e.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
      xcb_send_event(x_.connection(), 0, xw,
                     type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE,
                     reinterpret_cast<const char*>(&e));
    }
    x_.sync();
  }
};

AlertContent offerToAnswer() {
  return {"Move to Applications folder?",
          "Kestrix works best from the Applications folder.",
          {"Move to Applications Folder", "Do Not Move"},
          true};
}

TEST_F(X11SentInput, AnAlertIgnoresKeysAndClicksSentByAnotherClientAndTakesRealOnes) {
  KX_REQUIRE_OUTSIDE_TOOL("xdotool");
  auto* other = client("Other");
  ASSERT_NE(other, nullptr);
  open();
  enum class Sent { ReturnByXdotool, ClickOnTheDefaultButton };
  for (Sent sent : {Sent::ReturnByXdotool, Sent::ClickOnTheDefaultButton}) {
    SCOPED_TRACE(sent == Sent::ReturnByXdotool ? "xdotool key --window <alert> Return" : "a sent click");
    AlertDialog dialog(offerToAnswer(), nullptr);
    ASSERT_NE(dialog.cancelButtonIndex(), 0);
    const xcb_window_t xw = showAlert(dialog);
    if (sent == Sent::ReturnByXdotool) {
      // xdotool types into the focused window through XTest, as a person would: the alert is
      // left without the focus, as it is when another program sends it keys behind the user's back.
      ASSERT_TRUE(x_.activateAndWait(other->windows[0]));
      char command[160];
      std::snprintf(command, sizeof command, "DISPLAY=%s xdotool key --window %u Return", x_.display().c_str(), xw);
      ASSERT_EQ(std::system(command), 0) << command;
    } else {
      ASSERT_NO_FATAL_FAILURE(
          sendClick(xw, dialog.window(), {dialog.buttonFrame(0).midX(), dialog.buttonFrame(0).midY()}));
    }
    // A real Escape after it: the server delivers in order, so the alert reads the made-up input
    // first, and the Escape's answer shows that it took none of it.
    if (x_.activeWindow() != xw) {
      ASSERT_TRUE(x_.activateAndWait(xw));
    }
    x_.tap(vk::Escape);
    x_.sync();
    ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
    EXPECT_EQ(dialog.choice()->buttonIndex, dialog.cancelButtonIndex()) << "the made-up input answered the alert";
    ASSERT_TRUE(pumpUntil([&] { return !x_.windowExists(xw); }));
  }
  // The same Return through XTest, as a person types it, answers the default button.
  AlertDialog dialog(offerToAnswer(), nullptr);
  showAlert(dialog);
  x_.tap(vk::Return);
  x_.sync();
  ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
  EXPECT_EQ(dialog.choice()->buttonIndex, 0);
}

}  // namespace
