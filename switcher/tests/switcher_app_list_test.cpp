// Which applications the panel lists, and in which order.
#include <gtest/gtest.h>

#include "switcher/app_list_manager.h"
#include "switcher_fixture.h"

using namespace platform;

namespace {
// Front to back: Alpha's front window, a translucent one, a floating one, a zero-sized one, one
// off the screen, Theta, the file manager, Alpha's second window, then a hidden regular and a
// hidden accessory application's windows.
const char* kFilterDesktop = R"({
  "screens": [{"frame": [0, 0, 1440, 900]}],
  "applications": [
    {"pid": 1, "name": "Files", "bundleIdentifier": "com.apple.finder"},
    {"pid": 2, "name": "Alpha"}, {"pid": 3, "name": "Beta"}, {"pid": 4, "name": "Gamma"},
    {"pid": 5, "name": "Delta"}, {"pid": 6, "name": "Epsilon"},
    {"pid": 7, "name": "Zeta", "hidden": true},
    {"pid": 8, "name": "Eta", "hidden": true, "activationPolicy": "accessory"},
    {"pid": 9, "name": "Theta"}
  ],
  "windows": [
    {"number": 21, "owner": 2, "title": "a", "bounds": [10, 10, 500, 400]},
    {"number": 31, "owner": 3, "title": "b", "alpha": 0.99, "bounds": [10, 10, 500, 400]},
    {"number": 41, "owner": 4, "title": "c", "layer": 3, "bounds": [10, 10, 500, 400]},
    {"number": 51, "owner": 5, "title": "d", "bounds": [10, 10, 0, 400]},
    {"number": 61, "owner": 6, "title": "e", "bounds": [3000, 10, 500, 400]},
    {"number": 91, "owner": 9, "title": "t", "bounds": [10, 10, 500, 400]},
    {"number": 11, "owner": 1, "title": "f", "bounds": [10, 10, 500, 400]},
    {"number": 22, "owner": 2, "title": "a2", "bounds": [10, 10, 500, 400]},
    {"number": 71, "owner": 7, "title": "z", "bounds": [10, 10, 500, 400]},
    {"number": 81, "owner": 8, "title": "h", "bounds": [10, 10, 500, 400]}
  ],
  "order": [9, 2, 1, 3, 4, 5, 6, 7, 8]
})";

// Maps a list to its applications' localized names in order, for readable comparisons.
std::vector<std::string> names(const AppList& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a->localizedName());
  return out;
}
}  // namespace

class SwitcherAppListTest : public SwitcherFixture {};

// Each case names its scenario, sets ShowAppsIndex, ShowHiddenApps and AlwaysShowFinder, and lists
// the expected names.
struct FilterCase {
  const char* what;
  int64_t mode;
  bool showHidden;
  bool alwaysShowFinder;
  std::vector<std::string> expected;
};

