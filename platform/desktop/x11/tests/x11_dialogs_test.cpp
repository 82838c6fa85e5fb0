// Alerts as dialog windows on a real X server with a window manager: what other clients see of
// them, where they open, and every way a person answers one (keys, clicks, the close button), with
// the program's main loop still served while one waits.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <thread>

#include "platform/desktop/alert_dialog.h"
#include "platform/desktop/canvas.h"
#include "platform/desktop/view.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/exec/executor.h"

using namespace platform;

namespace {

// What xprop, another program, reads of a window's property ("" when it says nothing).
std::string xprop(xcb_window_t window, const char* property) {
  const std::string command = "xprop -id " + std::to_string(window) + " " + property + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

class X11Dialogs : public X11Fixture {
 protected:
  std::unique_ptr<platform::Window> makeParent() {
    auto w = std::make_unique<platform::Window>(Rect(300, 200, 480, 360), 0, NSBackingStoreBuffered, false,
                                                desktop_->screenLayout().mainScreen());
    w->setKind(WindowKind::Ordinary);
    w->setTitle("Preferences");
    return w;
  }
  // Shows the dialog and serves the connection until the window manager has it mapped and focused.
  xcb_window_t showDialog(AlertDialog& dialog) {
    dialog.show();
    const xcb_window_t xw = session_->xWindowOf(dialog.window());
    EXPECT_NE(xw, 0u);
    EXPECT_TRUE(pumpUntil([&] { return x_.wmState(xw) == 1; })) << "never mapped by the window manager";
    if (x_.activeWindow() != xw) {
      EXPECT_TRUE(x_.activateAndWait(xw));
    }
    return xw;
  }
  xcb_window_t showManaged(platform::Window& w) {
    w.makeKeyAndOrderFront();
    const xcb_window_t xw = session_->xWindowOf(w);
    EXPECT_TRUE(pumpUntil([&] { return x_.wmState(xw) == 1; }));
    return xw;
  }
  void press(CGKeyCode key) {
    x_.tap(key);
    x_.sync();
  }
  // A click of the first button at a point of the window, given in its base space (y up).
  void clickAt(xcb_window_t xw, const platform::Window& window, Point inWindow) {
    const auto placed = x_.placement(xw);
    ASSERT_TRUE(placed);
    x_.warpPointer(placed->x + int(inWindow.x), placed->y + int(window.frame().height() - inWindow.y));
    xcb_test_fake_input(x_.connection(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(x_.connection(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    x_.sync();
  }
  static Point middle(const Rect& r) { return {r.midX(), r.midY()}; }
  // The pixel the server shows at (x, y) of the window, counted from its top-left corner.
  uint32_t serverPixel(xcb_window_t xw, int x, int y) {
    auto* image = xcb_get_image_reply(
        x_.connection(),
        xcb_get_image(x_.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, xw, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
    EXPECT_NE(image, nullptr) << "no pixel at " << x << "," << y;
    if (!image) return 0;
    const uint32_t pixel = *reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
    std::free(image);
    return pixel;
  }
};

AlertContent moveOffer() {
  return {"Move to Applications folder?",
          "Kestrix works best from the Applications folder.",
          {"Move to Applications Folder", "Do Not Move"},
          true};
}

TEST_F(X11Dialogs, AnAlertIsADialogTransientForItsWindowAndReturnAnswersTheDefaultButton) {
  KX_REQUIRE_OUTSIDE_TOOL("xprop");
  open();
  auto parent = makeParent();
  const xcb_window_t parentX = showManaged(*parent);
  AlertDialog dialog(moveOffer(), parent.get());
  const xcb_window_t xw = showDialog(dialog);
  EXPECT_NE(xprop(xw, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos)
      << xprop(xw, "_NET_WM_WINDOW_TYPE");
  char parentId[32];
  std::snprintf(parentId, sizeof parentId, "0x%x", parentX);
  EXPECT_NE(xprop(xw, "WM_TRANSIENT_FOR").find(parentId), std::string::npos) << xprop(xw, "WM_TRANSIENT_FOR");
  // A managed window that takes the focus as any other: the keyboard stays free for others.
  EXPECT_TRUE(kx_test::keyboardFree(x_));
  // The drawing reached the server: the default button's blue where the dialog says it is.
  const Rect button = dialog.buttonFrame(0);
  const int px = int(button.minX()) + 6, py = int(dialog.window().frame().height() - button.midY());
  const uint32_t pixel = serverPixel(xw, px, py);
  EXPECT_GT(pixel & 0xFF, 0xC0u) << std::hex << pixel;
  EXPECT_LT((pixel >> 16) & 0xFF, 0x60u) << std::hex << pixel;
  press(vk::Return);
  ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
  EXPECT_EQ(*dialog.choice(), (AlertChoice{0, false}));
  EXPECT_TRUE(pumpUntil([&] { return !x_.windowExists(xw); })) << "the answered dialog stayed";
  EXPECT_TRUE(parent->isVisible());
}

// The accessory picture of an alert reaches the server with the rest of the dialog.
TEST_F(X11Dialogs, AnAccessoryPictureShowsUnderTheTexts) {
  open();
  platform::Canvas green(300, 234);
  green.fillRect(Rect(0, 0, 300, 234), Color{0, 0.8, 0, 1});
  auto picture = std::make_shared<ImageView>(Rect(0, 0, 300, 234));
  picture->setImage(green.snapshot());
  picture->setImageFrameStyle(NSImageFrameGrayBezel);
  AlertContent content{
      "Information - Need to make special System Settings", "Turn the desktop's shortcut off.", {"OK"}};
  content.accessoryView = picture;
  AlertDialog dialog(content);
  const xcb_window_t xw = showDialog(dialog);
  expectServerPixelsEqualRendering(dialog.window());
  const Rect a = dialog.accessoryFrame();
  const uint32_t pixel = serverPixel(xw, int(a.midX()), int(dialog.window().frame().height() - a.midY()));
  EXPECT_GT((pixel >> 8) & 0xFF, 0xC0u) << std::hex << pixel;
  EXPECT_LT((pixel >> 16) & 0xFF, 0x20u) << std::hex << pixel;
  press(vk::Return);
  ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
}

TEST_F(X11Dialogs, EscapeAnswersTheCancelButtonElseTheLast) {
  open();
  struct Case {
    std::vector<std::string> buttons;
    int expected;
  };
  const Case cases[] = {{{"Move", "Cancel", "Later"}, 1}, {{"Install", "Skip", "Remind Me Later"}, 2}, {{"OK"}, 0}};
  for (const auto& c : cases) {
    AlertDialog dialog({"Question", "", c.buttons});
    showDialog(dialog);
    press(vk::Escape);
    ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); })) << c.buttons.front();
    EXPECT_EQ(dialog.choice()->buttonIndex, c.expected) << c.buttons.front();
  }
}

TEST_F(X11Dialogs, AClickAnswersTheButtonClickedAndTheCheckBoxComesWithIt) {
  open();
  AlertDialog dialog(moveOffer());
  const xcb_window_t xw = showDialog(dialog);
  clickAt(xw, dialog.window(), middle(dialog.suppressionFrame()));
  clickAt(xw, dialog.window(), middle(dialog.buttonFrame(1)));
  ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
  EXPECT_EQ(*dialog.choice(), (AlertChoice{1, true}));
}

TEST_F(X11Dialogs, APressReleasedOutsideTheButtonAnswersNothing) {
  open();
  AlertDialog dialog({"Question", "", {"Yes", "No"}});
  const xcb_window_t xw = showDialog(dialog);
  const auto placed = x_.placement(xw);
  ASSERT_TRUE(placed);
  const Rect yes = dialog.buttonFrame(0);
  const int h = int(dialog.window().frame().height());
  x_.warpPointer(placed->x + int(yes.midX()), placed->y + h - int(yes.midY()));
  xcb_test_fake_input(x_.connection(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  x_.sync();
  x_.warpPointer(placed->x + 5, placed->y + 5);  // dragged off the button, then let go
  xcb_test_fake_input(x_.connection(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  serveQueued();
  EXPECT_FALSE(dialog.choice().has_value());
  press(vk::Escape);
  ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
  EXPECT_EQ(dialog.choice()->buttonIndex, 1);
}

TEST_F(X11Dialogs, TheWindowManagersCloseButtonCancels) {
  open();
  AlertDialog dialog({"Update available", "Version 2 is out.", {"Install", "Cancel", "Skip"}});
  const xcb_window_t xw = showDialog(dialog);
  kx_test::closeThroughWindowManager(x_, xw);
  ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
  EXPECT_EQ(dialog.choice()->buttonIndex, 1);
  EXPECT_TRUE(pumpUntil([&] { return !x_.windowExists(xw); }));
}

TEST_F(X11Dialogs, KeysForNoButtonAnswerNothing) {
  open();
  AlertDialog dialog({"Question", "", {"Yes", "No"}});
  showDialog(dialog);
  for (CGKeyCode key : {vk::A, vk::LeftArrow, vk::Tab, vk::Delete, vk::Q}) press(key);
  // Cmd+Return is not Return.
  x_.key(vk::Command, true);
  press(vk::Return);
  x_.key(vk::Command, false);
  serveQueued();
  EXPECT_FALSE(dialog.choice().has_value());
  EXPECT_TRUE(dialog.window().isVisible());
  // Tab moved the keys to the second button: Space presses it.
  press(vk::Space);
  ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
  EXPECT_EQ(dialog.choice()->buttonIndex, 1);
}

TEST_F(X11Dialogs, ADialogWhoseParentGoesAwayStaysAndIsAnswered) {
  open();
  auto parent = makeParent();
  showManaged(*parent);
  AlertDialog dialog({"Question", "", {"Yes", "No"}}, parent.get());
  const xcb_window_t xw = showDialog(dialog);
  parent.reset();  // closed and gone while the dialog is up
  serveQueued();
  EXPECT_EQ(dialog.window().parentWindow(), nullptr);
  EXPECT_TRUE(x_.windowExists(xw));
  if (x_.activeWindow() != xw) {
    ASSERT_TRUE(x_.activateAndWait(xw));
  }
  press(vk::Return);
  ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
  EXPECT_EQ(dialog.choice()->buttonIndex, 0);
}

class X11DialogsTwoScreens : public X11Dialogs {
 protected:
  X11DialogsTwoScreens() {
    screenWidth_ = 2560, screenHeight_ = 800;
    monitors_ = {{0, 0, 1280, 800, true}, {1280, 0, 1280, 800, false}};
  }
};

TEST_F(X11DialogsTwoScreens, ADialogOfNoWindowIsCentredOnTheScreenWithThePointer) {
  open();
  x_.warpPointer(1280 + 300, 200);
  AlertDialog dialog({"Kestrix", "Version 1.0 (100)", {"OK"}});
  const xcb_window_t xw = showDialog(dialog);
  EXPECT_TRUE(kx_test::wordProperty(x_, xw, "WM_TRANSIENT_FOR").empty());
  const auto placed = x_.placement(xw);
  ASSERT_TRUE(placed);
  const int centreX = placed->x + placed->width / 2, centreY = placed->y + placed->height / 2;
  EXPECT_NEAR(centreX, 1280 + 640, 40);
  EXPECT_NEAR(centreY, 400, 60);
  press(vk::Return);
  ASSERT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
}

// Two desktops; a window of ours is up where the user is. As an alert of it opens, the user moves
// the window to the other desktop with a pager, and openbox, busy (paused here), has the move before
// the alert: the alert still opens where the user is, on the screen with the focus, rather than on
// the window's new desktop, where openbox puts a dialog of it left to itself.
TEST_F(X11Dialogs, AnAlertOfAWindowMovedAwayAsItOpensStaysWithTheUser) {
  x_.rootMessage("_NET_NUMBER_OF_DESKTOPS", 2);
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] { return x_.rootCardinals("_NET_NUMBER_OF_DESKTOPS") == std::vector<uint32_t>{2}; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
  open();
  auto parent = makeParent();
  const xcb_window_t parentX = showManaged(*parent);
  ASSERT_TRUE(pumpUntil([&] { return kx_test::desktopOf(x_, parentX) == 0; }));

  x_.pauseWindowManager(true);
  xcb_client_message_event_t move{};
  move.response_type = XCB_CLIENT_MESSAGE;
  move.format = 32;
  move.window = parentX;
  move.type = x_.atom("_NET_WM_DESKTOP");
  move.data.data32[0] = 1;
  move.data.data32[1] = 2;  // from a pager
  xcb_send_event(x_.connection(), 0, x_.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&move));
  x_.sync();
  AlertDialog dialog(moveOffer(), parent.get());
  dialog.show();
  const xcb_window_t xw = session_->xWindowOf(dialog.window());
  backendRoundTrip();  // openbox has the alert's map request, after the move
  x_.pauseWindowManager(false);

  ASSERT_TRUE(pumpUntil([&] {
    return kx_test::desktopOf(x_, parentX) == 1 && x_.wmState(xw) == 1 && kx_test::viewable(x_, xw) &&
           x_.activeWindow() == xw;
  })) << "the alert on desktop "
      << kx_test::desktopOf(x_, xw) << ", active " << x_.activeWindow() << " (the alert " << xw << "); its window on "
      << kx_test::desktopOf(x_, parentX);
  EXPECT_EQ(kx_test::desktopOf(x_, xw), 0u);
  EXPECT_EQ(kx_test::currentDesktop(x_), 0u);
  press(vk::Return);
  EXPECT_TRUE(pumpUntil([&] { return dialog.choice().has_value(); }));
}

TEST_F(X11Dialogs, RunModalServesTheMainLoopWhileItWaits) {
  open();
  auto& executor = Executor::shared();
  AlertDialog dialog({"Question", "", {"Yes", "No"}});
  bool taskRan = false, pressed = false;
  // The connection served by the main loop, as the program does; the key goes once the window
  // manager shows the dialog.
  auto source = executor.addFdSource(session_->fd(), POLLIN, [&](short) {
    session_->processEvents();
    const xcb_window_t xw = session_->xWindowOf(dialog.window());
    if (!pressed && taskRan && xw && x_.wmState(xw) == 1) {
      pressed = true;
      if (x_.activeWindow() != xw) x_.activateAndWait(xw);
      press(vk::Escape);
    }
  });
  executor.mainQueue()->async([&] {
    taskRan = true;
    x_.sync();  // the session's descriptor wakes the loop again
  });
  const AlertChoice choice = dialog.runModal();
  source.remove();
  EXPECT_TRUE(taskRan);
  EXPECT_TRUE(pressed);
  EXPECT_EQ(choice.buttonIndex, 1);
  EXPECT_FALSE(dialog.window().isVisible());
}

}  // namespace
