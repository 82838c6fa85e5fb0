// Offscreen drawing: the y-up space, shapes, text, layer opacity and the backdrop filters, read
// back pixel by pixel and through a real PNG file.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/desktop/canvas.h"
#include "platform/desktop/desktop_json.h"
#include "platform/desktop/view.h"
#include "platform/desktop/window.h"
#include "platform/testing/temp_folder.h"

using namespace platform;

TEST(DesktopDrawingTest, UserSpaceHasItsOriginAtTheBottomLeft) {
  Canvas c(20, 10);
  c.fillRect(Rect(0, 0, 5, 5), Color{1, 0, 0, 1});
  EXPECT_EQ(c.pixel(1, 8), (Color{1, 0, 0, 1}));  // bottom rows
  EXPECT_EQ(c.pixel(1, 1).alpha, 0);              // top rows untouched
}

TEST(DesktopDrawingTest, TextDrawsInsideItsRectangleAndMeasures) {
  Canvas c(200, 40);
  const Size s = c.measureText("Kestrix", Font::boldSystemFont(20));
  EXPECT_GT(s.width, 40);
  EXPECT_GT(s.height, 15);
  c.drawText("Kestrix", Rect(0, 0, 200, 40), Font::boldSystemFont(20), Color::white(), TextAlignment::Left, false);
  int inked = 0;
  for (int x = 0; x < 200; ++x)
    for (int y = 0; y < 40; ++y) inked += c.pixel(x, y).alpha > 0.5;
  EXPECT_GT(inked, 50);
  // Truncation keeps a long text within its width.
  Canvas narrow(60, 30);
  narrow.drawText("A very long application name", Rect(0, 0, 40, 30), Font::systemFont(12), Color::white(),
                  TextAlignment::Left, true);
  for (int y = 0; y < 30; ++y) EXPECT_EQ(narrow.pixel(50, y).alpha, 0);
}

// Names in other scripts and emoji draw with real glyphs from the installed fonts (Pango falls
// back through fontconfig), never as the missing-glyph box; a private-use character has none.
TEST(DesktopDrawingTest, OtherScriptsAndEmojiHaveGlyphs) {
  Canvas c(240, 40);
  const Font font = Font::systemFont(13);
  for (const char* name : {"微信", "カカオトーク", "카카오톡", "Ελληνικά", "Кириллица", "🎉 Party", "Café ☕"})
    EXPECT_EQ(c.unknownGlyphCount(name, font), 0) << name;
  EXPECT_EQ(c.unknownGlyphCount("\uF708", font), 1);
  // The emoji comes in its own colours, not as a shape in the text's colour.
  c.drawText("🎉", Rect(0, 0, 240, 40), Font::systemFont(24), Color::white(), TextAlignment::Left, false);
  bool coloured = false;
  for (int x = 0; x < 60 && !coloured; ++x)
    for (int y = 0; y < 40 && !coloured; ++y) {
      const Color p = c.pixel(x, y);
      coloured = p.alpha > 0.9 && std::abs(p.red - p.blue) > 0.3;
    }
  EXPECT_TRUE(coloured);
}

TEST(DesktopDrawingTest, LayerOpacityAndRoundedClipping) {
  View root(Rect(0, 0, 100, 100));
  root.setWantsLayer(true);
  root.layer().cornerRadius = 25;
  root.layer().masksToBounds = true;
  root.layer().backgroundColor = Color{0, 0, 1, 1};
  auto child = std::make_shared<View>(Rect(10, 10, 30, 30));
  child->setWantsLayer(true);
  child->setAlphaValue(0.5);
  child->layer().backgroundColor = Color{1, 1, 1, 1};
  root.addSubview(child);
  Canvas c(100, 100);
  root.display(c);
  EXPECT_EQ(c.pixel(1, 1).alpha, 0);  // outside the rounded corner
  EXPECT_EQ(c.pixel(50, 50), (Color{0, 0, 1, 1}));
  const Color mixed = c.pixel(20, 80);  // half white over blue
  EXPECT_NEAR(mixed.red, 0.5, 0.01);
  EXPECT_NEAR(mixed.blue, 1.0, 0.01);
}

