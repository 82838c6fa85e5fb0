// This process's windows of each kind on a real X server with a window manager: ordinary windows
// and dialogs are managed and closed through the window manager, menus hold the pointer only
// while open, and a frame set while a window is up moves and resizes it there.
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

// The extension's header uses a C++ keyword as a member name.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstring>
#include <optional>
#include <thread>

#include "platform/desktop/controls/button.h"
#include "platform/desktop/controls/control.h"
#include "platform/desktop/menu.h"
#include "platform/desktop/tool_tips.h"
#include "platform/desktop/x11/tests/x11_switcher_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/exec/manual_executor.h"
#include "switcher/app_list_window.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/window_switcher_manager.h"

using namespace platform;

namespace {

// Counts what the window tells its owner, and refuses to close when told to.
struct CountingDelegate : WindowDelegate {
  bool allowClose = true;
  int asked = 0, willClose = 0, moved = 0;
  bool windowShouldClose(platform::Window&) override {
    ++asked;
    return allowClose;
  }
  void windowWillClose(platform::Window&) override { ++willClose; }
  void windowDidMove(platform::Window&) override { ++moved; }
};

class X11Windows : public X11Fixture {
 protected:
  std::unique_ptr<platform::Window> makeWindow(WindowKind kind, const std::string& title,
                                               Rect frame = Rect(300, 200, 320, 180)) {
    auto w = std::make_unique<platform::Window>(frame, 0, NSBackingStoreBuffered, false,
                                                desktop_->screenLayout().mainScreen());
    w->setKind(kind);
    w->setTitle(title);
    return w;
  }
  std::string stringProperty(xcb_window_t w, const char* name) { return kx_test::stringProperty(x_, w, name); }
  std::vector<uint32_t> words(xcb_window_t w, const char* name) { return kx_test::wordProperty(x_, w, name); }
  bool overrideRedirect(xcb_window_t w) {
    auto* a = xcb_get_window_attributes_reply(x_.connection(), xcb_get_window_attributes(x_.connection(), w), nullptr);
    const bool yes = a && a->override_redirect;
    std::free(a);
    return yes;
  }
  bool keyboardFree() { return kx_test::keyboardFree(x_); }
  bool pointerFree() {
    auto* r = xcb_grab_pointer_reply(x_.connection(),
                                     xcb_grab_pointer(x_.connection(), 0, x_.root(), 0, XCB_GRAB_MODE_ASYNC,
                                                      XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                     nullptr);
    const bool ok = r && r->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(r);
    if (ok) xcb_ungrab_pointer(x_.connection(), XCB_CURRENT_TIME);
    x_.sync();
    return ok;
  }
  void closeThroughWindowManager(xcb_window_t w) { kx_test::closeThroughWindowManager(x_, w); }
  // Shows the window and serves the connection until the window manager has it mapped.
  xcb_window_t showManaged(platform::Window& w) {
    w.makeKeyAndOrderFront();
    const xcb_window_t xw = session_->xWindowOf(w);
    EXPECT_NE(xw, 0u);
    EXPECT_TRUE(pumpUntil([&] { return x_.wmState(xw) == 1; })) << "never mapped by the window manager";
    return xw;
  }
};

TEST_F(X11Windows, OrdinaryWindowIsManagedNamedAndNeverTakesTheKeyboard) {
  open();
  auto w = makeWindow(WindowKind::Ordinary, "Préférences");
  w->setIcon(Image::generatedIcon(Color{0, 1, 0, 1}, "", 32));
  const xcb_window_t xw = showManaged(*w);
  EXPECT_FALSE(overrideRedirect(xw));
  EXPECT_EQ(stringProperty(xw, "_NET_WM_NAME"), "Préférences");
  EXPECT_EQ(stringProperty(xw, "WM_CLASS"), std::string("kestrix\0Kestrix\0", 16));
  EXPECT_EQ(words(xw, "_NET_WM_PID"), std::vector<uint32_t>{uint32_t(::getpid())});
  EXPECT_EQ(words(xw, "_NET_WM_WINDOW_TYPE"), std::vector<uint32_t>{x_.atom("_NET_WM_WINDOW_TYPE_NORMAL")});
  const auto protocols = words(xw, "WM_PROTOCOLS");
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), x_.atom("WM_DELETE_WINDOW")), protocols.end());
  const auto icon = words(xw, "_NET_WM_ICON");
  ASSERT_EQ(icon.size(), 2u + 32 * 32);
  EXPECT_EQ(icon[0], 32u);
  const Color middle = w->icon().pixel(16, 16);
  EXPECT_EQ(icon[2 + 16 * 32 + 16] >> 24, 255u);
  EXPECT_NEAR(((icon[2 + 16 * 32 + 16] >> 8) & 0xFF) / 255.0, middle.green, 1.0 / 255);
  // The window manager lists it among its clients, and framed it where the window asked to be.
  EXPECT_TRUE(pumpUntil([&] {
    const auto clients = words(x_.root(), "_NET_CLIENT_LIST");
    return std::count(clients.begin(), clients.end(), xw) == 1;
  }));
  auto placed = x_.placement(xw);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->width, 320);
  EXPECT_EQ(placed->height, 180);
  EXPECT_FALSE(session_->keyboardGrabbed());
  EXPECT_TRUE(keyboardFree());
}

