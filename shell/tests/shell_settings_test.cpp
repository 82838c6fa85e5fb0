// The settings the launch writes: defaults in their order, the colour and activation-key
// migrations, the late default, and the strict stored forms of colours and shortcuts.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"
#include "shell/app_settings.h"
#include "switcher/color_data.h"
#include "switcher/shortcuts/hk_shortcut.h"
#include "platform/settings/user_defaults.h"

using platform::Color;
using platform::Value;

// Each test gets a fresh settings store in its own temporary folder, installed through
// ScopedUserDefaults so that AppSettings and the colour and shortcut helpers read and write the
// same store the tests inspect through store_.
class ShellSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here stops the test before it runs, so no store is ever opened under a
    // folder that was not created.
    ASSERT_TRUE(temp_.created());
    dir_ = temp_.path();
    store_ = std::make_unique<platform::Settings>(dir_ / "settings");
    scope_ = std::make_unique<ScopedUserDefaults>(*store_);
  }
  // The scope was built from *store_, so it is released first, while the store it refers to still
  // exists.
  void TearDown() override {
    scope_.reset();
    store_.reset();
  }
  // Declared first, the folder is destroyed last, after the store that keeps its file inside it.
  kx_test::TempFolder temp_{"kx-shell-settings"};
  std::filesystem::path dir_;
  std::unique_ptr<platform::Settings> store_;
  std::unique_ptr<ScopedUserDefaults> scope_;
};

TEST_F(ShellSettingsTest, FirstLaunchWritesEveryDefaultInOrderThenMigratesColours) {
  std::vector<std::string> written;
  // Each observer records a key as it is written, so the vector shows both which keys the call
  // writes and in what order.
  for (const auto& key : AppSettings::firstLaunchKeys())
    store_->addObserver(key, [&](const std::string& k, const Value&) { written.push_back(k); });
  AppSettings::writeMissingDefaults();
  // Equality means every first-launch key is written exactly once, in list order, and nothing else
  // is written.
  EXPECT_EQ(written, AppSettings::firstLaunchKeys());
  EXPECT_EQ(written.front(), "IconSize");
  EXPECT_EQ(written.back(), "SelectionBorderWidth");

  AppSettings::runLaunchDefaultsAndMigrations();
  // The colour migration replaces the default window colour with the grey at alpha 0.8 and sets
  // the ColorsMigrated4 marker.
  EXPECT_EQ(colorForKey("WindowColor"), (Color{0.258824, 0.258824, 0.258824, 0.8}));
  EXPECT_FLOAT_EQ(store_->floatForKey("WindowTransparecy"), 0.7f);
  EXPECT_TRUE(store_->boolForKey("ColorsMigrated4"));
  EXPECT_EQ(store_->integerForKey("IconSize"), 1);
  EXPECT_EQ(store_->stringForKey("CommandKey"), "⌘ (Command)");
  EXPECT_FLOAT_EQ(store_->floatForKey("IconSpacing"), 20.0f);
  EXPECT_FLOAT_EQ(store_->floatForKey("SelectionBorderWidth"), 2.5f);
  EXPECT_EQ(store_->integerForKey("ShowOnScreen"), 1);
  EXPECT_TRUE(store_->boolForKey("ShowNumKeys"));
  EXPECT_TRUE(store_->boolForKey("SemitransparentIcons"));
  EXPECT_TRUE(store_->boolForKey("AppBadges"));
  EXPECT_EQ(store_->integerForKey("CommandKeyIndex"), 0);
  // With CommandKey at "⌘ (Command)" the activation-key migration picks index 0 and stores that
  // same index as its marker.
  EXPECT_EQ(store_->objectForKey("CommandKeyIndexMigrated"), Value(int64_t(0)));
  // ShowAppsIndex is not among the first-launch keys; only writeLateDefaults adds it, as the next
  // two lines check.
  EXPECT_FALSE(store_->containsKey("ShowAppsIndex"));
  AppSettings::writeLateDefaults();
  EXPECT_EQ(store_->objectForKey("ShowAppsIndex"), Value(int64_t(0)));
}

