// The panel drawn offscreen and checked at known pixels, its cells, badges and labels, and the
// pointer selecting cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/notify/notification_center.h"
#include "switcher/app_icon_view.h"
#include "switcher/extensions/image_extras.h"
#include "switcher/color_data.h"
#include "switcher_fixture.h"

using namespace platform;

class SwitcherPanelTest : public SwitcherFixture {
 protected:
  // The pixel at a point of the panel's own (bottom-left) space.
  static Color at(const Image& img, double x, double y) {
    return img.pixel(static_cast<int>(x), img.pixelHeight() - 1 - static_cast<int>(y));
  }
  static bool near(const Color& a, const Color& b, double tolerance = 0.02) {
    return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
           std::abs(a.blue - b.blue) <= tolerance && std::abs(a.alpha - b.alpha) <= tolerance;
  }
};

TEST_F(SwitcherPanelTest, RenderedPanelShowsBackgroundHighlightBorderBadgeAndCaption) {
  load(appsJSON(
      3, R"(, {"pid": 900, "name": "Dock", "bundleIdentifier": "com.apple.dock", "activationPolicy": "prohibited"})"));
  desktop_->addDockItem({"App1", "", "7"});
  set("IconSize", int64_t(7));  // 200-point icons
  set("IconSpacing", 20.0);
  set("WindowTransparecy", 1.0f);
  set("AppBadges", true);
  set("ShowNumKeys", true);
  set("DrawBorder", true);
  set("SelectionBorderWidth", 4.0f);
  setColorForKey(Color{0, 0, 0, 1}, "WindowColor");
  setColorForKey(Color{0, 0, 1, 1}, "HighlightedColor");
  setColorForKey(Color{0, 1, 0, 1}, "BorderColor");
  setColorForKey(Color{1, 1, 1, 1}, "CaptionColor");

  Switcher& s = startSwitcher();
  flags(kCGEventFlagMaskCommand);
  press(vk::Tab, kCGEventFlagMaskCommand);  // selects App1, the cell at position 1
  const Image img = s.appWindow()->render();
  const auto& cells = s.appWindow()->appListView()->iconViews();
  ASSERT_EQ(cells.size(), 3u);
  const Rect selected = cells[1]->frame(), other = cells[0]->frame();

  // Background: the window colour, opaque, between the cells.
  EXPECT_TRUE(near(at(img, selected.minX() - 10, selected.midY()), Color{0, 0, 0, 1}));
  // Outline on the selected cell only, in the border colour.
  EXPECT_TRUE(near(at(img, selected.minX() + 2.5, selected.midY()), Color{0, 1, 0, 1}));
  EXPECT_TRUE(near(at(img, other.minX() + 2.5, other.midY()), Color{0, 0, 0, 1}));
  // Highlight fill inside the outline, around the icon.
  EXPECT_TRUE(near(at(img, selected.minX() + 7, selected.midY()), Color{0, 0, 1, 1}));
  EXPECT_TRUE(near(at(img, other.minX() + 7, other.midY()), Color{0, 0, 0, 1}));
  // The badge sits in the selected cell's top-right corner, red.
  ASSERT_TRUE(cells[1]->badgeView());
  EXPECT_FALSE(cells[0]->badgeView());
  const Rect badge = cells[1]->badgeView()->frame();
  EXPECT_TRUE(
      near(at(img, selected.minX() + badge.minX() + 4, selected.minY() + badge.midY()), Color{1, 0, 0, 1}, 0.05));
  // Number label: a dark disc near the bottom right.
  const Color disc = at(img, selected.maxX() - 36 + 6, selected.minY() + 6 + 15);
  EXPECT_LT(disc.red + disc.green + disc.blue, 0.3);
  // The caption under the cell is drawn in white; nothing white under the panel's empty corner.
  int white = 0;
  for (double x = selected.minX(); x < selected.maxX(); ++x)
    for (double y = 2; y < selected.minY(); ++y)
      if (near(at(img, x, y), Color{1, 1, 1, 1}, 0.05)) ++white;
  EXPECT_GT(white, 20);
  // The rounded corner lets the desktop show through unchanged.
  EXPECT_FALSE(near(at(img, 1, img.pixelHeight() - 2), Color{0, 0, 0, 1}));
}