// A window of one size (preferences, what's new, an alert) says so in both the ICCCM and the Motif
// hints, and the window manager then offers neither maximising nor resizing it; a window with
// resize limits is offered both.
TEST_F(X11Windows, AWindowOfOneSizeIsOfferedNeitherMaximiseNorResize) {
  open();
  struct Case {
    WindowKind kind;
    bool resizable;
  };
  for (const Case c :
       {Case{WindowKind::Ordinary, false}, Case{WindowKind::Dialog, false}, Case{WindowKind::Ordinary, true}}) {
    SCOPED_TRACE(std::string(c.kind == WindowKind::Dialog ? "dialog" : "ordinary") +
                 (c.resizable ? ", resizable" : ", one size"));
    auto w = makeWindow(c.kind, "Sized");
    if (c.resizable) w->setResizeLimits(Size{200, 100}, Size{900, 700});
    const xcb_window_t xw = showManaged(*w);
    const auto normal = words(xw, "WM_NORMAL_HINTS");
    ASSERT_GE(normal.size(), 9u);
    ASSERT_TRUE(normal[0] & XCB_ICCCM_SIZE_HINT_P_MIN_SIZE);
    ASSERT_TRUE(normal[0] & XCB_ICCCM_SIZE_HINT_P_MAX_SIZE);
    // flags, x, y, width, height, min width, min height, max width, max height
    EXPECT_EQ(normal[5] == normal[7] && normal[6] == normal[8], !c.resizable);
    if (!c.resizable) {
      EXPECT_EQ(normal[5], 320u);
      EXPECT_EQ(normal[6], 180u);
    }
    const auto motif = words(xw, "_MOTIF_WM_HINTS");
    ASSERT_EQ(motif.size(), 5u);
    EXPECT_TRUE(motif[0] & 1) << "the functions are given";
    const uint32_t resize = 2, maximize = 16, close = 32, move = 4;
    EXPECT_EQ((motif[1] & (resize | maximize)) != 0, c.resizable);
    EXPECT_EQ(motif[1] & (close | move), close | move);
    // What openbox makes of it.
    const xcb_atom_t maxH = x_.atom("_NET_WM_ACTION_MAXIMIZE_HORZ"), maxV = x_.atom("_NET_WM_ACTION_MAXIMIZE_VERT"),
                     resizeAction = x_.atom("_NET_WM_ACTION_RESIZE"), closeAction = x_.atom("_NET_WM_ACTION_CLOSE");
    std::vector<uint32_t> allowed;
    ASSERT_TRUE(pumpUntil([&] {
      allowed = words(xw, "_NET_WM_ALLOWED_ACTIONS");
      auto offers = [&](xcb_atom_t action) { return std::count(allowed.begin(), allowed.end(), action) > 0; };
      return offers(closeAction) && (offers(maxH) || offers(maxV)) == c.resizable;
    })) << "allowed actions: "
        << allowed.size();
    EXPECT_EQ(std::count(allowed.begin(), allowed.end(), resizeAction) == 1, c.resizable);
    w->orderOut();
  }
}

