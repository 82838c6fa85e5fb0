// Panel geometry, the screen extension, the panel's layout and the platform-class extensions.
#include <gtest/gtest.h>

#include "platform/desktop/canvas.h"
#include "switcher/extensions/array_extensions.h"
#include "switcher/extensions/image_extras.h"
#include "switcher/extensions/view_addition.h"
#include "switcher/global_sizes.h"
#include "switcher/extensions/screen_extension.h"
#include "switcher_fixture.h"

using namespace platform;

// Geometry tests that use the fixture's settings and desktop without adding anything.
class SwitcherGeometryTest : public SwitcherFixture {};

struct FrameCase {
  int64_t iconSize;
  double spacing;
  int64_t count;
  double iconSizeExpected;
  Rect frame;
};

// With IconSize 3 and spacing 10, five icons of 120 give width 5*120 + 6*10 = 660 and height
// 120+40 = 160. The panel is centred: x = 50 + (1340-660)/2 = 390 and y = 100 + (900-160)/2 = 470.
// Twelve icons fill the full 1340 width, so each icon is (1340 - 13*10)/12. Out-of-range IconSize
// values 9 and -1 both come out at 100.
TEST_F(SwitcherGeometryTest, PanelFrameWorkedExamples) {
  const FrameCase cases[] = {
      {3, 10, 5, 120, Rect(390, 470, 660, 160)},
      {3, 10, 12, (1340.0 - 130) / 12,
       Rect(50, 100 + (900 - (1340.0 - 130) / 12 - 40) / 2, 1340, (1340.0 - 130) / 12 + 40)},
      {9, 10, 1, 100, Rect(50 + (1340 - 110 - 10) / 2.0, 100 + (900 - 140) / 2.0, 120, 140)},
      {-1, 10, 1, 100, Rect(50 + (1340 - 110 - 10) / 2.0, 100 + (900 - 140) / 2.0, 120, 140)},
      {0, 0, 0, 60, Rect(50 + (1340 - 0) / 2.0, 100 + (900 - 100) / 2.0, 0, 100)},
  };
  load(R"({"screens": [{"frame": [0, 0, 1440, 900]}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE("IconSize " + std::to_string(c.iconSize) + ", count " + std::to_string(c.count));
    set("IconSize", c.iconSize);
    set("IconSpacing", c.spacing);
    // The icon size is checked on its own against a fixed 1340x900 frame, separately from the
    // whole panel frame.
    EXPECT_NEAR(GlobalSizes::iconSizeForFrame(Rect(0, 0, 1340, 900), c.count), c.iconSizeExpected, 1e-9);
    const Rect r = GlobalSizes::calculateSwitcherFrame(c.count);
    EXPECT_NEAR(r.origin.x, c.frame.origin.x, 1e-9);
    EXPECT_NEAR(r.origin.y, c.frame.origin.y, 1e-9);
    EXPECT_NEAR(r.size.width, c.frame.size.width, 1e-9);
    EXPECT_NEAR(r.size.height, c.frame.size.height, 1e-9);
  }
}

TEST_F(SwitcherGeometryTest, SizesStayPositiveWithoutAScreenOrRoom) {
  // The mouse at (5000, 5000) lies outside the only screen.
  load(R"({"screens": [{"frame": [0, 0, 300, 200]}], "mouse": [5000, 5000]})");
  set("IconSize", int64_t(7));
  set("IconSpacing", 20.0);
  // Even 50 icons on a 200x200 frame keep a positive size.
  EXPECT_GT(GlobalSizes::iconSizeForFrame(Rect(0, 0, 200, 200), 50), 0);
  EXPECT_DOUBLE_EQ(GlobalSizes::iconSizeForFrame(Rect(), 0), 200);  // no icons: the preferred size
  // The mouse is on no screen: the main screen takes its place.
  set("ShowOnScreen", int64_t(2));
  // ShowOnScreen 2 follows the mouse. Because the mouse is on no screen, the 300x200 main screen
  // is returned.
  ASSERT_TRUE(GlobalSizes::getActualScreen());
  EXPECT_EQ(GlobalSizes::getActualScreen()->frame, Rect(0, 0, 300, 200));
  EXPECT_GT(GlobalSizes::calculateSwitcherFrame(40).size.width, 0);
  // No desktop screens at all.
  load(R"({"screens": [{"frame": [0, 0, 10, 10]}]})");
  // Even a 10x10 screen gives the panel a positive height.
  EXPECT_GT(GlobalSizes::calculateSwitcherFrame(3).size.height, 0);
}

