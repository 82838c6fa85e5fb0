// Pixels to and from the server, through shared memory (MIT-SHM) and, with KESTRIX_X11_NO_SHM=1,
// through the socket: either way the screen read behind the panel and the whole screen are the
// server's own pixels, and the panel on the server is its offscreen rendering, also when it is
// drawn again after a larger read.
#include <cairo.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/x11/tests/x11_fixture.h"

using namespace platform;

namespace {

// KESTRIX_X11_NO_SHM=1 for the test's life when shared memory is to be turned off, and unset
// when it is to be used, whatever the environment said; the environment's value comes back after.
class SharedMemoryChoice {
 public:
  explicit SharedMemoryChoice(bool use) {
    if (const char* v = std::getenv(kName)) saved_ = v;
    if (use)
      ::unsetenv(kName);
    else
      ::setenv(kName, "1", 1);
  }
  ~SharedMemoryChoice() {
    if (saved_)
      ::setenv(kName, saved_->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "KESTRIX_X11_NO_SHM";
  std::optional<std::string> saved_;
};

struct Area {
  int x, y, width, height;
};

class X11PixelTransfer : public X11Fixture, public ::testing::WithParamInterface<bool> {
 protected:
  // Gives the root a background in which neighbouring pixels differ, so a picture off by a pixel,
  // a row or a byte would not match the server's; another seed gives other pixels everywhere.
  void paintRoot(uint32_t seed = 0) {
    xcb_connection_t* c = x_.connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    ASSERT_EQ(screen->root_depth, 24);
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, x_.root(), uint16_t(w), uint16_t(h));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    const int rows = 64;
    std::vector<uint32_t> band(size_t(w) * rows);
    for (int y0 = 0; y0 < h; y0 += rows) {
      const int n = std::min(rows, h - y0);
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < w; ++x)
          band[size_t(y) * w + x] = (((uint32_t(x) * 0x9E3779B1u) ^ (uint32_t(y0 + y) * 0x85EBCA77u)) >> 8) ^ seed;
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(w), uint16_t(n), 0, int16_t(y0), 0,
                    screen->root_depth, uint32_t(n * w * 4), reinterpret_cast<const uint8_t*>(band.data()));
    }
    xcb_change_window_attributes(c, x_.root(), XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(c, 0, x_.root(), 0, 0, 0, 0);
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, pixmap);
    x_.sync();
  }

  // The root's pixels (colour only) over the socket of the test's own connection.
  std::vector<uint32_t> rootPixels(const Area& a) {
    std::vector<uint32_t> out;
    auto* r = xcb_get_image_reply(x_.connection(),
                                  xcb_get_image(x_.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, x_.root(), int16_t(a.x),
                                                int16_t(a.y), uint16_t(a.width), uint16_t(a.height), ~0u),
                                  nullptr);
    if (!r || xcb_get_image_data_length(r) < a.width * a.height * 4) {
      ADD_FAILURE() << "the server gave no picture of the root";
      std::free(r);
      return out;
    }
    const auto* px = reinterpret_cast<const uint32_t*>(xcb_get_image_data(r));
    const int rowWords = xcb_get_image_data_length(r) / (4 * a.height);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) out.push_back(px[y * rowWords + x] & 0xFFFFFF);
    std::free(r);
    return out;
  }

  // The pixels of `part` out of a picture of `whole` (both in the root's coordinates).
  static std::vector<uint32_t> cut(const std::vector<uint32_t>& pixels, const Area& whole, const Area& part) {
    std::vector<uint32_t> out;
    out.reserve(size_t(part.width) * part.height);
    for (int y = part.y; y < part.y + part.height; ++y)
      for (int x = part.x; x < part.x + part.width; ++x) out.push_back(pixels[size_t(y) * whole.width + x]);
    return out;
  }

  // The panel up now has behind it, in the backdrop it read (the single screen starts at the
  // root's corner), the root's pixels as `before`, a picture of `whole`, held them.
  void expectBackdropIs(const std::vector<uint32_t>& before, const Area& whole) {
    platform::Window* shown = panel();
    ASSERT_NE(shown, nullptr);
    const auto placed = x_.placement(session_->xWindowOf(*shown));
    ASSERT_TRUE(placed);
    const auto backdrop = session_->screenPixels(desktop_->screenLayout().screens().front());
    ASSERT_TRUE(backdrop);
    const Area behind{placed->x, placed->y, placed->width, placed->height};
    expectPicture(*backdrop, behind, cut(before, whole, behind));
  }

  // The picture's pixels in the area (in its own coordinates) equal the server's (read row by row),
  // and are opaque; the area is not of one colour, so the match says something.
  void expectPicture(const Image& picture, const Area& a, const std::vector<uint32_t>& server) {
    ASSERT_EQ(server.size(), size_t(a.width) * a.height);
    ASSERT_GE(picture.pixelWidth(), a.x + a.width);
    ASSERT_GE(picture.pixelHeight(), a.y + a.height);
    cairo_surface_t* surface = picture.surface();
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    int wrong = 0;
    std::set<uint32_t> colours;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const uint32_t got = reinterpret_cast<const uint32_t*>(data + size_t(a.y + y) * stride)[a.x + x];
        const uint32_t want = server[size_t(y) * a.width + x];
        if (colours.size() < 1000) colours.insert(want);
        if (got != (want | 0xFF000000u) && wrong++ < 5)
          ADD_FAILURE() << "at " << a.x + x << "," << a.y + y << ": " << std::hex << got << " instead of " << want;
      }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(colours.size(), 100u);
  }
};

