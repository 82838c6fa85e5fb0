// Offscreen drawing: the y-up space, shapes, text, layer opacity and the backdrop filters, read
// back pixel by pixel and through a real PNG file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <filesystem>
#include <fstream>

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
  EXPECT_EQ((head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19], 8);   // width
  EXPECT_EQ((head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23], 4);   // height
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
  auto r = loadDesktopJSON(R"({"screens": [{"frame": [0, 0, 200, 100]}], "wallpaper": ["#ff0000", "#ff0000"]})", "t", ".");
  ASSERT_TRUE(r.desktop) << r.error;
  Desktop::setCurrent(r.desktop);
  Window w(Rect(50, 20, 40, 30), NSWindowStyleMaskBorderless, NSBackingStoreBuffered, false, r.desktop->screens()[0]);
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
  EXPECT_EQ(r.desktop->visibleWindows().size(), 1u);
  w.orderOut();
  EXPECT_TRUE(r.desktop->visibleWindows().empty());
  Desktop::setCurrent(nullptr);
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
    const Image img = desktop->renderScreen(desktop->screens()[0]);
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
