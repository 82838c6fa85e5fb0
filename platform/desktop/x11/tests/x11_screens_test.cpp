// Screens on a real X server with two RandR monitors: each monitor's frame and usable frame in the
// desktop's coordinates, the switcher's panel on the screen it chose, and monitors that change
// while the backend runs.
#include <xcb/xcb.h>

#include <cstdlib>
#include <thread>

#include "platform/desktop/accessibility.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "switcher/extensions/screen_extension.h"

using namespace platform;
using Monitor = kx_test::XSession::Monitor;

namespace {

// A root rectangle as the screen shows it.
struct RootRect {
  int x, y, width, height;
  bool contains(const kx_test::XSession::Placement& p) const {
    return p.x >= x && p.y >= y && p.x + p.width <= x + width && p.y + p.height <= y + height;
  }
};

class X11Screens : public X11Fixture {
 protected:
  X11Screens() {
    screenWidth_ = 2464, screenHeight_ = 900;
    // Left: 1440 × 900, primary; right: 1024 × 768, tops aligned.
    monitors_ = {{0, 0, 1440, 900, true}, {1440, 0, 1024, 768, false}};
  }

  std::optional<Screen> screenWithFrame(const Rect& frame) {
    for (const auto& s : desktop_->screenLayout().screens())
      if (s.frame == frame) return s;
    return std::nullopt;
  }

  // _NET_WORKAREA of the first desktop as the window manager published it.
  std::optional<RootRect> workArea() {
    const auto v = x_.rootCardinals("_NET_WORKAREA");
    if (v.size() < 4) return std::nullopt;
    return RootRect{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
  }

  // Super+Tab with the pointer at (x, y): the panel's X window's place on the root, next to the
  // panel's own frame; the switch is ended before returning.
  struct Shown {
    kx_test::XSession::Placement placement;
    Rect frame;
  };
  std::optional<Shown> showPanelWithPointerAt(int x, int y) {
    x_.warpPointer(x, y);
    x_.key(vk::Command, true);
    x_.tap(vk::Tab);
    if (!pumpUntil([&] { return panel() != nullptr; })) {
      ADD_FAILURE() << "no panel";
      return std::nullopt;
    }
    serveQueued();
    backendRoundTrip();
    platform::Window* shown = panel();
    if (!shown) return std::nullopt;
    auto placement = x_.placement(session_->xWindowOf(*shown));
    if (!placement) ADD_FAILURE() << "panel window " << session_->xWindowOf(*shown) << " not on the server";
    const Rect frame = shown->frame();
    x_.key(vk::Command, false);
    EXPECT_TRUE(pumpUntil([&] { return panel() == nullptr; }));
    if (!placement) return std::nullopt;
    return Shown{*placement, frame};
  }

  // Four clients, two with their window on each monitor (the switcher lists the applications with
  // windows on the screen it shows on), and the switcher. The windows are moved through the
  // desktop, in its top-left coordinates (root coordinates less `originTop`).
  void startClientsOnBothMonitorsAndTheSwitcher(int originTop) {
    const std::pair<const char*, std::pair<int, int>> placed[] = {
        {"Alpha", {100, 300}}, {"Beta", {500, 300}}, {"Gamma", {1600, 100}}, {"Delta", {2000, 400}}};
    std::vector<std::pair<xcb_window_t, std::pair<int, int>>> windows;
    for (const auto& [name, at] : placed) {
      auto* c = client(name);
      ASSERT_TRUE(c);
      windows.push_back({c->windows[0], at});
    }
    open();
    for (const auto& [w, at] : windows) {
      ASSERT_TRUE(desktop_->windowServer().setWindowBounds(w, Rect(at.first, at.second - originTop, 320, 200)));
      // Both the server and the backend's own record of the window (from its ConfigureNotify).
      const Rect wanted(at.first, at.second - originTop, 320, 200);
      ASSERT_TRUE(pumpUntil([&, w = w, at = at] {
        const auto p = x_.placement(w);
        if (!p || p->x != at.first || p->y != at.second) return false;
        for (const auto& listed : desktop_->windowServer().windowList(kCGWindowListOptionAll))
          if (listed.number == w) return listed.bounds.origin == wanted.origin;
        return false;
      })) << "window "
          << w << " never reached " << at.first << "," << at.second;
    }
    startSwitcher();
  }
};

TEST_F(X11Screens, EachMonitorIsAScreenWithTheWorkAreaClippedToIt) {
  // A dock reserves 25 pixels along the top of the whole X screen and 40 along its bottom.
  auto* dock = client("Dock", {"--strut", "0,0,25,40"});
  ASSERT_TRUE(dock);
  // The window manager's work area spans the X screen: below the right monitor's bottom edge.
  std::optional<RootRect> area;
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return (area = workArea()) && area->y == 25 && area->height == 835; },
                                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
      << (area ? std::to_string(area->y) + " " + std::to_string(area->height) : "no _NET_WORKAREA");
  EXPECT_EQ(area->x, 0);
  EXPECT_EQ(area->width, 2464);
  open();