TEST_F(SwitcherPanelTest, RenderedPanelIsAReadablePNG) {
  load(appsJSON(3));
  Switcher& s = startSwitcher();
  flags(kCGEventFlagMaskCommand);
  press(vk::Tab, kCGEventFlagMaskCommand);
  const auto path = dir_ / "panel.png";
  ASSERT_TRUE(s.appWindow()->render().writePNG(path.string()).ok());
  auto read = Image::fromPNGFile(path.string());
  ASSERT_TRUE(read.ok()) << read.errorMessage();
  const Image back = *read;
  EXPECT_EQ(back.pixelWidth(), static_cast<int>(s.appWindow()->frame().width()));
  EXPECT_EQ(back.pixelHeight(), static_cast<int>(s.appWindow()->frame().height()));
}

// Each switch makes its panel anew: one over a backdrop that changed since the last shows the new
// one through its blur, never the last panel's, and one over the same backdrop as before shows
// the very same pixels.
TEST_F(SwitcherPanelTest, ANewPanelShowsTheBackdropBehindItNow) {
  load(appsJSON(3));
  set("WindowTransparecy", 0.2f);
  setColorForKey(Color{0, 0, 0, 1}, "WindowColor");
  Switcher& s = startSwitcher();
  auto panelOverWallpaper = [&](Color wallpaper) {
    desktop_->setWallpaper(wallpaper, wallpaper);
    flags(kCGEventFlagMaskCommand);
    press(vk::Tab, kCGEventFlagMaskCommand);
    EXPECT_TRUE(s.appWindow());
    const Image img = s.appWindow() ? s.appWindow()->render() : Image();
    press(vk::Escape, kCGEventFlagMaskCommand);
    flags(0);
    EXPECT_FALSE(s.appWindow());
    return img;
  };
  const Color blue{0, 0, 1, 1}, red{1, 0, 0, 1};
  const Image overBlue = panelOverWallpaper(blue);
  const Image overRed = panelOverWallpaper(red);
  const Image overBlueAgain = panelOverWallpaper(blue);
  ASSERT_TRUE(overBlue.isValid() && overRed.isValid() && overBlueAgain.isValid());
  auto pixelsDiffering = [](const Image& a, const Image& b) {
    int n = 0;
    for (int py = 0; py < a.pixelHeight(); ++py)
      for (int px = 0; px < a.pixelWidth(); ++px)
        if (!(a.pixel(px, py) == b.pixel(px, py))) ++n;
    return n;
  };
  ASSERT_EQ(overRed.pixelWidth(), overBlue.pixelWidth());
  ASSERT_EQ(overRed.pixelHeight(), overBlue.pixelHeight());
  EXPECT_GT(pixelsDiffering(overRed, overBlue), overBlue.pixelWidth() * overBlue.pixelHeight() / 10);
  ASSERT_EQ(overBlueAgain.pixelWidth(), overBlue.pixelWidth());
  ASSERT_EQ(overBlueAgain.pixelHeight(), overBlue.pixelHeight());
  EXPECT_EQ(pixelsDiffering(overBlueAgain, overBlue), 0);
}

struct LabelCase {
  uint64_t position;
  bool showNumKeys;
  const char* shown;  // nullptr: no label
};

