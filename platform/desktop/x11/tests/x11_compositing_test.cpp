// The panel with and without a compositing manager: 32-bit ARGB while someone owns the screen's
// compositing-manager selection, the root's own opaque visual otherwise, and its pixels on the
// server equal to the offscreen rendering either way.
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

#include "platform/desktop/x11/tests/x11_fixture.h"

using namespace platform;

namespace {

class X11Compositing : public X11Fixture {
 protected:
  void SetUp() override {
    X11Fixture::SetUp();
    if (HasFatalFailure()) return;
    auto* a = client("Alpha");
    auto* b = client("Beta");
    ASSERT_TRUE(a && b);
    open();
    startSwitcher();
  }

  // The depth of a visual of the X screen; 0 when it has none of that id.
  uint8_t depthOfVisual(xcb_visualid_t visual) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x_.connection())).data;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == visual) return d.data->depth;
    return 0;
  }

  // Shows the panel, checks its X window and its pixels, and ends the switch.
  void showAndCheck(uint8_t expectedDepth) {
    x_.key(vk::Command, true);
    x_.tap(vk::Tab);
    ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
    serveQueued();
    platform::Window* shown = panel();
    ASSERT_NE(shown, nullptr);
    const xcb_window_t xwin = session_->xWindowOf(*shown);
    const auto placed = x_.placement(xwin);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->depth, expectedDepth);
    EXPECT_EQ(depthOfVisual(placed->visual), expectedDepth);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x_.connection())).data;
    if (expectedDepth == screen->root_depth) {
      EXPECT_EQ(placed->visual, screen->root_visual);
    }

    // The server's pixels of the window: premultiplied ARGB at depth 32, opaque RGB at depth 24.
    const bool translucent = expectServerPixelsEqualRendering(*shown);
    // With a compositing manager the panel's rounded corners let the screen through.
    if (expectedDepth == 32) {
      EXPECT_TRUE(translucent);
    }
    x_.key(vk::Command, false);
    EXPECT_TRUE(pumpUntil([&] { return panel() == nullptr; }));
    EXPECT_FALSE(session_->keyboardGrabbed());
  }
};

TEST_F(X11Compositing, ArgbWhileTheSelectionIsOwnedOpaqueOnceItIsNot) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x_.connection())).data;
  ASSERT_TRUE(x_.ownSelection("_NET_WM_CM_S0", true));
  ASSERT_NO_FATAL_FAILURE(showAndCheck(32));
  // The compositing manager went away: the next panel is opaque, in the root's visual.
  ASSERT_TRUE(x_.ownSelection("_NET_WM_CM_S0", false));
  ASSERT_NO_FATAL_FAILURE(showAndCheck(screen->root_depth));
  // And back.
  ASSERT_TRUE(x_.ownSelection("_NET_WM_CM_S0", true));
  ASSERT_NO_FATAL_FAILURE(showAndCheck(32));
}

TEST_F(X11Compositing, AnotherScreensCompositingManagerDoesNotCount) {
  // Only screen 0's selection says this screen is composited.
  ASSERT_TRUE(x_.ownSelection("_NET_WM_CM_S1", true));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x_.connection())).data;
  ASSERT_NO_FATAL_FAILURE(showAndCheck(screen->root_depth));
}

// A compositing manager sets up each new window it sees (its properties, a damage record, a picture
// of it) before it can show it: the panel's X window stays, unmapped, from one switch to the next.
TEST_F(X11Compositing, ThePanelsWindowWaitsUnmappedForTheNextSwitch) {
  ASSERT_TRUE(x_.ownSelection("_NET_WM_CM_S0", true));
  auto mapState = [&](xcb_window_t w) -> std::optional<uint8_t> {
    auto* r = xcb_get_window_attributes_reply(x_.connection(), xcb_get_window_attributes(x_.connection(), w), nullptr);
    if (!r) return std::nullopt;
    const uint8_t state = r->map_state;
    std::free(r);
    return state;
  };
  auto endSwitch = [&] {
    x_.key(vk::Command, false);
    ASSERT_TRUE(pumpUntil([&] { return panel() == nullptr; }));
    backendRoundTrip();
  };

  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
  const xcb_window_t first = session_->xWindowOf(*panel());
  const double firstWidth = panel()->frame().width();
  ASSERT_NO_FATAL_FAILURE(endSwitch());
  EXPECT_EQ(mapState(first), XCB_MAP_STATE_UNMAPPED);

  // One application more makes the next panel wider, and two taps select another one: the same
  // window shows it at its new size, with the new picture.
  ASSERT_TRUE(client("Gamma"));
  ASSERT_TRUE(pumpUntil([&] { return desktop_->workspace().runningApplications().size() == 3; }));
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
  serveQueued();
  ASSERT_EQ(session_->xWindowOf(*panel()), first);
  EXPECT_GT(panel()->frame().width(), firstWidth);
  const auto placed = x_.placement(first);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->width, int(panel()->frame().width() + 0.5));
  EXPECT_EQ(mapState(first), XCB_MAP_STATE_VIEWABLE);
  expectServerPixelsEqualRendering(*panel());
  ASSERT_NO_FATAL_FAILURE(endSwitch());

  // Without the compositing manager the panel is of another depth: another window, and the one
  // kept before is gone once the new one is put aside in its place.
  ASSERT_TRUE(x_.ownSelection("_NET_WM_CM_S0", false));
  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
  EXPECT_NE(session_->xWindowOf(*panel()), first);
  ASSERT_NO_FATAL_FAILURE(endSwitch());
  EXPECT_EQ(mapState(first), std::nullopt);
}

}  // namespace