TEST_P(X11PixelTransfer, BackdropScreenAndPanelAreTheServersPixels) {
  const bool shared = GetParam();
  SharedMemoryChoice choice(shared);
  ASSERT_NO_FATAL_FAILURE(paintRoot());
  for (const char* name : {"Alpha", "Beta", "Gamma"}) ASSERT_TRUE(client(name));
  open();
  // Xvfb on a local socket takes segments: shared memory is used unless turned off.
  EXPECT_EQ(session_->sharesMemory(), shared);
  startSwitcher();
  const Area whole{0, 0, screenWidth_, screenHeight_};
  const std::vector<uint32_t> before = rootPixels(whole);

  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
  serveQueued();
  // What lay behind the panel, read as it went up.
  ASSERT_NO_FATAL_FAILURE(expectBackdropIs(before, whole));
  platform::Window* shown = panel();
  expectServerPixelsEqualRendering(*shown);

  // The whole screen with the panel up: a larger read than the panel's.
  const auto screenshot = session_->screenshot();
  ASSERT_TRUE(screenshot);
  expectPicture(*screenshot, whole, rootPixels(whole));

  // The next selection draws the panel again, after that larger read.
  x_.tap(vk::Tab);
  serveQueued();
  shown = panel();
  ASSERT_NE(shown, nullptr);
  expectServerPixelsEqualRendering(*shown);
  x_.key(vk::Command, false);
  EXPECT_TRUE(pumpUntil([&] { return panel() == nullptr; }));
}

// A switch reads what lies behind its panel as its key comes in, where the last switch's panel
// stood: a screen that changed between two switches shows its new pixels behind the second.
TEST_P(X11PixelTransfer, EachSwitchReadsTheScreenBehindItsPanelAnew) {
  SharedMemoryChoice choice(GetParam());
  for (const char* name : {"Alpha", "Beta", "Gamma"}) ASSERT_TRUE(client(name));
  open();
  startSwitcher();
  const Area whole{0, 0, screenWidth_, screenHeight_};
  for (uint32_t seed : {0u, 0x5A3C96u, 0u}) {
    ASSERT_NO_FATAL_FAILURE(paintRoot(seed));
    const std::vector<uint32_t> before = rootPixels(whole);
    x_.key(vk::Command, true);
    x_.tap(vk::Tab);
    ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(expectBackdropIs(before, whole));
    // Escape ends it without activating anything, so the next switch finds the same windows.
    x_.tap(vk::Escape);
    x_.key(vk::Command, false);
    ASSERT_TRUE(pumpUntil([&] { return panel() == nullptr && !session_->keyboardGrabbed(); }));
  }
}

// A window that comes between two switches makes the next panel larger than the last, beyond the
// area its key read ahead: it still shows the screen's new pixels behind all of it.
TEST_P(X11PixelTransfer, APanelLargerAfterANewWindowShowsTheScreenBehindAllOfIt) {
  SharedMemoryChoice choice(GetParam());
  for (const char* name : {"Alpha", "Beta", "Gamma"}) ASSERT_TRUE(client(name));
  open();
  startSwitcher();
  const Area whole{0, 0, screenWidth_, screenHeight_};
  int lastWidth = 0;
  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      ASSERT_TRUE(client("Delta"));
      ASSERT_TRUE(pumpUntil([&] { return desktop_->workspace().runningApplications().size() >= 4; }));
    }
    ASSERT_NO_FATAL_FAILURE(paintRoot(0x1F2E3Du * uint32_t(round)));
    const std::vector<uint32_t> before = rootPixels(whole);
    x_.key(vk::Command, true);
    x_.tap(vk::Tab);
    ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(expectBackdropIs(before, whole));
    const int width = int(panel()->frame().width());
    // One more application: a wider panel than the last.
    if (round == 1) {
      EXPECT_GT(width, lastWidth);
    }
    lastWidth = width;
    x_.tap(vk::Escape);
    x_.key(vk::Command, false);
    ASSERT_TRUE(pumpUntil([&] { return panel() == nullptr && !session_->keyboardGrabbed(); }));
  }
}

// The panel drawn at launch reads the screen into the picture the switches keep for what lies
// behind their panels: the first switch makes no picture of its own, yet reads the screen anew,
// and windows drawn before it see the screen as it is then, not as it was at launch.
TEST_P(X11PixelTransfer, TheFirstSwitchFindsThePictureBehindItsPanelMadeAtLaunch) {
  SharedMemoryChoice choice(GetParam());
  ASSERT_NO_FATAL_FAILURE(paintRoot());
  for (const char* name : {"Alpha", "Beta", "Gamma"}) ASSERT_TRUE(client(name));
  open();
  startSwitcher();
  EXPECT_EQ(session_->backdropPicturesMade(), 0u);
  session_->drawAheadOfFirstPanel([&] { switcher_->prepareFirstSwitch(); });
  const size_t made = session_->backdropPicturesMade();
  EXPECT_EQ(made, desktop_->screenLayout().screens().size());

  const Area whole{0, 0, screenWidth_, screenHeight_};
  ASSERT_NO_FATAL_FAILURE(paintRoot(0x5A3C96u));
  const std::vector<uint32_t> before = rootPixels(whole);
  const auto meanwhile = session_->screenPixels(desktop_->screenLayout().screens().front());
  ASSERT_TRUE(meanwhile);
  expectPicture(*meanwhile, whole, before);

  x_.key(vk::Command, true);
  x_.tap(vk::Tab);
  ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
  ASSERT_NO_FATAL_FAILURE(expectBackdropIs(before, whole));
  EXPECT_EQ(session_->backdropPicturesMade(), made);
  x_.tap(vk::Escape);
  x_.key(vk::Command, false);
  ASSERT_TRUE(pumpUntil([&] { return panel() == nullptr && !session_->keyboardGrabbed(); }));
}

INSTANTIATE_TEST_SUITE_P(Transfers, X11PixelTransfer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SharedMemory" : "Socket");
                         });

}  // namespace