TEST(DesktopDrawingTest, BackdropFiltersWorkOnThePixelsBehind) {
  Canvas c(40, 20);
  c.fillRect(Rect(0, 0, 20, 20), Color{0.8, 0.4, 0.4, 1});
  c.fillRect(Rect(20, 0, 20, 20), Color{0, 0, 0, 1});
  Filter saturate{"CIColorControls"};
  saturate.saturation = 0;  // to grey: all channels the luminance
  c.applyFilters(Rect(0, 0, 20, 20), {saturate});
  const Color grey = c.pixel(5, 10);
  EXPECT_NEAR(grey.red, grey.green, 0.01);
  EXPECT_NEAR(grey.red, 0.2125 * 0.8 + 0.7154 * 0.4 + 0.0721 * 0.4, 0.01);
  Filter blur{"CIGaussianBlur"};
  blur.radius = 2;
  c.applyFilters(Rect(0, 0, 40, 20), {blur});
  const Color edge = c.pixel(20, 10);  // the sharp edge is now a ramp
  EXPECT_GT(edge.red, 0.05);
  EXPECT_LT(edge.red, grey.red);
  EXPECT_NEAR(c.pixel(2, 10).red, grey.red, 0.01);  // far from the edge nothing changes
}

TEST(DesktopDrawingTest, PNGFilesRoundTrip) {
  Canvas c(8, 4);
  c.fillRect(Rect(0, 0, 8, 4), Color{0, 1, 0, 1});
  kx_test::TempFolder folder("kx-desktop-drawing");
  ASSERT_TRUE(folder.created());
  const auto path = folder.path() / "picture.png";
  auto written = c.writePNG(path.string());
  ASSERT_TRUE(written.ok()) << written.errorMessage();
  // The file is a PNG by its signature and header, as any reader sees it.
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head) + 1, 3), "PNG");
  EXPECT_EQ((head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19], 8);  // width
  EXPECT_EQ((head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23], 4);  // height
  auto read = Image::fromPNGFile(path.string());
  ASSERT_TRUE(read.ok()) << read.errorMessage();
  const Image back = *read;
  EXPECT_EQ(back.pixel(3, 2), (Color{0, 1, 0, 1}));
  std::filesystem::remove(path);
  auto gone = Image::fromPNGFile(path.string());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.errorMessage(), path.string() + ": no such file");
}