  // Bottom-left coordinates, y up from the bottom of the screen at the origin (the left one).
  ASSERT_EQ(desktop_->screenLayout().screens().size(), 2u);
  const auto left = screenWithFrame(Rect(0, 0, 1440, 900));
  const auto right = screenWithFrame(Rect(1440, 132, 1024, 768));
  ASSERT_TRUE(left && right);
  // The left monitor loses the dock's 25 pixels at its top and 40 at its bottom.
  EXPECT_EQ(left->visibleFrame, Rect(0, 40, 1440, 835));
  // The right one ends 92 pixels above the reserved bottom strip: only its top is reserved.
  EXPECT_EQ(right->visibleFrame, Rect(1440, 132, 1024, 743));
  EXPECT_EQ(desktop_->screenLayout().mainScreen(), left);
  EXPECT_EQ(ScreenPH::originScreen(), left);
  EXPECT_NE(left->displayID, right->displayID);

  // The monitors change while the backend runs: it follows.
  ASSERT_EQ(x_.setMonitors({{0, 0, 1440, 900, false}, {1440, 100, 1024, 800, true}}), "");
  // The monitors change in steps (one removed, one added), which the window manager takes up in
  // its own time and announces its work area after: the layout is compared once the backend has
  // read the area that goes with the new monitors.
  const Rect movedFrame(1440, 0, 1024, 800), movedVisible(1440, 40, 1024, 760);
  EXPECT_TRUE(pumpUntil([&] {
    const auto moved = screenWithFrame(movedFrame);
    return moved && moved->visibleFrame == movedVisible;
  }));
  ASSERT_EQ(desktop_->screenLayout().screens().size(), 2u);
  const auto moved = screenWithFrame(movedFrame);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->visibleFrame, movedVisible);
  EXPECT_EQ(desktop_->screenLayout().mainScreen(), moved);
}