TEST_F(SwitcherPanelTest, NumberLabelsFollowTheNumberKeys) {
  const LabelCase cases[] = {{0, true, "1"}, {8, true, "9"}, {9, true, "0"}, {10, true, nullptr}, {0, false, nullptr}};
  for (const auto& c : cases) {
    set("ShowNumKeys", c.showNumKeys);
    AppIconView cell(Rect(0, 0, 100, 100), c.position, "");
    const auto& sub = cell.indexView()->subviews();
    if (c.shown) {
      ASSERT_EQ(sub.size(), 1u);
      EXPECT_EQ(static_cast<TextField&>(*sub[0]).stringValue(), c.shown);
    } else {
      EXPECT_TRUE(sub.empty());
    }
    EXPECT_EQ(cell.indexView()->frame(), Rect(64, 6, 30, 30));
  }
}

struct BadgeCase {
  const char* text;
  int64_t badgesSize;
  Size size;
};

TEST_F(SwitcherPanelTest, BadgeSizes) {
  const BadgeCase cases[] = {{"3", 1, {25, 25}}, {"3", 0, {20, 20}}, {"7", 2, {25, 25}}};
  for (const auto& c : cases) {
    set("BadgesSize", c.badgesSize);
    AppIconView cell(Rect(0, 0, 100, 100), 0, c.text);
    ASSERT_TRUE(cell.badgeView());
    EXPECT_NEAR(cell.badgeView()->frame().size.width, c.size.width, 1e-5);
    EXPECT_NEAR(cell.badgeView()->frame().size.height, c.size.height, 1e-5);
    // Pinned to the top-right corner.
    EXPECT_NEAR(cell.badgeView()->frame().maxX(), 100, 1e-5);
    EXPECT_NEAR(cell.badgeView()->frame().maxY(), 100, 1e-5);
  }
  set("BadgesSize", int64_t(1));
  CustomBadge one("3", 1.0, false), two("12", 1.0, false);
  EXPECT_DOUBLE_EQ(one.textFontSize(), 14 * 1.2);
  EXPECT_DOUBLE_EQ(two.textFontSize(), 14);
  EXPECT_GT(two.frame().size.width, 25 + 2);  // measured text + characters + 25
  EXPECT_DOUBLE_EQ(CustomBadge("3", 1.5, false).frameLineWidth(), 2.375);
  EXPECT_DOUBLE_EQ(CustomBadge("3", 1.0, false).frameLineWidth(), 2.0);
  EXPECT_FALSE(AppIconView(Rect(0, 0, 50, 50), 0, "").badgeView());
}

TEST_F(SwitcherPanelTest, HoverAndClicksSelectCellsAndCaptionsMapToTheirCell) {
  load(appsJSON(4));
  Switcher& s = startSwitcher();
  flags(kCGEventFlagMaskCommand);
  press(vk::Tab, kCGEventFlagMaskCommand);
  AppListWindow* panel = s.appWindow();
  auto pointAt = [&](const Rect& r) {  // global top-left coordinates of a rectangle's centre
    return Point{panel->frame().minX() + r.midX(), 900 - (panel->frame().minY() + r.midY())};
  };
  const auto& cells = panel->appListView()->iconViews();
  const auto& captions = panel->appListView()->labelsViews();
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventMouseMoved, pointAt(cells[3]->frame())));
  EXPECT_EQ(s.selectedAppIndex(), 3);
  EXPECT_EQ(highlighted(), std::vector<int>{3});
  // A caption selects the cell above it, not a position past the list.
  Rect caption = captions[2]->frame();
  caption = Rect(caption.minX(), caption.maxY() - 12, caption.width(), 10);  // the caption's text line
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventMouseMoved, pointAt(caption)));
  EXPECT_EQ(s.selectedAppIndex(), 2);
  EXPECT_EQ(highlighted(), std::vector<int>{2});
  // With hover off only clicks select.
  set("DisableMouseHover", true);
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventMouseMoved, pointAt(cells[0]->frame())));
  EXPECT_EQ(s.selectedAppIndex(), 2);
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventLeftMouseDown, pointAt(cells[0]->frame())));
  EXPECT_EQ(s.selectedAppIndex(), 0);
  // The click only selects; the release switches.
  EXPECT_TRUE(actionsOf(DesktopAction::Kind::Activate).empty());
  flags(0);
  ASSERT_EQ(actionsOf(DesktopAction::Kind::Activate).size(), 1u);
  EXPECT_EQ(actionsOf(DesktopAction::Kind::Activate)[0].pid, 101);
}

