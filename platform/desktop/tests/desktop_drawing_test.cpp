// Offscreen drawing: the y-up space, shapes, text, layer opacity and the backdrop filters, read
// back pixel by pixel and through a real PNG file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/desktop/canvas.h"
#include "platform/desktop/desktop_json.h"
#include "platform/desktop/view.h"
#include "platform/desktop/window.h"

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
  const auto path = std::filesystem::temp_directory_path() / "kx-desktop-drawing-test.png";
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
  EXPECT_EQ(gone.errorMessage(), "no such image file");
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