TEST_F(SwitcherGeometryTest, ScreenExtension) {
  // The mouse at (2000, 500) falls inside the second screen, which spans x from 1440 to 2720.
  load(R"({"screens": [{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 70, 1440, 808]},
                       {"frame": [1440, 100, 1280, 800]}], "mouse": [2000, 500]})");
  const auto screens = desktop_->screenLayout().screens();
  EXPECT_EQ(ScreenPH::originScreen()->frame, screens[0].frame);
  EXPECT_EQ(ScreenPH::currentScreenForMouseLocation()->frame, screens[1].frame);
  // Conversion flips to a top-left origin against the 900-high first screen: 900 - (100+800) = 0.
  EXPECT_EQ(ScreenPH::frameIncludingDockAndMenu(screens[1]), Rect(1440, 0, 1280, 800));
  // The visible frame flips the same way: 900 - (70+808) = 22.
  EXPECT_EQ(ScreenPH::frameWithoutDockOrMenu(screens[0]), Rect(0, 22, 1440, 808));
  // nextScreen wraps from the last screen to the first, and previousScreen wraps from the first to
  // the last.
  EXPECT_EQ(ScreenPH::nextScreen(screens[1]), screens[0]);
  EXPECT_EQ(ScreenPH::previousScreen(screens[0]), screens[1]);
  // 900 - 100 = 800.
  EXPECT_EQ(ScreenPH::flipPoint(screens[0], {10, 100}), (Point{10, 800}));
  // The point becomes relative to screen 1's origin: 1500-1440 = 60 and 300-100 = 200.
  EXPECT_EQ(ScreenPH::convertPointToScreenCoordinates(screens[1], {1500, 300}), (Point{60, 200}));
  EXPECT_TRUE(ScreenPH::rotateTo(screens[1], 90));
  EXPECT_EQ(desktop_->actionLog().actions().back().kind, DesktopAction::Kind::DisplayProbe);
  EXPECT_EQ(desktop_->actionLog().actions().back().keyCode, 0x400);
  load(R"({"screens": [{"frame": [0, 0, 800, 600]}]})");
  // With a single screen, nextScreen returns that same screen.
  EXPECT_EQ(ScreenPH::nextScreen(desktop_->screenLayout().screens()[0]), desktop_->screenLayout().screens()[0]);
}

// Five apps with IconSize 3 and spacing 10 give the same 660x160 frame as the first worked
// example.
TEST_F(SwitcherGeometryTest, PanelLayoutWithAndWithoutCaptions) {
  load(appsJSON(5));
  set("IconSize", int64_t(3));
  set("IconSpacing", 10.0);
  {
    AppListWindow panel(desktop_->workspace().runningApplications());
    EXPECT_EQ(panel.frame(), Rect(390, 470, 660, 160));
    const auto& cells = panel.appListView()->iconViews();
    const auto& captions = panel.appListView()->labelsViews();
    ASSERT_EQ(cells.size(), 5u);
    // With captions, the cells shrink from 120 to 113. The step between cells stays 130, which is
    // 120 plus the spacing of 10.
    EXPECT_EQ(cells[0]->frame(), Rect(15, 30, 113, 113));
    EXPECT_EQ(cells[1]->frame(), Rect(145, 30, 113, 113));
    ASSERT_EQ(captions.size(), 5u);
    EXPECT_EQ(captions[0]->frame(), Rect(10, -83, 118, 113));
    EXPECT_EQ(captions[0]->font().size, 13);
    EXPECT_TRUE(captions[0]->font().bold);
    EXPECT_EQ(captions[3]->tag(), 103);
    EXPECT_EQ(captions[3]->stringValue(), "App3");
  }
  set("HideCaptions", true);
  AppListWindow panel(desktop_->workspace().runningApplications());
  const auto& cells = panel.appListView()->iconViews();
  // Without captions, the cells keep the full 120 and sit at the spacing margin.
  EXPECT_EQ(cells[0]->frame(), Rect(10, 20, 120, 120));
  EXPECT_TRUE(panel.appListView()->labelsViews().empty());
}