TEST_F(X11Screens, ThePanelShowsOnTheScreenTheSwitcherChose) {
  ASSERT_NO_FATAL_FAILURE(startClientsOnBothMonitorsAndTheSwitcher(0));
  const RootRect leftRoot{0, 0, 1440, 900}, rightRoot{1440, 0, 1024, 768};
  struct Case {
    const char* what;
    int64_t showOnScreen;  // 0 the main screen, 1 the first screen, 2 the screen under the pointer
    bool rightIsPrimary;
    int pointerX, pointerY;
    RootRect expected;
  };
  const Case cases[] = {
      {"main screen, the left one", 0, false, 2000, 300, leftRoot},
      {"main screen, the right one", 0, true, 100, 100, rightRoot},
      {"under the pointer, on the right", 2, false, 2000, 300, rightRoot},
      {"under the pointer, on the left", 2, true, 700, 800, leftRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(x_.setMonitors({{0, 0, 1440, 900, !c.rightIsPrimary}, {1440, 0, 1024, 768, c.rightIsPrimary}}), "");
    ASSERT_TRUE(pumpUntil([&] {
      auto main = desktop_->screenLayout().mainScreen();
      return main && main->frame.minX() == (c.rightIsPrimary ? 1440 : 0);
    }));
    store_->setObject(c.showOnScreen, "ShowOnScreen");
    const auto shown = showPanelWithPointerAt(c.pointerX, c.pointerY);
    ASSERT_TRUE(shown);
    const auto& p = shown->placement;
    EXPECT_TRUE(c.expected.contains(p)) << p.x << "," << p.y << " " << p.width << "×" << p.height;
    // The X window is where the panel's bottom-left frame says, converted at the edge.
    EXPECT_EQ(p.x, int(shown->frame.minX()));
    EXPECT_EQ(p.y, int(900 - shown->frame.maxY()));
    EXPECT_EQ(p.width, int(shown->frame.width() + 0.5));
  }
}

class X11StaggeredScreens : public X11Screens {
 protected:
  X11StaggeredScreens() {
    // Bottoms aligned: the left monitor is lower, so no monitor has the X screen's top-left corner.
    monitors_ = {{0, 132, 1440, 768, false}, {1440, 0, 1024, 900, true}};
  }
};

TEST_F(X11StaggeredScreens, OneScreenIsAtTheOriginAndEveryCoordinateAgrees) {
  ASSERT_NO_FATAL_FAILURE(startClientsOnBothMonitorsAndTheSwitcher(132));
  ASSERT_EQ(desktop_->screenLayout().screens().size(), 2u);
  const auto left = screenWithFrame(Rect(0, 0, 1440, 768));
  const auto right = screenWithFrame(Rect(1440, 0, 1024, 900));
  ASSERT_TRUE(left && right);
  EXPECT_EQ(ScreenPH::originScreen(), left);
  EXPECT_EQ(desktop_->screenLayout().mainScreen(), right);

  // A client window's bounds are top-left coordinates from the origin screen's top-left corner,
  // and its accessibility position says the same.
  const auto windows = desktop_->windowServer().windowList(kCGWindowListOptionAll);
  ASSERT_GE(windows.size(), 2u);
  for (const auto& w : windows) {
    const auto onRoot = x_.placement(w.number);
    ASSERT_TRUE(onRoot);
    EXPECT_EQ(w.bounds, Rect(onRoot->x, onRoot->y - 132, onRoot->width, onRoot->height)) << w.name;
    AXValue elements;
    ASSERT_EQ(AXUIElementCopyAttributeValue(AXUIElementCreateApplication(w.ownerPid), "AXWindows", elements),
              kAXErrorSuccess);
    for (const auto& e : elements.array) {
      if (e.element.id() != w.number) continue;
      AXValue position;
      ASSERT_EQ(AXUIElementCopyAttributeValue(e.element, "AXPosition", position), kAXErrorSuccess);
      EXPECT_EQ(position.point, (Point{double(onRoot->x), double(onRoot->y - 132)})) << w.name;
    }
  }

  // The panel on the main (right) screen sits where its frame says, inside that monitor.
  store_->setObject(int64_t(0), "ShowOnScreen");
  const auto shown = showPanelWithPointerAt(2000, 500);
  ASSERT_TRUE(shown);
  const auto& p = shown->placement;
  EXPECT_TRUE((RootRect{1440, 0, 1024, 900}.contains(p))) << p.x << "," << p.y;
  EXPECT_EQ(p.y, int(900 - shown->frame.maxY()));
  // The screen under the pointer is found in the same coordinates.
  store_->setObject(int64_t(2), "ShowOnScreen");
  const auto onLeft = showPanelWithPointerAt(700, 500);
  ASSERT_TRUE(onLeft);
  EXPECT_TRUE((RootRect{0, 132, 1440, 768}.contains(onLeft->placement)))
      << onLeft->placement.x << "," << onLeft->placement.y;
}

// No monitor touches the root's left edge: the panel and the screen picture are still placed in
// root pixels where the desktop's coordinates say.
class X11ShiftedScreens : public X11Screens {
 protected:
  X11ShiftedScreens() { monitors_ = {{200, 0, 1240, 900, true}, {1440, 0, 1024, 768, false}}; }
};

TEST_F(X11ShiftedScreens, ThePanelIsWhereItsFrameSaysInRootPixels) {
  for (const char* name : {"Alpha", "Beta"}) ASSERT_TRUE(client(name));
  open();
  ASSERT_TRUE(screenWithFrame(Rect(0, 0, 1240, 900)));
  startSwitcher();
  store_->setObject(int64_t(0), "ShowOnScreen");
  x_.warpPointer(700, 400);
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
  serveQueued();
  platform::Window* shown = panel();
  ASSERT_TRUE(shown);
  const auto p = x_.placement(session_->xWindowOf(*shown));
  ASSERT_TRUE(p);
  EXPECT_TRUE((RootRect{200, 0, 1240, 900}.contains(*p))) << p->x << "," << p->y;
  EXPECT_EQ(p->x, int(shown->frame().minX()) + 200);
  EXPECT_EQ(p->y, int(900 - shown->frame().maxY()));
  expectServerPixelsEqualRendering(*shown);
  // The whole-screen picture is the root's, from its left edge.
  const auto picture = session_->screenshot();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixelWidth(), 2464);
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return panel() == nullptr; }));
}