TEST_F(X11Windows, CloseButtonRunsTheWindowsOwnClosePath) {
  open();
  struct Case {
    bool allow;
    bool closed;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.allow ? "the delegate lets it close" : "the delegate keeps it open");
    auto w = makeWindow(WindowKind::Ordinary, "Closable");
    CountingDelegate delegate;
    delegate.allowClose = c.allow;
    w->setDelegate(&delegate);
    const xcb_window_t xw = showManaged(*w);
    closeThroughWindowManager(xw);
    ASSERT_TRUE(pumpUntil([&] { return delegate.asked == 1; }));
    EXPECT_EQ(delegate.willClose, c.closed ? 1 : 0);
    EXPECT_EQ(w->isVisible(), !c.closed);
    if (c.closed) {
      EXPECT_TRUE(pumpUntil([&] { return !x_.windowExists(xw); }));
    }
    w->orderOut();
  }
}

TEST_F(X11Windows, WindowMovedByTheWindowManagerTellsItsDelegate) {
  open();
  auto w = makeWindow(WindowKind::Ordinary, "Movable");
  CountingDelegate delegate;
  w->setDelegate(&delegate);
  const xcb_window_t xw = showManaged(*w);
  // A pager's move request: the window manager moves the frame, the window follows.
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = xw;
  e.type = x_.atom("_NET_MOVERESIZE_WINDOW");
  e.data.data32[0] = XCB_GRAVITY_STATIC | 1 << 8 | 1 << 9 | 2 << 12;
  e.data.data32[1] = 500;
  e.data.data32[2] = 400;
  xcb_send_event(x_.connection(), 0, x_.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&e));
  ASSERT_TRUE(pumpUntil([&] { return delegate.moved > 0 && w->frame().minX() == 500; })) << w->frame().minX();
  // Bottom-left coordinates on a 900-pixel-high screen: the top at 400 is 500 up.
  EXPECT_EQ(w->frame().maxY(), 500);
  auto placed = x_.placement(xw);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->x, 500);
  EXPECT_EQ(placed->y, 400);
  w->orderOut();
}

TEST_F(X11Windows, FrameSetWhileUpMovesAndResizesOnTheServer) {
  open();
  for (const WindowKind kind : {WindowKind::Panel, WindowKind::Ordinary}) {
    SCOPED_TRACE(kind == WindowKind::Panel ? "panel" : "ordinary window");
    auto w = makeWindow(kind, "Resized", Rect(100, 100, 400, 300));
    w->makeKeyAndOrderFront();
    const xcb_window_t xw = session_->xWindowOf(*w);
    ASSERT_NE(xw, 0u);
    if (kind == WindowKind::Ordinary) {
      ASSERT_TRUE(pumpUntil([&] { return x_.wmState(xw) == 1; }));
    }
    w->setFrame(Rect(200, 150, 250, 120), true);
    // Top-left root coordinates: the top edge lies 900 - 270 down.
    EXPECT_TRUE(pumpUntil([&] {
      auto p = x_.placement(xw);
      return p && p->x == 200 && p->y == 630 && p->width == 250 && p->height == 120;
    }));
    if (kind == WindowKind::Panel) {
      expectServerPixelsEqualRendering(*w);
    }
    w->orderOut();
  }
}

TEST_F(X11Windows, DialogIsTransientForItsWindow) {
  open();
  auto parent = makeWindow(WindowKind::Ordinary, "Owner");
  const xcb_window_t owner = showManaged(*parent);
  auto dialog = makeWindow(WindowKind::Dialog, "Question", Rect(0, 0, 300, 120));
  dialog->setParentWindow(parent.get());
  const xcb_window_t xw = showManaged(*dialog);
  EXPECT_EQ(words(xw, "_NET_WM_WINDOW_TYPE"), std::vector<uint32_t>{x_.atom("_NET_WM_WINDOW_TYPE_DIALOG")});
  EXPECT_EQ(words(xw, "WM_TRANSIENT_FOR"), std::vector<uint32_t>{owner});
  EXPECT_TRUE(keyboardFree());
  dialog->orderOut();
  parent->orderOut();
}