// Defaults and late defaults fill in only missing keys, so values stored beforehand, such as
// IconSize 4 and ShowAppsIndex 3, survive both calls.
TEST_F(ShellSettingsTest, StoredValuesAreKept) {
  store_->setInteger(4, "IconSize");
  store_->setBool(true, "ShowHiddenApps");
  store_->setInteger(3, "ShowAppsIndex");
  AppSettings::runLaunchDefaultsAndMigrations();
  AppSettings::writeLateDefaults();
  EXPECT_EQ(store_->integerForKey("IconSize"), 4);
  EXPECT_TRUE(store_->boolForKey("ShowHiddenApps"));
  EXPECT_EQ(store_->integerForKey("ShowAppsIndex"), 3);
}

// A storedBorder of nullopt leaves BorderColor unset; alreadyMigrated presets the ColorsMigrated4
// marker before the migration runs.
struct ColourMigrationCase {
  const char* what;
  bool alreadyMigrated;
  std::optional<Color> storedBorder;
  Color borderAfter;
  Color windowAfter;
};

TEST_F(ShellSettingsTest, ColourMigrationTable) {
  const Color red{1, 0, 0, 1}, blue{0, 0, 1, 1};
  const Color grey{0.258824, 0.258824, 0.258824, 0.8};
  const ColourMigrationCase cases[] = {
      {"a stored border colour survives", false, red, red, grey},
      {"an absent border colour becomes white", false, std::nullopt, Color::white(), grey},
      {"already migrated: every colour kept", true, red, red, blue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty store, so one row's values and marker cannot leak into the
    // next.
    for (const auto& [k, v] : store_->persistentDomain()) store_->removeObjectForKey(k);
    if (c.alreadyMigrated) store_->setBool(true, "ColorsMigrated4");
    if (c.storedBorder) setColorForKey(*c.storedBorder, "BorderColor");
    // The window colour is always stored as blue, so grey afterwards shows the migration ran, and
    // blue shows it was skipped.
    setColorForKey(blue, "WindowColor");
    AppSettings::migrateColors();
    // value_or(clear) makes an absent border compare unequal to both red and white, so every row
    // really checks the stored colour.
    EXPECT_EQ(colorForKey("BorderColor").value_or(Color::clear()), c.borderAfter);
    EXPECT_EQ(colorForKey("WindowColor"), c.windowAfter);
    // The marker is set after every run, including the row where it was already present.
    EXPECT_TRUE(store_->boolForKey("ColorsMigrated4"));
  }
}

struct KeyMigrationCase {
  std::optional<std::string> commandKey;
  std::optional<int64_t> alreadyMigrated;
  int64_t index;
};

// Option maps to 2 and Control to 1; Command, a missing key and an unknown string all map to 0.
TEST_F(ShellSettingsTest, ActivationKeyMigrationTable) {
  const KeyMigrationCase cases[] = {
      {"⌥ (Option)", std::nullopt, 2},
      {"⌃ (Control)", std::nullopt, 1},
      {"⌘ (Command)", std::nullopt, 0},
      {std::nullopt, std::nullopt, 0},
      {"something else", std::nullopt, 0},
      {"⌥ (Option)", int64_t(0), 5},  // migrated before (marker 0, index 5 since): nothing changes
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : store_->persistentDomain()) store_->removeObjectForKey(k);
    if (c.commandKey) store_->setObject(Value(*c.commandKey), "CommandKey");
    if (c.alreadyMigrated) {
      store_->setInteger(*c.alreadyMigrated, "CommandKeyIndexMigrated");
      // Index 5 is not a result the mapping produces, so any second migration would show up as a
      // change.
      store_->setInteger(5, "CommandKeyIndex");
    }
    AppSettings::migrateActivationKey();
    EXPECT_EQ(store_->integerForKey("CommandKeyIndex"), c.index);
    if (!c.alreadyMigrated) {
      EXPECT_EQ(store_->objectForKey("CommandKeyIndexMigrated"), Value(c.index));
    }
    // A later change of the old key changes nothing.
    store_->setObject(Value("⌃ (Control)"), "CommandKey");
    // Control would map to 1, so an unchanged index proves the stored marker blocks any repeat
    // migration.
    AppSettings::migrateActivationKey();
    EXPECT_EQ(store_->integerForKey("CommandKeyIndex"), c.index);
  }
}