// Each desktop has its own work area: the usable frame is the current desktop's.
class X11Workarea : public X11Fixture {
 protected:
  // Asks the window manager for another desktop and waits until it is there.
  bool goToDesktop(uint32_t n) {
    x_.rootMessage("_NET_CURRENT_DESKTOP", n);
    const std::vector<uint32_t> wanted{n};
    return kx_test::XSession::waitFor([&] { return x_.rootCardinals("_NET_CURRENT_DESKTOP") == wanted; },
                                      [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  }
};

TEST_F(X11Workarea, TheUsableFrameIsTheCurrentDesktopsOwn) {
  x_.rootMessage("_NET_NUMBER_OF_DESKTOPS", 2);
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] { return x_.rootCardinals("_NET_NUMBER_OF_DESKTOPS") == std::vector<uint32_t>{2}; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
  // A panel on the second desktop only reserves 50 pixels at the bottom there (it is started
  // there, as the window manager maps it only on its own desktop).
  ASSERT_TRUE(goToDesktop(1));
  auto* bar = client("Bar", {"--strut", "0,0,0,50", "--desktop", "1"});
  ASSERT_TRUE(bar);
  ASSERT_TRUE(goToDesktop(0));
  const std::vector<uint32_t> areas{0, 0, 1440, 900, 0, 0, 1440, 850};
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return x_.rootCardinals("_NET_WORKAREA") == areas; },
                                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }))
      << "the window manager's work areas differ from what this test expects";
  open();
  ASSERT_EQ(desktop_->screenLayout().screens().size(), 1u);
  EXPECT_EQ(desktop_->screenLayout().screens()[0].visibleFrame, Rect(0, 0, 1440, 900));
  x_.rootMessage("_NET_CURRENT_DESKTOP", 1);
  EXPECT_TRUE(pumpUntil([&] { return desktop_->screenLayout().screens()[0].visibleFrame == Rect(0, 50, 1440, 850); }))
      << toString(desktop_->screenLayout().screens()[0].visibleFrame);
  x_.rootMessage("_NET_CURRENT_DESKTOP", 0);
  EXPECT_TRUE(pumpUntil([&] { return desktop_->screenLayout().screens()[0].visibleFrame == Rect(0, 0, 1440, 900); }))
      << toString(desktop_->screenLayout().screens()[0].visibleFrame);
}

}  // namespace