TEST_F(X11Windows, MenuHoldsThePointerAndKeyboardOnlyWhileOpen) {
  open();
  auto menu = makeWindow(WindowKind::Menu, "Menu", Rect(50, 500, 200, 150));
  menu->makeKeyAndOrderFront();
  const xcb_window_t xw = session_->xWindowOf(*menu);
  ASSERT_NE(xw, 0u);
  backendRoundTrip();  // the menu's window, its grabs and properties have been done on the server
  EXPECT_TRUE(overrideRedirect(xw));
  EXPECT_EQ(words(xw, "_NET_WM_WINDOW_TYPE"), std::vector<uint32_t>{x_.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU")});
  EXPECT_FALSE(pointerFree());
  EXPECT_FALSE(keyboardFree());
  menu->orderOut();
  // The server takes the letting go in its own time, among the requests of every client.
  EXPECT_TRUE(pumpUntil([&] { return pointerFree() && keyboardFree(); }));
}

// What a person does with the pointer and keys in a window of ours reaches its views.
class RecordingView : public View {
 public:
  using View::View;
  bool acceptsFirstResponder() const override { return true; }
  void mouseDown(const MouseEvent& e) override { events.push_back("down " + where(e)); }
  void mouseUp(const MouseEvent& e) override { events.push_back("up " + where(e)); }
  void scrollWheel(const MouseEvent& e) override { events.push_back("scroll " + std::to_string(int(e.deltaY))); }
  bool keyDown(const CGEvent& e) override {
    events.push_back("key " + std::to_string(e.integerValueField(kCGKeyboardEventKeycode)));
    return true;
  }
  std::vector<std::string> events;

 private:
  static std::string where(const MouseEvent& e) {
    return std::to_string(int(e.locationInWindow.x)) + "," + std::to_string(int(e.locationInWindow.y));
  }
};

TEST_F(X11Windows, ClicksScrollsAndKeysReachTheViewsOfAnOrdinaryWindow) {
  open();
  // The window's top-left corner at root (300, 500); the view 40 × 30 at (20, 10) from its
  // bottom-left corner, so its own (5, 5) is the window's (25, 15): root (325, 500 + 180 - 15).
  auto w = makeWindow(WindowKind::Ordinary, "Input", Rect(300, 220, 320, 180));
  auto view = std::make_shared<RecordingView>(Rect(20, 10, 40, 30));
  w->contentView()->addSubview(view);
  const xcb_window_t xw = showManaged(*w);
  ASSERT_TRUE(x_.activateAndWait(xw));
  kx_test::click(x_, 325, 665);
  ASSERT_TRUE(pumpUntil([&] { return view->events.size() >= 2; }));
  EXPECT_EQ(view->events, (std::vector<std::string>{"down 5,5", "up 5,5"}));
  EXPECT_EQ(w->firstResponder(), view.get());
  xcb_test_fake_input(x_.connection(), XCB_BUTTON_PRESS, 4, XCB_CURRENT_TIME, x_.root(), 0, 0, 0);
  xcb_test_fake_input(x_.connection(), XCB_BUTTON_RELEASE, 4, XCB_CURRENT_TIME, x_.root(), 0, 0, 0);
  x_.tap(vk::B);
  ASSERT_TRUE(pumpUntil([&] { return view->events.size() >= 4; }));
  EXPECT_EQ(view->events[2], "scroll 1");
  EXPECT_EQ(view->events[3], "key " + std::to_string(vk::B));
  w->orderOut();
}

// A tool tip on a real X server: once the pointer rested on the control (the rest stepped on a
// manual clock), the tip is an override-redirect window of the tool-tip type below the pointer
// that takes neither the keyboard nor the pointer; a press hides it.
TEST_F(X11Windows, AToolTipShowsWhereThePointerRestsAndAPressHidesIt) {
  ManualExecutor executor;
  open();
  auto w = makeWindow(WindowKind::Ordinary, "Tips", Rect(300, 220, 320, 180));
  auto button = std::make_shared<Button>(Rect(20, 10, 120, 30), "Check Now");
  button->setToolTip("Looks for a newer version now");
  int pressed = 0;
  button->setAction([&] { ++pressed; });
  w->contentView()->addSubview(button);
  const xcb_window_t xw = showManaged(*w);
  ASSERT_TRUE(x_.activateAndWait(xw));
  auto* t = xcb_translate_coordinates_reply(x_.connection(),
                                            xcb_translate_coordinates(x_.connection(), xw, x_.root(), 0, 0), nullptr);
  ASSERT_NE(t, nullptr);
  // The button's middle, (80, 25) from the window's bottom-left corner.
  const int x = t->dst_x + 80, y = t->dst_y + 180 - 25;
  std::free(t);
  x_.warpPointer(x, y);
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return ToolTips::shared().tipWindow() != nullptr; },
                                         [&] {
                                           step();
                                           executor.advance(ToolTips::shared().restDelay());
                                         }))
      << "the tip never showed";
  platform::Window& tip = *ToolTips::shared().tipWindow();
  const xcb_window_t tw = session_->xWindowOf(tip);
  ASSERT_NE(tw, 0u);
  backendRoundTrip();
  EXPECT_TRUE(overrideRedirect(tw));
  EXPECT_EQ(words(tw, "_NET_WM_WINDOW_TYPE"), std::vector<uint32_t>{x_.atom("_NET_WM_WINDOW_TYPE_TOOLTIP")});
  auto placed = x_.placement(tw);
  ASSERT_TRUE(placed);
  EXPECT_GT(placed->y, y);  // below the pointer
  EXPECT_TRUE(keyboardFree());
  EXPECT_TRUE(pointerFree());
  expectServerPixelsEqualRendering(tip);
  kx_test::click(x_, x, y);
  ASSERT_TRUE(pumpUntil([&] { return pressed == 1; }));
  EXPECT_EQ(ToolTips::shared().tipWindow(), nullptr);
  EXPECT_TRUE(pumpUntil([&] { return !x_.windowExists(tw); }));
  w->orderOut();
}