// In mode 0 Beta (alpha 0.99), Gamma (layer 3), Delta (zero width) and Epsilon (off screen) drop
// out, and Alpha appears once despite two windows. Modes 1 and 2 follow the "order" array. Eta, an
// accessory application, appears in no case.
TEST_F(SwitcherAppListTest, FilterTable) {
  const FilterCase cases[] = {
      {"mode 0: once each, at the frontmost opaque layer-0 on-screen window",
       0,
       false,
       false,
       {"Alpha", "Theta", "Files"}},
      {"mode 0 with hidden regular applications appended", 0, true, false, {"Alpha", "Theta", "Files", "Zeta"}},
      {"mode 0 with the file manager first", 0, false, true, {"Files", "Alpha", "Theta"}},
      {"mode 1: front-to-back order of regular applications",
       1,
       false,
       false,
       {"Theta", "Alpha", "Files", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"}},
      {"mode 2 equals mode 1",
       2,
       false,
       false,
       {"Theta", "Alpha", "Files", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"}},
      {"mode 1 with the file manager moved from position 2",
       1,
       false,
       true,
       {"Files", "Theta", "Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reloads the desktop before applying its settings, so no state carries over from
    // the previous case.
    load(kFilterDesktop);
    set("ShowAppsIndex", c.mode);
    set("ShowHiddenApps", c.showHidden);
    set("AlwaysShowFinder", c.alwaysShowFinder);
    EXPECT_EQ(names(AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList()), c.expected);
  }
}

// Files owns no window yet is still placed first when AlwaysShowFinder is on.
TEST_F(SwitcherAppListTest, TheFileManagerIsInsertedWhenItHasNoWindows) {
  load(R"({"screens": [{"frame": [0, 0, 800, 600]}],
           "applications": [{"pid": 1, "name": "Files", "bundleIdentifier": "com.apple.finder"},
                            {"pid": 2, "name": "A"}],
           "windows": [{"number": 1, "owner": 2, "bounds": [0, 0, 100, 100]}]})");
  set("AlwaysShowFinder", true);
  EXPECT_EQ(names(AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList()),
            (std::vector<std::string>{"Files", "A"}));
}

// Under default settings the preview list follows the "order" array with hidden Zeta included and
// accessory Eta left out.
TEST_F(SwitcherAppListTest, PreviewListHasEverythingInFrontToBackOrder) {
  load(kFilterDesktop);
  EXPECT_EQ(names(AppListManager(&desktop_->workspace(), &desktop_->windowServer()).tempListForPreview()),
            (std::vector<std::string>{"Theta", "Alpha", "Files", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"}));
}

// The mouse at y 1200 lies in the second frame (900 to 1700). Window 2 at y -700 with height 300
// fits in the upper screen's top-left span of -800 to 0, so mode 2 shows only Up and mode 0 only
// Down.
TEST_F(SwitcherAppListTest, ScreenCheckComparesInOneCoordinateSystem) {
  // A second screen stands above the main one; in top-left coordinates it spans y -800 to 0.
  load(R"({"screens": [{"frame": [0, 0, 1440, 900]}, {"frame": [0, 900, 1280, 800]}],
           "mouse": [600, 1200],
           "applications": [{"pid": 1, "name": "Up"}, {"pid": 2, "name": "Down"}],
           "windows": [{"number": 1, "owner": 2, "bounds": [100, 100, 400, 300]},
                       {"number": 2, "owner": 1, "bounds": [100, -700, 400, 300]}]})");
  set("ShowOnScreen", int64_t(2));  // the screen under the mouse: the upper one
  EXPECT_EQ(names(AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList()),
            std::vector<std::string>{"Up"});
  set("ShowOnScreen", int64_t(0));
  EXPECT_EQ(names(AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList()),
            std::vector<std::string>{"Down"});
}

// With 200 applications, both modes return every one of them.
TEST_F(SwitcherAppListTest, NoCapOnTheNumberOfApplications) {
  load(appsJSON(200));
  set("ShowAppsIndex", int64_t(1));
  EXPECT_EQ(AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList().size(), 200u);
  set("ShowAppsIndex", int64_t(0));
  EXPECT_EQ(AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList().size(), 200u);
}

// Activating Gamma moves it to the head of the front-to-back order that mode 1 follows.
TEST_F(SwitcherAppListTest, ActivationMovesAnApplicationToTheFrontOfTheOrder) {
  load(kFilterDesktop);
  set("ShowAppsIndex", int64_t(1));
  desktop_->workspace().runningApplicationWithProcessIdentifier(4)->activateWithOptions(
      NSApplicationActivateAllWindows);
  EXPECT_EQ(names(AppListManager(&desktop_->workspace(), &desktop_->windowServer()).getAppList()).front(), "Gamma");
}

// moveObjectAtIndex removes the entry and then inserts it at the target. Moving App3 from 0 to 3
// therefore leaves it at index 2, after App0 and App1.
TEST_F(SwitcherAppListTest, MovingAnEntryFollowsTheReorderingRule) {
  load(appsJSON(5));
  AppList list = desktop_->workspace().runningApplications();
  moveObjectAtIndex(list, 3, 0);
  EXPECT_EQ(names(list), (std::vector<std::string>{"App3", "App0", "App1", "App2", "App4"}));
  moveObjectAtIndex(list, 0, 3);  // moving down lands one before the index
  EXPECT_EQ(names(list), (std::vector<std::string>{"App0", "App1", "App3", "App2", "App4"}));
}
