#pragma once
// A fixture for the X11 backend's tests: a private X session (Xvfb + openbox), a settings store of
// its own, and the backend opened on that session and made the current desktop.

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/desktop/desktop.h"
#include "platform/desktop/window.h"
#include "platform/desktop/x11/tests/support/x_session.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/settings/settings.h"
#include "platform/testing/outside_tool.h"
#include "platform/testing/temp_folder.h"
#include "switcher/switcher.h"
#include "platform/settings/user_defaults.h"

class X11Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_OUTSIDE_TOOL("Xvfb");
    KX_REQUIRE_OUTSIDE_TOOL(windowManager_.c_str());
    x_.useWindowManager(windowManager_, windowManagerKeys_);
    x_.fluxboxFocusesNewWindows(fluxboxFocusesNew_);
    ASSERT_TRUE(temp_.created());
    store_ = std::make_unique<platform::Settings>(temp_.path() / "settings");
    scope_ = std::make_unique<ScopedUserDefaults>(*store_);
    store_->setObject(int64_t(1), "IconSize");
    store_->setObject(20.0, "IconSpacing");
    store_->setObject(int64_t(1), "ShowOnScreen");
    const std::string error = x_.start(screenWidth_, screenHeight_, monitors_);
    ASSERT_EQ(error, "");
  }
  void TearDown() override {
    switcher_.reset();
    Switcher::resetSharedInstance();
    platform::Desktop::setCurrent(nullptr);
    session_ = nullptr;
    desktop_.reset();
    scope_.reset();
    store_.reset();
  }

  // Opens the backend on the session and makes it the current desktop.
  void open() {
    auto opened = platform::x11::X11Session::open(x_.display());
    ASSERT_TRUE(opened.ok()) << opened.errorMessage();
    desktop_ = *opened;
    session_ = platform::x11::X11Session::of(*desktop_);
    ASSERT_NE(session_, nullptr);
    platform::Desktop::setCurrent(desktop_);
  }

  // The switcher on Command (Super) + Tab, its trigger grabbed.
  void startSwitcher() {
    switcher_ = std::make_unique<Switcher>(Switcher::facetsOf(*desktop_), false);
    auto grabbed = session_->grabTrigger(platform::vk::Tab, platform::kCGEventFlagMaskCommand);
    ASSERT_TRUE(grabbed.ok()) << grabbed.errorMessage();
  }

  // Serves the connection until done() holds (true) or the wait is given up (false, after kx_test::kWaitBound).
  bool pumpUntil(const std::function<bool()>& done) {
    x_.sync();
    return kx_test::XSession::waitFor(done, [&] { step(); });
  }
  void step() {
    pollfd p{session_->fd(), POLLIN, 0};
    ::poll(&p, 1, 10);
    session_->processEvents();
  }
  // Serves everything the server has sent so far. A round trip on the test's connection has the
  // server carry out the input and requests the test sent; one on the backend's connection queues
  // every event they caused ahead of its reply, and those are handled. Twice, since handling one
  // may send requests with events of their own (a grab, a map, a redraw). For "nothing happens"
  // checks: whatever the test's own input was to cause in the backend has happened by then. (A
  // window manager's answer to a request is not covered: wait for its own event.)
  void serveQueued() {
    x_.sync();
    for (int round = 0; round < 2; ++round) {
      backendRoundTrip();
      session_->processEvents();
    }
  }

  // A round trip on the backend's own connection: every request it sent so far has been carried
  // out by the server, so a query on another connection sees its effect.
  void backendRoundTrip() {
    xcb_connection_t* c = session_->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  kx_test::XSession::Client* client(const std::string& cls, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--class", cls, "--title", cls + " window"};
    args.insert(args.end(), more.begin(), more.end());
    auto* c = x_.startClient(args);
    EXPECT_NE(c, nullptr) << "test client " << cls << " did not start";
    return c;
  }

  // Compares the shown window's pixels on the server with its offscreen rendering at points spread
  // over it: colour premultiplied, and alpha too when the X window has it (depth 32). True when
  // some compared point is translucent.
  bool expectServerPixelsEqualRendering(platform::Window& shown) {
    const xcb_window_t xwin = session_->xWindowOf(shown);
    EXPECT_NE(xwin, 0u);
    const platform::Image offscreen = shown.render();
    const int w = offscreen.pixelWidth(), h = offscreen.pixelHeight();
    auto* image = xcb_get_image_reply(
        x_.connection(),
        xcb_get_image(x_.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, xwin, 0, 0, uint16_t(w), uint16_t(h), ~0u), nullptr);
    if (!image || xcb_get_image_data_length(image) < w * h * 4) {
      ADD_FAILURE() << "the server gave no " << w << "×" << h << " picture of window " << xwin;
      std::free(image);
      return false;
    }
    const auto* px = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
    const int rowWords = xcb_get_image_data_length(image) / (4 * h);
    const std::pair<int, int> points[] = {{w / 2, h / 2}, {2, 2},          {w - 3, h - 3}, {w / 4, h / 3}, {1, 1},
                                          {w / 3, h / 2}, {w - 20, h / 2}, {w / 2, 10},    {0, h / 2}};
    bool translucent = false;
    for (auto [x, y] : points) {
      const uint32_t server = px[y * rowWords + x];
      const platform::Color c = offscreen.pixel(x, y);
      EXPECT_NEAR(((server >> 16) & 0xFF) / 255.0, c.red * c.alpha, 2.5 / 255) << x << "," << y;
      EXPECT_NEAR(((server >> 8) & 0xFF) / 255.0, c.green * c.alpha, 2.5 / 255) << x << "," << y;
      EXPECT_NEAR((server & 0xFF) / 255.0, c.blue * c.alpha, 2.5 / 255) << x << "," << y;
      if (image->depth == 32) {
        EXPECT_NEAR((server >> 24) / 255.0, c.alpha, 2.5 / 255) << x << "," << y;
      }
      translucent = translucent || c.alpha < 0.99;
    }
    std::free(image);
    return translucent;
  }

  platform::RunningApplicationRef app(pid_t pid) {
    return desktop_->workspace().runningApplicationWithProcessIdentifier(pid);
  }
  platform::Window* panel() {
    auto windows = desktop_->ownWindows().visibleWindows();
    return windows.empty() ? nullptr : windows.front();
  }

  // The X screen a test starts with; a test class may change these in its constructor.
  int screenWidth_ = 1440, screenHeight_ = 900;
  std::vector<kx_test::XSession::Monitor> monitors_;  // none: the server's own single monitor
  // The window manager ("openbox" or "fluxbox") and its key bindings (fluxbox's key lines,
  // openbox's <keybind> elements; none by default).
  std::string windowManager_ = "openbox", windowManagerKeys_;
  // fluxbox focuses every new window as it maps it (its default; off here unless a test asks).
  bool fluxboxFocusesNew_ = false;

  kx_test::XSession x_;  // first in, last out: it outlives everything that talks to it
  kx_test::TempFolder temp_{"kx-x11-test"};
  std::unique_ptr<platform::Settings> store_;
  std::unique_ptr<ScopedUserDefaults> scope_;
  std::shared_ptr<platform::Desktop> desktop_;
  platform::x11::X11Session* session_ = nullptr;
  std::unique_ptr<Switcher> switcher_;
};