// The alert sound is the X server's bell: the keyboard extension tells every client that asks
// of each bell rung, whoever rang it.
TEST_F(X11Windows, ABeepRingsTheServersBell) {
  open();
  xcb_connection_t* listener = xcb_connect(x_.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(listener));
  auto* used = xcb_xkb_use_extension_reply(listener, xcb_xkb_use_extension(listener, 1, 0), nullptr);
  ASSERT_TRUE(used && used->supported);
  std::free(used);
  const uint8_t xkbBase = xcb_get_extension_data(listener, &xcb_xkb_id)->first_event;
  xcb_xkb_select_events(listener, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0,
                        XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0, 0, nullptr);
  std::free(xcb_get_input_focus_reply(listener, xcb_get_input_focus(listener), nullptr));
  auto bells = [&] {
    int n = 0;
    while (auto* e = xcb_poll_for_event(listener)) {
      if ((e->response_type & 0x7F) == xkbBase && e->pad0 == XCB_XKB_BELL_NOTIFY) ++n;
      std::free(e);
    }
    return n;
  };
  EXPECT_EQ(bells(), 0);
  NSBeep();
  int heard = 0;
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return (heard += bells()) > 0; },
                                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
  EXPECT_EQ(heard, 1);
  ASSERT_FALSE(desktop_->actionLog().actions().empty());
  EXPECT_EQ(desktop_->actionLog().actions().back().kind, DesktopAction::Kind::Beep);
  xcb_disconnect(listener);
}