TEST_F(SwitcherPanelTest, ClosePreviewOrdersPanelsOutAndThePanelStopsObservingWhenItGoes) {
  load(appsJSON(2));
  auto& center = NotificationCenter::defaultCenter();
  const size_t before = center.observerCount();
  {
    AppListWindow preview(desktop_->workspace().runningApplications());
    preview.makeKeyAndOrderFront();
    EXPECT_EQ(center.observerCount(), before + 1);
    center.post("ClosePreview");
    EXPECT_FALSE(preview.isVisible());
  }
  EXPECT_EQ(center.observerCount(), before);
  center.post("ClosePreview");  // nothing left to call
}

TEST_F(SwitcherPanelTest, HiddenApplicationsAreDimmedWhenSoSet) {
  load(appsJSON(2, R"(, {"pid": 150, "name": "Hidden", "hidden": true})",
                R"(, {"number": 50, "owner": 150, "title": "H", "bounds": [10, 10, 300, 300]})"));
  set("ShowHiddenApps", true);
  set("SemitransparentIcons", true);
  AppListWindow panel(AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList());
  const auto& cells = panel.appListView()->iconViews();
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_DOUBLE_EQ(cells[2]->alphaValue(), 0.5);
  EXPECT_DOUBLE_EQ(cells[0]->alphaValue(), 1.0);
}

// A cell given its icon with the cell's corners cut already draws as a cell clipping the plain
// icon to them, highlighted or not.
TEST_F(SwitcherPanelTest, ACellWithItsCornersCutDrawsAsOneClippingItsIcon) {
  setColorForKey(Color{0, 0, 1, 1}, "HighlightedColor");
  set("DrawBorder", true);
  const double c = 42.47;  // a size and a place between pixels, as the panel's cells have
  // A square icon, opaque to its corners, so only the cell's clip rounds them.
  Canvas square(64, 64);
  square.fillRect(Rect(0, 0, 64, 64), Color{0.9, 0.4, 0.1, 1});
  square.fillRect(Rect(0, 0, 32, 64), Color{0.1, 0.7, 0.3, 1});
  const Image plain = imageByScalingProportionallyToSize(square.snapshot(), {c, c}, true);
  const Image cut = AppIconView::imageWithCellCorners(plain);
  ASSERT_TRUE(cut.isValid());
  EXPECT_EQ(cut.size(), plain.size());
  const int bottom = plain.pixelHeight() - 1;  // the icon fills the bottom-left corner whole
  EXPECT_EQ(plain.pixel(0, bottom).alpha, 1);
  EXPECT_EQ(cut.pixel(0, bottom).alpha, 0);
  for (bool highlighted : {false, true}) {
    SCOPED_TRACE(highlighted ? "highlighted" : "plain");
    Image drawn[2];
    for (int withCut = 0; withCut < 2; ++withCut) {
      Canvas canvas(50, 50);
      canvas.fillRect(Rect(0, 0, 50, 50), Color{0.5, 0.5, 0.5, 1});
      AppIconView cell(Rect(3.4, 2.7, c, c), 3, "");
      cell.setImage(withCut ? cut : plain);
      cell.setImageHasCellCorners(withCut);
      cell.setIsHighlighted(highlighted);
      cell.display(canvas);
      drawn[withCut] = canvas.snapshot();
    }
    // The same pixels, but for the curve's antialiasing in the corners: cut on the icon's own
    // pixels and scaled with them, it comes out a little softer.
    int inside = 0, corners = 0;
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 50; ++x) {
        const Color p = drawn[0].pixel(x, y), q = drawn[1].pixel(x, y);
        const int d = std::max({int(std::lround(std::fabs(p.red - q.red) * 255)),
                                int(std::lround(std::fabs(p.green - q.green) * 255)),
                                int(std::lround(std::fabs(p.blue - q.blue) * 255))});
        // The cell spans 3.4 to 45.9 across and 4.8 to 47.3 down (rows from the top).
        const bool nearCorner = (x < 3 + 12 || x > 45 - 12) && (y < 4 + 12 || y > 47 - 12);
        (nearCorner ? corners : inside) = std::max(nearCorner ? corners : inside, d);
      }
    EXPECT_LE(inside, 4);
    EXPECT_LE(corners, 40);
  }
}

