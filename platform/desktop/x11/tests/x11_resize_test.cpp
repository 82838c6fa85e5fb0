// A window of this process the user resizes through the window manager: the new size reaches
// the window's frame, its views by their autoresizing masks, and the picture on the server; the
// window manager keeps it within the window's limits.
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"

using namespace platform;

namespace {

// Fills its bounds, so the server's pixels show where it reaches.
struct FilledView : View {
  using View::View;
  Color color;
  void drawRect(Canvas& canvas, const Rect&) override { canvas.fillRect(bounds(), color); }
};

class X11Resize : public X11Fixture {
 protected:
  // Asks the window manager to resize the window, as a pager (or a drag of its edge) does.
  void resizeThroughWindowManager(xcb_window_t w, int width, int height) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = x_.atom("_NET_MOVERESIZE_WINDOW");
    // Width and height given, gravity of the window's own, asked by a pager.
    e.data.data32[0] = (1u << 10) | (1u << 11) | (2u << 12);
    e.data.data32[3] = uint32_t(width);
    e.data.data32[4] = uint32_t(height);
    xcb_send_event(x_.connection(), 0, x_.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    x_.sync();
  }
  // Asks the window manager to move the window, as a pager does.
  void moveThroughWindowManager(xcb_window_t w, int x, int y) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = x_.atom("_NET_MOVERESIZE_WINDOW");
    e.data.data32[0] = (1u << 8) | (1u << 9) | (2u << 12);  // x and y given, asked by a pager
    e.data.data32[1] = uint32_t(x);
    e.data.data32[2] = uint32_t(y);
    xcb_send_event(x_.connection(), 0, x_.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    x_.sync();
  }
  std::unique_ptr<platform::Window> window_;
  std::shared_ptr<FilledView> pane_, corner_;
  xcb_window_t xw_ = 0;

  void showResizable(std::optional<Size> min, std::optional<Size> max) {
    window_ = std::make_unique<platform::Window>(Rect(200, 200, 320, 200), 0, NSBackingStoreBuffered, false,
                                                 desktop_->screenLayout().mainScreen());
    window_->setKind(WindowKind::Ordinary);
    window_->setTitle("Resizable");
    window_->setResizeLimits(min, max);
    auto content = std::make_shared<FilledView>(Rect(0, 0, 320, 200));
    content->color = Color::white();
    pane_ = std::make_shared<FilledView>(Rect(10, 10, 300, 180));
    pane_->color = Color{0, 0, 1, 1};
    pane_->setAutoresizingMask(kViewWidthSizable | kViewHeightSizable);
    corner_ = std::make_shared<FilledView>(Rect(290, 170, 20, 20));  // stays at the top-right corner
    corner_->color = Color{1, 0, 0, 1};
    corner_->setAutoresizingMask(kViewMinXMargin | kViewMinYMargin);
    content->addSubview(pane_);
    content->addSubview(corner_);
    window_->setContentView(content);
    window_->makeKeyAndOrderFront();
    xw_ = session_->xWindowOf(*window_);
    ASSERT_NE(xw_, 0u);
    ASSERT_TRUE(pumpUntil([&] { return x_.wmState(xw_) == 1; }));
  }
  xcb_size_hints_t hints() {
    xcb_size_hints_t h{};
    xcb_icccm_get_wm_normal_hints_reply(x_.connection(), xcb_icccm_get_wm_normal_hints(x_.connection(), xw_), &h,
                                        nullptr);
    return h;
  }
};

TEST_F(X11Resize, AResizeByTheWindowManagerReachesTheFrameTheViewsAndThePicture) {
  open();
  showResizable(Size{200, 120}, std::nullopt);
  EXPECT_EQ(hints().min_width, 200);
  EXPECT_EQ(hints().min_height, 120);
  EXPECT_GT(hints().max_width, 1000);
  resizeThroughWindowManager(xw_, 500, 300);
  ASSERT_TRUE(pumpUntil([&] { return window_->frame().size == Size(500, 300); }))
      << window_->frame().size.width << "x" << window_->frame().size.height;
  EXPECT_EQ(window_->contentView()->frame().size, Size(500, 300));
  EXPECT_EQ(pane_->frame(), Rect(10, 10, 480, 280));
  EXPECT_EQ(corner_->frame(), Rect(470, 270, 20, 20));
  serveQueued();
  const auto placed = x_.placement(xw_);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->width, 500);
  EXPECT_EQ(placed->height, 300);
  expectServerPixelsEqualRendering(*window_);
}

TEST_F(X11Resize, TheWindowCannotBeMadeSmallerThanItsContentNorLargerThanItsLimit) {
  open();
  showResizable(Size{200, 120}, Size{400, 260});
  resizeThroughWindowManager(xw_, 50, 40);
  ASSERT_TRUE(pumpUntil([&] { return window_->frame().size.width < 320; }));
  EXPECT_EQ(window_->frame().size, Size(200, 120));
  resizeThroughWindowManager(xw_, 2000, 2000);
  ASSERT_TRUE(pumpUntil([&] { return window_->frame().size.width > 200; }));
  EXPECT_EQ(window_->frame().size, Size(400, 260));
}

TEST_F(X11Resize, AWindowWithoutLimitsKeepsItsSize) {
  open();
  showResizable(std::nullopt, std::nullopt);
  EXPECT_EQ(hints().min_width, 320);
  EXPECT_EQ(hints().max_width, 320);
  resizeThroughWindowManager(xw_, 500, 300);
  // The window manager answers requests in turn: once a move asked after the resize is seen, the
  // resize has been answered too.
  const auto before = x_.placement(xw_);
  ASSERT_TRUE(before);
  moveThroughWindowManager(xw_, before->x + 40, before->y + 30);
  ASSERT_TRUE(pumpUntil([&] {
    const auto now = x_.placement(xw_);
    return now && now->x != before->x;
  }));
  serveQueued();
  EXPECT_EQ(window_->frame().size, Size(320, 200));
}

}  // namespace