TEST(DesktopDrawingTest, AWindowRendersOverWhatLiesBehindIt) {
  auto r =
      loadDesktopJSON(R"({"screens": [{"frame": [0, 0, 200, 100]}], "wallpaper": ["#ff0000", "#ff0000"]})", "t", ".");
  ASSERT_TRUE(r) << r.errorMessage();
  Desktop::setCurrent(r.valueOr(nullptr));
  Window w(Rect(50, 20, 40, 30), NSWindowStyleMaskBorderless, NSBackingStoreBuffered, false,
           r.value()->screenLayout().screens()[0]);
  w.setBackgroundColor(Color::clear());
  auto panel = std::make_shared<View>(Rect(10, 10, 10, 10));
  panel->setWantsLayer(true);
  panel->layer().backgroundColor = Color{0, 0, 1, 1};
  w.contentView()->addSubview(panel);
  const Image img = w.render();
  EXPECT_EQ(img.pixelWidth(), 40);
  EXPECT_EQ(img.pixel(2, 2), (Color{1, 0, 0, 1}));    // the wallpaper behind
  EXPECT_EQ(img.pixel(15, 15), (Color{0, 0, 1, 1}));  // the view, 10 up from the bottom
  w.makeKeyAndOrderFront();
  EXPECT_EQ(r.value()->ownWindows().visibleWindows().size(), 1u);
  w.orderOut();
  EXPECT_TRUE(r.value()->ownWindows().visibleWindows().empty());
  Desktop::setCurrent(nullptr);
}

// A window larger than the size it may be drawn at is drawn from its top-left corner, as far as
// that size: its top row stays at the picture's top, and only the picture's pixels are made.
TEST(DesktopDrawingTest, AWindowLargerThanItsLargestSizeIsDrawnFromItsTopLeftCorner) {
  Window w(Rect(0, 0, 8000, 8000), NSWindowStyleMaskBorderless, NSBackingStoreBuffered, false, std::nullopt);
  w.setBackgroundColor(Color{0, 1, 0, 1});
  auto top = std::make_shared<View>(Rect(0, 7990, 8000, 10));  // the window's top strip
  top->setWantsLayer(true);
  top->layer().backgroundColor = Color{0, 0, 1, 1};
  w.contentView()->addSubview(top);
  const Image img = w.render(Size{300, 200});
  ASSERT_TRUE(img.isValid()) << img.error();
  EXPECT_EQ(img.pixelWidth(), 300);
  EXPECT_EQ(img.pixelHeight(), 200);
  EXPECT_EQ(img.pixel(150, 2), (Color{0, 0, 1, 1}));    // the top strip, at the top
  EXPECT_EQ(img.pixel(150, 100), (Color{0, 1, 0, 1}));  // the window's background below it
  // A window within the size is drawn whole.
  w.setFrame(Rect(0, 0, 120, 80), false);
  EXPECT_EQ(w.render(Size{300, 200}).pixelHeight(), 80);
}

// Cairo refuses what it cannot make; the failure comes back as an invalid picture with its reason,
// never as pixels read from nowhere.
TEST(DesktopDrawingTest, PicturesCairoCannotMakeFailWithTheirReason) {
  struct Case {
    double width, height;
  };
  const Case cases[] = {{32768, 10}, {10, 40000}, {1e308, 1e308}, {std::numeric_limits<double>::infinity(), 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    Canvas canvas(pixelsFor(c.width), pixelsFor(c.height));
    EXPECT_FALSE(canvas.ok());
    canvas.fillRect(Rect(0, 0, 10, 10), Color::white());
    canvas.applyFilters(Rect(0, 0, 10, 10), {Filter{"CIGaussianBlur"}});
    const Image img = canvas.snapshot();
    EXPECT_FALSE(img.isValid());
    EXPECT_NE(img.error().find("invalid value"), std::string::npos) << img.error();
    const auto written = img.writePNG("unused.png");
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(written.errorMessage(), img.error());
  }
  EXPECT_EQ(pixelsFor(std::nan("")), 0);
  EXPECT_EQ(pixelsFor(-5), 0);
  EXPECT_EQ(pixelsFor(99.5), 100);
}

// A window millions of points tall is drawn only where the screen shows it.
TEST(DesktopDrawingTest, TallWindowsDrawOnlyTheirVisiblePart) {
  const double heights[] = {1e6, 1e7, 1e17, 1e300};
  for (const double h : heights) {
    SCOPED_TRACE(h);
    auto desktop = Desktop::create();
    desktop->addScreen(Screen{0, Rect(0, 0, 400, 300), Rect(0, 0, 400, 300)});
    ApplicationInfo app;
    app.pid = 7;
    app.name = "Tall";
    desktop->addApplication(std::move(app));
    WindowEntry w;
    w.number = 1;
    w.owner = 7;
    w.bounds = Rect(20, -h / 2, 300, h);
    desktop->addWindow(std::move(w));
    const Image img = desktop->pictures().renderScreen(desktop->screenLayout().screens()[0]);
    ASSERT_TRUE(img.isValid()) << img.error();
    EXPECT_EQ(img.pixelWidth(), 400);
  }
}

TEST(DesktopDrawingTest, IconFilesMustBeSmallRegularPNGs) {
  kx_test::TempFolder folder("kx-desktop-icons");
  ASSERT_TRUE(folder.created());
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(folder.path() / name, std::ios::binary) << bytes;
    return (folder.path() / name).string();
  };
  // A PNG header claiming 100000 x 100000 pixels: refused before anything is decoded.
  static const char kHugeHeader[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x06\0\0\0";
  const std::string huge(kHugeHeader, sizeof kHugeHeader - 1);
  struct Case {
    std::string path;
    const char* problem;
  };
  const Case cases[] = {{write("huge.png", huge), "at most 4096 pixels"},
                        {write("text.png", "not a picture"), "not a PNG image"},
                        {folder.path().string(), "is a folder"},
                        {"/dev/zero", "is a device"}};
  for (const auto& c : cases) {
    const auto read = Image::fromPNGFile(c.path);
    EXPECT_FALSE(read.ok()) << c.path;
    EXPECT_NE(read.errorMessage().find(c.problem), std::string::npos) << c.path << ": " << read.errorMessage();
  }
}

namespace {

// The largest difference of any channel (premultiplied, in 1/255) between two pictures of one size.
int largestDifference(const Image& a, const Image& b) {
  int largest = 0;
  for (int y = 0; y < a.pixelHeight(); ++y)
    for (int x = 0; x < a.pixelWidth(); ++x) {
      const Color p = a.pixel(x, y), q = b.pixel(x, y);
      const double d =
          std::max({std::fabs(p.red * p.alpha - q.red * q.alpha), std::fabs(p.green * p.alpha - q.green * q.alpha),
                    std::fabs(p.blue * p.alpha - q.blue * q.alpha), std::fabs(p.alpha - q.alpha)});
      largest = std::max(largest, static_cast<int>(std::lround(d * 255)));
    }
  return largest;
}

// A picture with detail everywhere: stripes of colour and a translucent disc.
Image stripes(int w, int h) {
  Canvas c(w, h);
  for (int x = 0; x < w; x += 6) c.fillRect(Rect(x, 0, 3, h), Color{(x % 18) / 18.0, 0.6, 1 - (x % 30) / 30.0, 1});
  c.fillOval(Rect(w / 4.0, h / 4.0, w / 2.0, h / 2.0), Color{1, 1, 1, 0.5});
  return c.snapshot();
}

// Something like a desktop: a gradient, windows with title bars, lines of content and a caption,
// and a translucent part at the right.
Image desktopLike(int w, int h) {
  Canvas c(w, h);
  c.save();
  c.clipRect(Rect(0, 0, w * 0.75, h));
  c.drawLinearGradient({{0, Color{0.1, 0.2, 0.5, 1}}, {1, Color{0.5, 0.3, 0.6, 1}}}, {0, 0}, {0, double(h)});
  c.restore();
  const Color accents[] = {{0.94, 0.27, 0.27, 1}, {0.13, 0.77, 0.37, 1}, {0.23, 0.51, 0.96, 0.6}};
  for (int i = 0; i < 3; ++i) {
    const Rect r(15 + i * 70.0, 20 + i * 35.0, 150, 110);
    c.fillRoundedRect(r, 8, 8, Color{0.96, 0.96, 0.95, 1});
    c.fillRect(Rect(r.minX(), r.maxY() - 24, r.width(), 24), accents[i]);
    for (double y = r.maxY() - 44; y > r.minY() + 12; y -= 18)
      c.fillRect(Rect(r.minX() + 14, y, r.width() * 0.6, 6), accents[i].withAlpha(0.35));
    c.drawText("Window", Rect(r.minX() + 10, r.maxY() - 20, 100, 18), Font::boldSystemFont(12), Color::white(),
               TextAlignment::Left, true);
  }
  return c.snapshot();
}

// The rounded rectangle as a plain path clip, the way Cairo clips to any shape.
void clipToRoundedPath(Canvas& c, const Rect& r, double radius) {
  c.beginPath();
  c.arc(r.maxX() - radius, r.minY() + radius, radius, -M_PI / 2, 0);
  c.arc(r.maxX() - radius, r.maxY() - radius, radius, 0, M_PI / 2);
  c.arc(r.minX() + radius, r.maxY() - radius, radius, M_PI / 2, M_PI);
  c.arc(r.minX() + radius, r.minY() + radius, radius, M_PI, 3 * M_PI / 2);
  c.closePath();
  c.clipToPath();
}

}  // namespace

// A rounded clip draws what a path clip of the same shape draws, whether a drawing stays inside,
// reaches a corner, crosses an edge between pixels or covers the whole clip.
TEST(DesktopDrawingTest, RoundedClipsDrawAsAPathClipOfTheirShape) {
  const Image icon = stripes(40, 40);
  struct Case {
    const char* name;
    Rect clip;
    double radius;
    std::function<void(Canvas&)> draw;
  };
  const Case cases[] = {
      {"fill inside, away from the corners", Rect(10, 10, 100, 60), 12,
       [](Canvas& c) {
         c.fillRect(Rect(40, 30, 20, 10), Color{1, 0, 0, 1});
       }},
      {"fill over the whole clip", Rect(10.3, 9.6, 100.5, 60.2), 12,
       [](Canvas& c) {
         c.fillRect(Rect(0, 0, 130, 90), Color{0, 0, 1, 0.7});
       }},
      {"fill reaching one corner", Rect(10, 10, 100, 60), 20,
       [](Canvas& c) {
         c.fillRect(Rect(0, 0, 25, 25), Color{0, 1, 0, 1});
       }},
      {"fill crossing an edge between pixels", Rect(10.5, 10.25, 100, 60), 8,
       [](Canvas& c) {
         c.fillRect(Rect(40, 0, 20, 40), Color{1, 1, 0, 1});
       }},
      {"image over the whole clip", Rect(20.4, 15.7, 42.47, 42.47), 10,
       [&](Canvas& c) { c.drawImage(icon, Rect(20.4, 15.7, 42.47, 42.47)); }},
      {"translucent image over the whole clip", Rect(20, 15, 42, 42), 10,
       [&](Canvas& c) { c.drawImage(icon, Rect(20, 15, 42, 42), 0.5); }},
      {"image inside", Rect(5, 5, 110, 70), 25, [&](Canvas& c) { c.drawImage(icon, Rect(40, 20, 30, 30)); }},
      {"stroke along the edge", Rect(10, 10, 100, 60), 12,
       [](Canvas& c) {
         c.strokeRoundedRect(Rect(12, 12, 96, 56), 8, 8, Color{1, 0, 1, 1}, 6);
       }},
      {"text near a corner", Rect(10, 10, 100, 60), 20,
       [](Canvas& c) {
         c.drawText("Kestrix", Rect(8, 48, 100, 30), Font::boldSystemFont(18), Color{0, 0, 0, 1}, TextAlignment::Left,
                    false);
       }},
      {"a gradient everywhere", Rect(10, 10, 100, 60), 30,
       [](Canvas& c) {
         c.drawLinearGradient({{0, Color{1, 0, 0, 1}}, {1, Color{0, 0, 1, 1}}}, {0, 0}, {0, 90});
       }},
      {"a translucent layer", Rect(10, 10, 100, 60), 15,
       [](Canvas& c) {
         c.beginTransparencyLayer();
         c.fillRect(Rect(0, 0, 130, 90), Color{0, 0.5, 0, 1});
         c.endTransparencyLayer(0.6);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas rounded(130, 90), path(130, 90);
    for (Canvas* canvas : {&rounded, &path}) {
      canvas->drawImage(stripes(130, 90), Rect(0, 0, 130, 90));
      canvas->save();
      // A second clip around the first, as the panel's views nest theirs.
      canvas->clipRoundedRect(Rect(2, 2, 126, 86), 6, 6);
    }
    rounded.clipRoundedRect(c.clip, c.radius, c.radius);
    clipToRoundedPath(path, c.clip, c.radius);
    for (Canvas* canvas : {&rounded, &path}) {
      c.draw(*canvas);
      canvas->restore();
      // Past the clip's state nothing is clipped any more.
      canvas->fillRect(Rect(0, 0, 4, 4), Color{1, 1, 1, 1});
    }
    // Antialiased edges may come out a few levels apart.
    EXPECT_LE(largestDifference(rounded.snapshot(), path.snapshot()), 6);
    EXPECT_EQ(rounded.pixel(1, 88), (Color{1, 1, 1, 1}));
  }
}

// Under an opaque background nothing of the filtered pixels shows, so they need not be filtered.
TEST(DesktopDrawingTest, AnOpaqueBackgroundOverBackdropFiltersDrawsAsWithout) {
  auto drawn = [](bool filters, double alpha) {
    Canvas c(120, 80);
    c.drawImage(stripes(120, 80), Rect(0, 0, 120, 80));
    View v(Rect(10, 10, 100, 60));
    v.setWantsLayer(true);
    v.layer().backgroundColor = Color{0.2, 0.3, 0.4, alpha};
    if (filters) v.layer().backgroundFilters = {Filter{"CIColorControls", 2.0}, Filter{"CIGaussianBlur", 1, 0, 1, 4}};
    v.display(c);
    return c.snapshot();
  };
  EXPECT_EQ(largestDifference(drawn(true, 1), drawn(false, 1)), 0);
  EXPECT_GT(largestDifference(drawn(true, 0.5), drawn(false, 0.5)), 10);  // translucent: the filters show
}

// The blur at a coarser grid keeps the look of the full-resolution one: the radius-2 blur of the
// panel against the same blur done at full resolution by three box passes, as a check apart.
TEST(DesktopDrawingTest, WideBlursMatchTheirFullResolutionForm) {
  const int w = 300, h = 220;  // large enough for the work to be shared among threads
  const Image source = desktopLike(w, h);
  Canvas c(w, h);
  c.drawImage(source, Rect(0, 0, w, h));
  Filter blur{"CIGaussianBlur"};
  blur.radius = 2;
  c.applyFilters(Rect(0, 0, w, h), {blur});
  const Image coarse = c.snapshot();
  // Three box passes of radius 1, 1 and 2 each way (the sigma-2 boxes), edges clamped, in doubles.
  std::vector<double> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Color p = source.pixel(x, y);
      double* o = &px[(static_cast<size_t>(y) * w + x) * 4];
      o[0] = p.red, o[1] = p.green, o[2] = p.blue, o[3] = p.alpha;
    }
  auto pass = [&](int r, bool across) {
    std::vector<double> out(px.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 4; ++k) {
          double sum = 0;
          for (int d = -r; d <= r; ++d) {
            const int sx = across ? std::clamp(x + d, 0, w - 1) : x, sy = across ? y : std::clamp(y + d, 0, h - 1);
            sum += px[(static_cast<size_t>(sy) * w + sx) * 4 + k];
          }
          out[(static_cast<size_t>(y) * w + x) * 4 + k] = sum / (2 * r + 1);
        }
    px = out;
  };
  for (bool across : {true, false})
    for (int r : {1, 1, 2}) pass(r, across);
  double total = 0;
  int largest = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Color q = coarse.pixel(x, y);
      const double* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const double d = std::max({std::fabs(p[0] * p[3] - q.red * q.alpha), std::fabs(p[1] * p[3] - q.green * q.alpha),
                                 std::fabs(p[2] * p[3] - q.blue * q.alpha), std::fabs(p[3] - q.alpha)}) *
                       255;
      total += d;
      largest = std::max(largest, static_cast<int>(d));
    }
  EXPECT_LT(total / (w * h), 2.0);  // on average within two levels of 255
  EXPECT_LT(largest, 24);           // and no pixel far off, at the sharpest edges
}

// Filtering the same pixels again through a cache copies the last result; pixels or filters that
// changed are filtered anew. Each result is checked against the same filtering without a cache.
TEST(DesktopDrawingTest, AFilterCacheGivesWhatFilteringGives) {
  const Rect area(10, 8, 280, 200);
  Filter controls{"CIColorControls"};
  controls.saturation = 2;
  Filter blur{"CIGaussianBlur"};
  blur.radius = 2;
  const std::vector<Filter> filters{controls, blur};
  auto filtered = [&](const std::function<void(Canvas&)>& backdrop, const std::vector<Filter>& fs, FilterCache* cache,
                      Canvas* into = nullptr) {
    Canvas own(300, 220);
    Canvas& c = into ? *into : own;
    backdrop(c);
    c.applyFilters(area, fs, 12, cache);
    return c.snapshot();
  };
  // Opaque, so each drawing replaces all that was there.
  auto desktop = [](Canvas& c) {
    c.fillRect(Rect(0, 0, 300, 220), Color::black());
    c.drawImage(desktopLike(300, 220), Rect(0, 0, 300, 220));
  };
  auto moved = [&](Canvas& c) {
    desktop(c);
    c.fillRect(Rect(100, 100, 30, 30), Color{1, 0, 0, 1});
  };
  FilterCache cache;
  Canvas reused(300, 220);
  const Image first = filtered(desktop, filters, &cache, &reused);
  EXPECT_EQ(largestDifference(first, filtered(desktop, filters, nullptr)), 0);
  // The same backdrop again, on the same canvas: the cached result, the same pixels.
  EXPECT_EQ(largestDifference(filtered(desktop, filters, &cache, &reused), first), 0);
  // Something changed behind: filtered anew, not the stale result.
  const Image changed = filtered(moved, filters, &cache, &reused);
  EXPECT_EQ(largestDifference(changed, filtered(moved, filters, nullptr)), 0);
  EXPECT_GT(largestDifference(changed, first), 50);
  // Other filters over the same pixels: filtered anew too.
  Filter wider = blur;
  wider.radius = 6;
  EXPECT_EQ(largestDifference(filtered(moved, {controls, wider}, &cache, &reused),
                              filtered(moved, {controls, wider}, nullptr)),
            0);
}

// A region of a picture is its pixels there, without a copy, and outlives the picture's handle;
// a rectangle not inside the picture gives no region.
TEST(DesktopDrawingTest, ARegionSharesThePicturesPixels) {
  Canvas c(40, 30);
  c.fillRect(Rect(0, 0, 40, 30), Color{0, 0, 1, 1});
  c.fillRect(Rect(10, 10, 5, 5), Color{1, 0, 0, 1});  // rows 15 to 19 from the top
  Image region;
  {
    const Image whole = c.snapshot();
    region = whole.region(8, 14, 10, 8);
    for (const auto& [x, y, w, h] : std::vector<std::array<int, 4>>{
             {-1, 0, 5, 5}, {0, -1, 5, 5}, {36, 0, 5, 5}, {0, 26, 5, 5}, {0, 0, 0, 5}, {0, 0, 41, 30}})
      EXPECT_FALSE(whole.region(x, y, w, h).isValid()) << x << "," << y << " " << w << "x" << h;
  }
  ASSERT_TRUE(region.isValid());
  EXPECT_EQ(region.pixelWidth(), 10);
  EXPECT_EQ(region.pixelHeight(), 8);
  EXPECT_EQ(region.pixel(0, 0), (Color{0, 0, 1, 1}));
  EXPECT_EQ(region.pixel(2, 1), (Color{1, 0, 0, 1}));
  EXPECT_EQ(region.pixel(7, 1), (Color{0, 0, 1, 1}));
  // Drawn like any picture.
  Canvas into(10, 8);
  into.drawImage(region, Rect(0, 0, 10, 8));
  EXPECT_EQ(into.pixel(3, 2), (Color{1, 0, 0, 1}));
}

namespace {

// The image drawn by Cairo itself into dest within clip (device pixels, rows from the top) over grey.
Image drawnByCairo(const Image& image, const Rect& dest, double alpha, const Rect& clip) {
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 130, 90);
  cairo_t* cr = cairo_create(out);
  cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
  cairo_paint(cr);
  cairo_rectangle(cr, clip.minX(), clip.minY(), clip.width(), clip.height());
  cairo_clip(cr);
  cairo_translate(cr, dest.minX(), dest.minY());
  cairo_scale(cr, dest.width() / image.pixelWidth(), dest.height() / image.pixelHeight());
  cairo_set_source_surface(cr, image.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_rectangle(cr, 0, 0, image.pixelWidth(), image.pixelHeight());
  cairo_clip(cr);
  cairo_paint_with_alpha(cr, alpha);
  cairo_destroy(cr);
  return Image(std::shared_ptr<cairo_surface_t>(out, cairo_surface_destroy));
}

}  // namespace

// Icons are resampled once for where they are drawn and kept: drawn again in the same place, or
// in another, or with another opacity, they come out as Cairo draws them each time.
TEST(DesktopDrawingTest, KeptImageResamplesDrawAsCairoDoes) {
  const Image icon = stripes(43, 43);
  struct Case {
    const char* name;
    Rect dest;  // rows from the top
    double alpha;
    Rect clip = Rect(0, 0, 130, 90);
  } const cases[] = {
      {"a fraction smaller, at fractions", Rect(20.4, 15.7, 42.47, 42.47), 1},
      {"the same again", Rect(20.4, 15.7, 42.47, 42.47), 1},
      {"moved by a third of a pixel", Rect(20.73, 15.7, 42.47, 42.47), 1},
      {"its size at half a pixel, translucent", Rect(10.5, 10, 43, 43), 0.6},
      {"larger and stretched", Rect(5, 5, 60.2, 51), 1},
      {"at its size on whole pixels", Rect(7, 9, 43, 43), 1},
      {"clipped on whole pixels", Rect(20.4, 15.7, 42.47, 42.47), 1, Rect(30, 20, 50, 30)},
      {"clipped along its edges", Rect(20.4, 15.7, 42.47, 42.47), 1, Rect(20.4, 15.7, 30.5, 42.47)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas(130, 90);
    canvas.fillRect(Rect(0, 0, 130, 90), Color{0.5, 0.5, 0.5, 1});
    auto yUp = [](const Rect& r) { return Rect(r.minX(), 90 - r.maxY(), r.width(), r.height()); };
    canvas.clipRect(yUp(c.clip));
    canvas.drawImage(icon, yUp(c.dest), c.alpha);
    // Resampled once and then copied, a channel may round one level apart.
    EXPECT_LE(largestDifference(canvas.snapshot(), drawnByCairo(icon, c.dest, c.alpha, c.clip)), 1);
  }
}

namespace {

// Draws on a thread of its own, whose kept text layouts are none yet.
Image drawnOnAFreshThread(const std::function<Image()>& draw) {
  Image drawn;
  std::thread([&] { drawn = draw(); }).join();
  return drawn;
}

}  // namespace

// Texts are laid out once and kept: what is drawn after the same text was measured, drawn in
// another width, alignment or scale, or at another offset, is what a first drawing gives.
TEST(DesktopDrawingTest, KeptTextLayoutsDrawAsNewOnes) {
  const std::string name = "A rather long application name";
  auto narrowTruncated = [&](Canvas& c) {
    c.drawText(name, Rect(0.3, 0, 90, 20), Font::systemFont(13), Color{0, 0, 0, 1}, TextAlignment::Center, true);
  };
  auto scaledAtAnOffset = [&](Canvas& c) {
    c.save();
    cairo_scale(c.context(), 1.5, 1.5);
    c.drawTextAt(name, Point{3.25, 50}, Font::boldSystemFont(13), Color{0.2, 0.4, 0.8, 1});
    c.restore();
  };
  auto reference = [&](const std::function<void(Canvas&)>& draw) {
    return drawnOnAFreshThread([&] {
      Canvas c(300, 80);
      draw(c);
      return c.snapshot();
    });
  };
  const Image narrowAlone = reference(narrowTruncated), scaledAlone = reference(scaledAtAnOffset);

  Canvas before(300, 80);
  before.measureText(name, Font::systemFont(13));
  before.drawText(name, Rect(0, 0, 300, 20), Font::systemFont(13), Color{0, 0, 0, 1}, TextAlignment::Left, false);
  before.drawTextAt(name, Point{0, 80}, Font::boldSystemFont(13), Color{0, 0, 0, 1});
  const std::pair<std::function<void(Canvas&)>, const Image*> kept[] = {{narrowTruncated, &narrowAlone},
                                                                        {scaledAtAnOffset, &scaledAlone}};
  for (const auto& [draw, alone] : kept) {
    Canvas c(300, 80);
    draw(c);
    EXPECT_EQ(largestDifference(c.snapshot(), *alone), 0);
  }
}

// Setting pixels replaces what was there, translucent pixels too, and only under the picture.
TEST(DesktopDrawingTest, SetPixelsReplacesRatherThanBlends) {
  const Image picture = stripes(40, 30);
  Canvas c(60, 50);
  c.fillRect(Rect(0, 0, 60, 50), Color{1, 0, 0, 1});
  c.setPixels(picture);
  const Image drawn = c.snapshot();
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 60; ++x) {
      const bool under = x < 40 && y < 30;
      ASSERT_EQ(drawn.pixel(x, y), under ? picture.pixel(x, y) : (Color{1, 0, 0, 1})) << x << "," << y;
    }
}

// Large pictures reuse the memory of those that are gone: a new canvas starts clear all the same,
// and a picture still held keeps its own pixels whatever is drawn next.
TEST(DesktopDrawingTest, LargePicturesStartClearAndKeepTheirPixels) {
  const Color red{1, 0, 0, 1}, blue{0, 0, 1, 1};
  Image held;
  for (int round = 0; round < 3; ++round) {
    Canvas c(700, 400);
    for (int y : {0, 199, 399})
      for (int x : {0, 350, 699}) ASSERT_EQ(c.pixel(x, y).alpha, 0) << "round " << round << " at " << x << "," << y;
    c.fillRect(Rect(0, 0, 700, 400), round == 0 ? red : blue);
    if (round == 0) held = c.finishedPicture();
  }
  const Image blank = Image::blank(700, 400);
  EXPECT_EQ(blank.pixel(350, 200).alpha, 0);
  EXPECT_EQ(held.pixel(0, 0), red);
  EXPECT_EQ(held.pixel(699, 399), red);
}