// A window that comes and goes again changes the cells' size and back: the icons scaled for the
// list before are still at hand when it comes back, and only for the lists of the last few panels.
TEST_F(SwitcherPanelTest, IconsScaledForARecentListAreNotScaledAgainWhenItComesBack) {
  // Each application an icon of its own colour (icons of one colour are one image).
  std::string json = appsJSON(12);
  char colour[8];
  for (size_t at = json.find("#336699"), i = 0; at != std::string::npos; at = json.find("#336699", at), ++i) {
    std::snprintf(colour, sizeof colour, "#%06zX", 0x102030 + i * 0x0A0B0C);
    json.replace(at, 7, colour);
  }
  load(json);
  set("IconSize", int64_t(7));  // 200-point icons: twelve and more in one row shrink with each one more
  Switcher& s = startSwitcher();
  const auto baseWindows = desktop_->windowServer().windowEntries();
  // A panel for the applications listed now; the size of its cells.
  auto showPanel = [&] {
    flags(kCGEventFlagMaskCommand);
    press(vk::Tab, kCGEventFlagMaskCommand);
    EXPECT_NE(s.appWindow(), nullptr);
    const double size = s.appWindow() ? s.appWindow()->appListView()->iconViews().front()->frame().width() : 0;
    press(vk::Escape, kCGEventFlagMaskCommand);
    flags(0);
    EXPECT_EQ(s.appWindow(), nullptr);
    return size;
  };
  // `extra` more applications, each with a window, than the twelve.
  auto listWithExtra = [&](int extra) {
    for (pid_t pid = 500; pid < 520; ++pid) desktop_->removeApplication(pid);
    auto windows = baseWindows;
    for (int i = 0; i < extra; ++i) {
      ApplicationInfo info;
      info.pid = 500 + i;
      info.name = "Extra" + std::to_string(i);
      info.bundleIdentifier = "org.test.extra" + std::to_string(i);
      info.icon = Image::generatedIcon(Color{0.8, 0.2, 0.1 * i, 1}, "E");
      desktop_->addApplication(std::move(info));
      WindowEntry w;
      w.number = uint32_t(900 + i);
      w.owner = 500 + i;
      w.title = "Extra";
      w.bounds = Rect(300, 300, 400, 300);
      windows.insert(windows.begin() + 1, w);
    }
    desktop_->setWindows(windows);
  };

  const double twelve = showPanel();
  const uint64_t afterFirst = AppListView::iconsScaled();
  listWithExtra(1);
  const double thirteen = showPanel();
  ASSERT_LT(thirteen, twelve);  // another size: every icon is scaled for it
  EXPECT_EQ(AppListView::iconsScaled(), afterFirst + 13);
  listWithExtra(0);
  EXPECT_EQ(showPanel(), twelve);
  EXPECT_EQ(AppListView::iconsScaled(), afterFirst + 13) << "the twelve icons of the first panel were scaled again";

  // Lists of five other sizes later, the first list's icons are no longer kept.
  for (int extra = 2; extra <= 6; ++extra) {
    listWithExtra(extra);
    showPanel();
  }
  const uint64_t before = AppListView::iconsScaled();
  listWithExtra(0);
  EXPECT_EQ(showPanel(), twelve);
  EXPECT_EQ(AppListView::iconsScaled(), before + 12);
  EXPECT_LE(AppListView::scaledIconPixelsKept(), size_t(4) * 1440 * 900);
}