// A pop-up (a colour chooser, a pop-up button's list) opened over a window of ours that has the
// focus: Escape reaches the pop-up, and a press on that window closes it without reaching the window.
TEST_F(X11Windows, APopUpOverOurFocusedWindowTakesItsKeysAndAPressOnTheWindowClosesIt) {
  open();
  auto w = makeWindow(WindowKind::Ordinary, "Under", Rect(300, 220, 320, 180));
  auto view = std::make_shared<RecordingView>(Rect(0, 0, 320, 180));
  w->contentView()->addSubview(view);
  const xcb_window_t xw = showManaged(*w);
  ASSERT_TRUE(x_.activateAndWait(xw));
  int closed = 0;
  auto popUp = std::make_unique<platform::ControlPopUpWindow>(Rect(700, 400, 120, 100));
  popUp->setOnClose([&] { ++closed; });
  auto openPopUp = [&] {
    popUp->makeKeyAndOrderFront();
    ASSERT_TRUE(pumpUntil([&] { return !pointerFree() && !keyboardFree(); })) << "the pop-up holds nothing";
  };
  openPopUp();
  x_.tap(vk::Escape);
  ASSERT_TRUE(pumpUntil([&] { return closed == 1; })) << "Escape did not reach the pop-up";
  EXPECT_TRUE(view->events.empty());

  ASSERT_TRUE(pumpUntil([&] { return pointerFree() && keyboardFree(); }));
  openPopUp();
  kx_test::click(x_, 400, 550);  // inside the window under it
  ASSERT_TRUE(pumpUntil([&] { return closed == 2; })) << "a press on the window under it left the pop-up open";
  EXPECT_FALSE(popUp->isVisible());
  for (const auto& e : view->events) EXPECT_EQ(e.rfind("down", 0), std::string::npos) << e;
  w->orderOut();
}

// The switchers' panels: placed and sized as they are laid out, from their first showing on.
class X11PanelFrames : public X11SwitcherFixture {
 protected:
  X11PanelFrames() { screenWidth_ = 1280, screenHeight_ = 800; }
};

TEST_F(X11PanelFrames, WindowSwitcherWithThirtyWindowsLiesInsideTheScreenOnItsFirstShowing) {
  auto* many = client("Many", {"--windows", "30"});
  ASSERT_TRUE(many);
  open();
  ASSERT_NO_FATAL_FAILURE(holdAltTab());
  auto& window = WindowSwitcherManager::sharedInstance().windowSwitcherController().window();
  ASSERT_TRUE(pump([&] { return window.isVisible() && session_->xWindowOf(window) != 0; }));
  // The server may read this connection's query before the backend's requests already sent; a
  // round trip on the backend's own connection means they have all been done.
  backendRoundTrip();
  auto placed = x_.placement(session_->xWindowOf(window));
  ASSERT_TRUE(placed);
  const Rect usable = desktop_->screenLayout().screens()[0].visibleFrame;
  EXPECT_GE(placed->x, 0);
  EXPECT_GE(placed->y, 0);
  EXPECT_LE(placed->x + placed->width, int(usable.width()));
  EXPECT_LE(placed->y + placed->height, int(usable.height()));
  // Centred across.
  EXPECT_NEAR(placed->x + placed->width / 2, 640, 1);
  x_.key(vk::Option, false);
  EXPECT_TRUE(pump([&] { return !window.isVisible(); }));
}

TEST_F(X11PanelFrames, SwitcherPanelShrinksWhenQClosesAnApplication) {
  auto* a = client("Alpha");
  auto* b = client("Beta");
  auto* c = client("Gamma");
  ASSERT_TRUE(a && b && c);
  for (auto* k : {a, b, c}) ASSERT_TRUE(x_.activateAndWait(k->windows[0]));
  open();
  startSwitcher();
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr && session_->xWindowOf(*panel()) != 0; }));
  platform::Window* shown = panel();
  const xcb_window_t xw = session_->xWindowOf(*shown);
  backendRoundTrip();  // the window's creation and placing have been done on the server
  const auto before = x_.placement(xw);
  ASSERT_TRUE(before);
  x_.tap(vk::Q);
  // Beta (selected) is asked to close, and does.
  ASSERT_TRUE(pumpUntil([&] { return x_.readLine(*b, std::chrono::milliseconds(1)).has_value(); }));
  ASSERT_TRUE(x_.waitExit(*b, std::chrono::seconds(5)));
  // The list loses Beta: the panel on the server is narrower and still equals its rendering.
  ASSERT_TRUE(pumpUntil([&] {
    auto now = x_.placement(session_->xWindowOf(*shown));
    return now && now->width < before->width;
  }));
  backendRoundTrip();  // its new picture too
  expectServerPixelsEqualRendering(*shown);
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return panel() == nullptr; }));
}

