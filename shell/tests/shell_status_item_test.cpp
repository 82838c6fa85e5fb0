// The status-bar menu as a desktop with a tray shows it: the delegate hands the desktop an item
// whose menu is validated as it opens, with key equivalents people can read; choosing an entry
// runs the menu item's action; HideMenuBarIcon takes the item away and turning it off brings it
// back at the next set-up.
#include <algorithm>

#include "platform/desktop/status_item.h"
#include "shell/app_delegate.h"
#include "shell/preferences/preferences_window_controller.h"
#include "shell/tests/shell_fixture.h"
#include "switcher/settings_keys.h"

namespace {

// A tray that records the items shown in it.
struct RecordingTray {
  struct Item : platform::StatusItem {
    Item(RecordingTray& tray, platform::StatusItemModel m) : tray(tray), model(std::move(m)) { ++tray.live; }
    ~Item() override { --tray.live; }
    void menuChanged() override { ++tray.changes; }
    std::string hostKind() const override { return "test"; }
    RecordingTray& tray;
    platform::StatusItemModel model;
  };
  int live = 0, changes = 0;
  Item* last = nullptr;
};

const platform::StatusMenuEntry* titled(const std::vector<platform::StatusMenuEntry>& entries, const std::string& t) {
  for (const auto& e : entries) {
    if (e.title == t) return &e;
    if (const auto* found = titled(e.submenu, t)) return found;
  }
  return nullptr;
}

class ShellStatusItemTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    platform::setStatusItemFactory([this](platform::StatusItemModel model) {
      auto item = std::make_unique<RecordingTray::Item>(tray_, std::move(model));
      tray_.last = item.get();
      return item;
    });
  }
  void TearDown() override {
    platform::setStatusItemFactory(nullptr);
    ShellFixture::TearDown();
  }
  RecordingTray tray_;
};

TEST_F(ShellStatusItemTest, TheTrayShowsTheValidatedMenuAndChoosingRunsTheAction) {
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(96, platform::kCGEventFlagMaskControl), keys::ShowHiddenAppsKey);
  AppDelegate d;
  d.setMoveOffer([] {});
  d.applicationDidFinishLaunching();
  ASSERT_EQ(tray_.live, 1);
  ASSERT_NE(d.shownStatusItem(), nullptr);
  auto& model = tray_.last->model;
  EXPECT_EQ(model.title, "Kestrix");
  EXPECT_TRUE(model.icon.isValid());

  store_->setInteger(2, keys::ShowAppsIndex);  // changed after the menu was built: seen as it opens
  auto entries = model.menu();
  ASSERT_NE(titled(entries, "Preferences..."), nullptr);
  EXPECT_NE(titled(entries, "More Apps"), nullptr);
  const auto* all = titled(entries, "Set 'Show All Apps'");
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(all->checkable);
  EXPECT_TRUE(all->checked);
  const auto* hidden = titled(entries, "Set 'Show Hidden Apps'");
  ASSERT_NE(hidden, nullptr);
  // F5 with Control: readable, never a private-use character.
  EXPECT_EQ(hidden->keyText, "⌃F5");
  EXPECT_EQ(hidden->keyNames, (std::vector<std::string>{"Control", "F5"}));

  model.chosen(all->id);
  EXPECT_EQ(store_->integerForKey(keys::ShowAppsIndex), 0);
  EXPECT_GE(tray_.changes, 1);  // hosts holding a copy hear the new state
  EXPECT_FALSE(titled(model.menu(), "Set 'Show All Apps'")->checked);
  model.chosen(titled(entries, "Preferences...")->id);
  EXPECT_TRUE(d.preferencesWindowController().window().isVisible());
  model.chosen(99999);  // no such entry: nothing happens
  EXPECT_FALSE(d.terminated());

  store_->setBool(true, keys::HideMenuBarIcon);
  d.setupMenuItem();
  EXPECT_EQ(tray_.live, 0);
  EXPECT_EQ(d.shownStatusItem(), nullptr);
  store_->setBool(false, keys::HideMenuBarIcon);
  d.setupMenuItem();
  EXPECT_EQ(tray_.live, 1);
}

TEST_F(ShellStatusItemTest, HiddenAtLaunchShowsNoItem) {
  store_->setBool(true, keys::HideMenuBarIcon);
  AppDelegate d;
  d.setMoveOffer([] {});
  d.applicationDidFinishLaunching();
  EXPECT_EQ(tray_.live, 0);
}

}  // namespace