// Holding Cmd and pressing Tab shows the panel. Cmd+Q then quits the selected entry while the
// panel is still up.
TEST_F(SwitcherGeometryTest, QuittingAnEntryRenumbersTheCellsAndKeepsThePanelCentred) {
  load(appsJSON(4));
  Switcher& s = startSwitcher();
  flags(kCGEventFlagMaskCommand);
  press(vk::Tab, kCGEventFlagMaskCommand);
  const Rect before = s.appWindow()->frame();
  press(vk::Q, kCGEventFlagMaskCommand);
  const Rect after = s.appWindow()->frame();
  const auto& cells = s.appWindow()->appListView()->iconViews();
  ASSERT_EQ(cells.size(), 3u);
  // The remaining cells are retagged 0, 1 and 2 with no gap.
  for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i]->tag(), static_cast<int64_t>(i));
  EXPECT_LT(after.size.width, before.size.width);
  // The panel narrows but keeps its horizontal centre.
  EXPECT_DOUBLE_EQ(after.midX(), before.midX());
}

struct ScaleCase {
  Size source, target;
  Rect drawn;
};

TEST_F(SwitcherGeometryTest, ProportionalScaling) {
  // 512x512 into 100x80 scales to 80x80, centred at x = (100-80)/2 = 10. 200x100 into 100x100
  // becomes 100x50 at y = 25. A 50x50 source scales up to fill 100x100.
  const ScaleCase cases[] = {
      {{512, 512}, {100, 80}, Rect(10, 0, 80, 80)},
      {{200, 100}, {100, 100}, Rect(0, 25, 100, 50)},
      {{64, 64}, {64, 64}, Rect(0, 0, 64, 64)},
      {{50, 50}, {100, 100}, Rect(0, 0, 100, 100)},
  };
  for (const auto& c : cases) EXPECT_EQ(proportionalDrawingRect(c.source, c.target), c.drawn);
  // The scaled image carries the icon centred: clear at the sides, opaque in the middle.
  Canvas icon(512, 512);
  icon.fillRect(Rect(0, 0, 512, 512), Color{1, 0, 0, 1});
  const Image scaled = imageByScalingProportionallyToSize(icon.snapshot(), {100, 80});
  EXPECT_EQ(scaled.size(), (Size{100, 80}));
  // Pixels at x = 5 and x = 95 lie outside the drawn span from 10 to 90, so they stay clear.
  EXPECT_EQ(scaled.pixel(5, 40).alpha, 0);
  EXPECT_EQ(scaled.pixel(50, 40), (Color{1, 0, 0, 1}));
  EXPECT_EQ(scaled.pixel(95, 40).alpha, 0);
  // An invalid image passed in gives an invalid result.
  EXPECT_FALSE(imageByScalingProportionallyToSize(Image(), {10, 10}).isValid());
}