// Under openbox and fluxbox.
class X11WindowsUnderWindowManagers : public X11Windows, public ::testing::WithParamInterface<std::string> {
 protected:
  X11WindowsUnderWindowManagers() { windowManager_ = GetParam(); }
  // The window's pixel at this point as the server shows it (0xRRGGBB); none when it gave none.
  std::optional<uint32_t> serverPixel(xcb_window_t w, int x, int y) {
    backendRoundTrip();  // what the backend drew so far is on the server
    auto* image = xcb_get_image_reply(
        x_.connection(),
        xcb_get_image(x_.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
    std::optional<uint32_t> pixel;
    if (image && xcb_get_image_data_length(image) >= 4)
      pixel = *reinterpret_cast<const uint32_t*>(xcb_get_image_data(image)) & 0xFFFFFF;
    std::free(image);
    return pixel;
  }
};

// A picture of a window (a screenshot, a pane's PNG) is drawn from its views as they stand and
// leaves them as they were: a change made before it still reaches the X server at the next draw.
TEST_P(X11WindowsUnderWindowManagers, APictureOfAWindowLeavesItsChangeForTheServer) {
  open();
  auto w = makeWindow(WindowKind::Ordinary, "Picture");
  auto field = std::make_shared<View>(Rect(0, 0, 320, 180));
  field->setWantsLayer(true);
  field->layer().backgroundColor = Color{1, 0, 0, 1};
  w->setContentView(field);
  const xcb_window_t xw = showManaged(*w);
  ASSERT_TRUE(pumpUntil([&] {
    session_->showPanels();
    return serverPixel(xw, 160, 90) == 0xFF0000u;
  })) << "the window never showed red";

  field->layer().backgroundColor = Color{0, 0, 1, 1};
  field->setNeedsDisplay(true);
  const Image picture = w->render();
  ASSERT_TRUE(picture.isValid());
  EXPECT_NEAR(picture.pixel(160, 90).blue, 1.0, 0.01) << "the picture is not of the window as it stands";
  session_->showPanels();
  EXPECT_EQ(serverPixel(xw, 160, 90), 0x0000FFu) << "the change never reached the server";
  w->orderOut();
}

// A window that opened unasked takes no input until its map is heard here (so that a window
// manager that focuses every new window leaves the keys where the user types). Asked for before
// that moment (a click in the tray's menu as it comes up), it still comes to the front with the
// keys: a window manager refuses the focus to a window that takes no input, and would not try again.
TEST_P(X11WindowsUnderWindowManagers, AnUnaskedWindowAskedForBeforeItsMapIsHeardTakesTheKeys) {
  open();
  auto* term = client("Terminal");
  ASSERT_NE(term, nullptr);
  ASSERT_TRUE(x_.activateAndWait(term->windows[0]));
  auto w = makeWindow(WindowKind::Ordinary, "What's New");
  w->setComesUnasked(true);
  w->makeKeyAndOrderFront();
  const xcb_window_t xw = session_->xWindowOf(*w);
  ASSERT_NE(xw, 0u);
  // Up on the screen, while no event has been served here yet.
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return x_.wmState(xw) == 1 && kx_test::viewable(x_, xw); },
                                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
  ASSERT_FALSE(x_.takesInput(xw));
  EXPECT_EQ(x_.activeWindow(), term->windows[0]);
  w->makeKeyAndOrderFront();
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == xw; })) << "active " << x_.activeWindow();
  w->orderOut();
}

INSTANTIATE_TEST_SUITE_P(UnderWindowManagers, X11WindowsUnderWindowManagers, ::testing::Values("openbox", "fluxbox"));

}  // namespace