TEST_F(ShellSettingsTest, MalformedColourDataDecodesToNoneAndIsNotOverwritten) {
  const platform::Bytes good = archivedColorData(Color{0.5, 0.25, 1, 0.75});
  EXPECT_EQ(unarchiveColorData(good), (Color{0.5, 0.25, 1, 0.75}));
  // Rejected inputs are empty data, data too short, 36 bytes of 0xff, a wrong leading tag, one
  // trailing byte, a component above 1 and a NaN component.
  std::vector<platform::Bytes> bad = {{}, {'R', 'G', 'B', 'A'}, platform::Bytes(36, 0xff)};
  platform::Bytes wrongTag = good;
  wrongTag[0] = 'X';
  bad.push_back(wrongTag);
  platform::Bytes tooLong = good;
  tooLong.push_back(0);
  bad.push_back(tooLong);
  bad.push_back(archivedColorData(Color{2, 0, 0, 1}));  // out of range
  bad.push_back(archivedColorData(Color{std::nan(""), 0, 0, 1}));
  for (const auto& b : bad) EXPECT_EQ(unarchiveColorData(b), std::nullopt);

  // Data of any content counts as present for the launch; readers fall back to their default.
  store_->setObject(Value(platform::Bytes{1, 2, 3}), "BorderColor");
  store_->setObject(Value("not data"), "CaptionColor");
  // BorderColor holds data, so it counts as present and is left alone even though it decodes to
  // nothing; CaptionColor holds a string, so the default white is written.
  AppSettings::writeMissingDefaults();
  EXPECT_EQ(store_->dataForKey("BorderColor"), (platform::Bytes{1, 2, 3}));
  EXPECT_EQ(colorForKey("BorderColor"), std::nullopt);
  EXPECT_EQ(colorForKey("CaptionColor"), Color::white());  // a non-data value counted as missing
}

TEST_F(ShellSettingsTest, ShortcutsRoundTripAndMalformedArchivesDecodeToNone) {
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(48, 0x180000 | 0x1), "ShowAllAppsKey");
  auto back = shortcutForKey("ShowAllAppsKey");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->keyCode(), 48);
  EXPECT_EQ(back->modifierFlags(), 0x180000u);  // masked to the four modifiers
  // A shortcut with no key is still stored, and it reads back as a shortcut holding kNoKey rather
  // than as nothing.
  setShortcutForKey(std::make_shared<HKShortcut>(), "ShowHiddenAppsKey");
  ASSERT_TRUE(shortcutForKey("ShowHiddenAppsKey"));
  EXPECT_EQ(shortcutForKey("ShowHiddenAppsKey")->keyCode(), HKShortcut::kNoKey);

  // Data that starts with an archive-like tag but has a truncated body, a plain integer, an
  // archived non-shortcut value and a missing key all decode to nullptr.
  store_->setObject(Value(platform::Bytes{'K', 'X', 'A', 'R', 1, 2, 3}), "WindowSwitchShortcutKey");
  EXPECT_EQ(shortcutForKey("WindowSwitchShortcutKey"), nullptr);
  store_->setObject(Value(int64_t(7)), "WindowSwitchShortcutKey");
  EXPECT_EQ(shortcutForKey("WindowSwitchShortcutKey"), nullptr);
  // A well-formed archive of a plain value, not a shortcut.
  store_->setObject(Value(platform::KeyedArchiver::archiveValue(Value("x")).value()), "WindowSwitchShortcutKey");
  EXPECT_EQ(shortcutForKey("WindowSwitchShortcutKey"), nullptr);
  EXPECT_EQ(shortcutForKey("Absent"), nullptr);
}