TEST_F(SwitcherGeometryTest, ViewAndWindowAccessorsKeepWhatTheyDoNotName) {
  View v(Rect(10, 20, 30, 40));
  // setRight moves the view without changing its width: x = 100 - 30 = 70.
  view_addition::setRight(v, 100);
  EXPECT_EQ(v.frame(), Rect(70, 20, 30, 40));
  // setBottom sets the frame's maxY: y = 100 - 40 = 60.
  view_addition::setBottom(v, 100);
  EXPECT_EQ(v.frame(), Rect(70, 60, 30, 40));
  EXPECT_EQ(view_addition::bottom(v), 100);
  // The result is 15, half the width, measured within the view's own bounds rather than from the
  // frame's midX.
  EXPECT_EQ(view_addition::centerX(v), 15);
  auto child = std::make_shared<TextField>(Rect(0, 0, 1, 1));
  v.addSubview(child);
  EXPECT_EQ(view_addition::descendantOrSelfWithClass<TextField>(v), child.get());
  Window w(Rect(0, 0, 200, 100), 0, 2, false, std::nullopt);
  // setHeight keeps the origin and the width.
  window_addition::setHeight(w, 300);
  EXPECT_EQ(w.frame(), Rect(0, 0, 200, 300));
}

struct MoveCase {
  // s is the source index and d the destination. x is an index that is moved along with the items.
  uint64_t s, d, x;
  bool moved;
  uint64_t dAfter, xAfter;
};

TEST_F(SwitcherGeometryTest, ArrayExtensions) {
  // Source 2 moving to 5 lowers d to 4, and x = 3 shifts down to 2. Source 4 moving to 1 keeps d,
  // and x = 2 shifts up to 3. A move to the same index, or to the slot just after the source, is
  // not a move. When x equals the source it follows the item to the new d = 3.
  const MoveCase cases[] = {{2, 5, 3, true, 4, 2},
                            {4, 1, 2, true, 1, 3},
                            {3, 3, 1, false, 3, 1},
                            {2, 3, 0, false, 3, 0},
                            {1, 4, 1, true, 3, 3}};
  for (const auto& c : cases) {
    uint64_t s = c.s, d = c.d, x = c.x;
    EXPECT_EQ(array_ext::moveSource(s, d, x), c.moved);
    EXPECT_EQ(d, c.dAfter);
    EXPECT_EQ(x, c.xAfter);
  }
  const std::vector<int> a{1, 2, 3};
  // Index 3 is one past the end, so the result is std::nullopt.
  EXPECT_EQ(array_ext::safeObjectAtIndex(a, 3), std::nullopt);
  EXPECT_EQ(array_ext::safeObjectAtIndex(a, 2), 3);
  // A negative index returns an unchanged copy.
  EXPECT_EQ(array_ext::arrayByReplacingObjectAtIndex(a, -1, 9), a);
  EXPECT_EQ(array_ext::arrayByAddingObjectToFront(a, std::optional<int>(0)), (std::vector<int>{0, 1, 2, 3}));
  // An insert index may equal the size (3) but not go beyond it.
  EXPECT_TRUE(array_ext::validInsertIndex(a, 3));
  EXPECT_FALSE(array_ext::validInsertIndex(a, 4));
  // From {3, 1, 3} the expected result is {1, 3}.
  EXPECT_EQ(array_ext::arrayByRemovingDuplicates(std::vector<int>{3, 1, 3}), (std::vector<int>{1, 3}));
}

struct OddScreenCase {
  const char* what;
  const char* screens;  // the desktop's "screens"
  int apps;
  int64_t iconSize;
  double spacing;
  int rowsAtLeast;
  bool legible;   // rows of cells at least of the legible size
  bool cellsFit;  // every cell inside the panel (not so with hundreds of cells on a tiny screen)
};

// Whatever the screen, the count and the settings, the panel lies inside the visible frame of
// its screen, its cells lie inside it without overlapping, and they read in list order.
TEST_F(SwitcherGeometryTest, PanelStaysInsideTheVisibleFrame) {
  // The cases cover many apps, a tiny screen, extreme spacing, a second screen at a negative y,
  // and 1000 cells that cannot all fit.
  const OddScreenCase cases[] = {
      {"60 applications on 1440x900", R"([{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 70, 1440, 808]}])", 60, 1,
       20, 2, true, true},
      {"a 320x240 screen", R"([{"frame": [0, 0, 320, 240], "visibleFrame": [0, 0, 320, 218]}])", 5, 1, 20, 1, false,
       true},
      {"negative spacing", R"([{"frame": [0, 0, 1440, 900]}])", 12, 1, -500, 1, true, true},
      {"spacing of 1e308", R"([{"frame": [0, 0, 1440, 900]}])", 12, 1, 1e308, 1, true, true},
      {"300 applications on a small screen", R"([{"frame": [0, 0, 800, 600], "visibleFrame": [0, 40, 800, 520]}])", 300,
       7, 20, 2, false, true},
      {"a second screen to the right", R"([{"frame": [0, 0, 1440, 900]}, {"frame": [1440, -200, 1024, 768],
        "visibleFrame": [1440, -150, 1024, 690]}])",
       30, 3, 10, 2, true, true},
      {"1000 applications on 320x240", R"([{"frame": [0, 0, 320, 240]}])", 1000, 1, 20, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string json = appsJSON(c.apps);
    const std::string standard = R"([{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 70, 1440, 808]}])";
    // This swaps appsJSON's standard screens text for the case's screens. It relies on appsJSON
    // writing exactly that text.
    json.replace(json.find(standard), standard.size(), c.screens);
    load(json);
    set("IconSize", c.iconSize);
    set("IconSpacing", c.spacing);
    set("ShowOnScreen", int64_t(std::string(c.what).find("second") != std::string::npos ? 2 : 0));
    if (std::string(c.what).find("second") != std::string::npos) desktop_->setMouseLocation({1600, 100});

    const auto screen = GlobalSizes::getActualScreen();
    ASSERT_TRUE(screen);
    const PanelLayout layout = GlobalSizes::panelLayout(c.apps);
    EXPECT_GE(layout.rows, c.rowsAtLeast);
    EXPECT_GE(layout.iconSize, GlobalSizes::kMinimumIconSize);
    // The minimum is whichever is smaller, the legible size or the default size, with a small
    // tolerance.
    if (c.legible) {
      EXPECT_GE(layout.iconSize,
                std::min(GlobalSizes::kSmallestLegibleIconSize, GlobalSizes::iconSizeDefault()) - 1e-9);
    }

    AppListWindow panel(
        AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppListShowAll(true, true, true));
    const Rect f = panel.frame();  // global
    const Rect& visible = screen->visibleFrame;
    // The panel's global frame must lie within the chosen screen's visible frame, allowing 1e-9
    // for rounding.
    EXPECT_GE(f.minX(), visible.minX() - 1e-9);
    EXPECT_LE(f.maxX(), visible.maxX() + 1e-9);
    EXPECT_GE(f.minY(), visible.minY() - 1e-9);
    EXPECT_LE(f.maxY(), visible.maxY() + 1e-9);

    const auto& cells = panel.appListView()->iconViews();
    ASSERT_EQ(cells.size(), static_cast<size_t>(c.apps));
    // Only the 1000-app case skips the check that cells fit.
    if (!c.cellsFit) continue;
    // Cell frames are in the list view's own coordinates, so they are compared against its bounds.
    const Rect bounds = panel.appListView()->bounds();
    for (size_t i = 0; i < cells.size(); ++i) {
      const Rect cell = cells[i]->frame();
      EXPECT_GE(cell.minX(), bounds.minX() - 1e-9) << i;
      EXPECT_LE(cell.maxX(), bounds.maxX() + 1e-9) << i;
      EXPECT_GE(cell.minY(), bounds.minY() - 1e-9) << i;
      EXPECT_LE(cell.maxY(), bounds.maxY() + 1e-9) << i;
      // The first cell has no neighbour before it to check for overlap or order.
      if (i == 0) continue;
      const Rect before = cells[i - 1]->frame();
      EXPECT_FALSE(cell.intersects(before)) << i;
      // Reading order: right of the one before on its row, or on a lower row.
      EXPECT_TRUE((cell.minY() == before.minY() && cell.minX() > before.minX()) || cell.maxY() <= before.minY()) << i;
    }
  }
}
