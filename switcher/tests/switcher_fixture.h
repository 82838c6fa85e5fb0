/*
 * Gives each switcher test its own settings store in a temporary folder, installed as the user
 * defaults through ScopedUserDefaults, plus a simulated desktop loaded from JSON and made current.
 * SetUp builds the store, then the scope over it, and seeds three panel settings. TearDown undoes
 * this in reverse order: the switcher, the shared instance, the current desktop, the scope and
 * finally the store, so nothing outlives what it reads. Tests call load before startSwitcher or
 * any input or log helper, because those helpers dereference desktop_.
 */
#pragma once
// A fixture for the switcher's tests: a settings store of its own in a temporary folder, a
// simulated desktop made current, and helpers to hold modifiers and press keys.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/event.h"
#include "platform/desktop/desktop_json.h"
#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"
#include "switcher/switcher.h"
#include "platform/settings/user_defaults.h"

// The four modifier flags the switcher tests press.
inline constexpr platform::CGEventFlags kCmd = platform::kCGEventFlagMaskCommand;
inline constexpr platform::CGEventFlags kShift = platform::kCGEventFlagMaskShift;
inline constexpr platform::CGEventFlags kOpt = platform::kCGEventFlagMaskAlternate;
inline constexpr platform::CGEventFlags kCtrl = platform::kCGEventFlagMaskControl;

class SwitcherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.created());
    dir_ = temp_.path();
    store_ = std::make_unique<platform::Settings>(dir_ / "settings");
    // scope_ holds the store by reference, so it is built after store_ and reset before it in
    // TearDown.
    scope_ = std::make_unique<ScopedUserDefaults>(*store_);
    // The shipped defaults that the panel reads, as a first launch leaves them.
    set("IconSize", int64_t(1));
    set("IconSpacing", 20.0);
    set("ShowOnScreen", int64_t(1));
  }
  void TearDown() override {
    switcher_.reset();
    Switcher::resetSharedInstance();
    platform::Desktop::setCurrent(nullptr);
    scope_.reset();
    store_.reset();
  }

  // setObject takes the value first and the key second.
  void set(const std::string& key, platform::Value v) { store_->setObject(std::move(v), key); }

  // Each call replaces the current desktop. If the JSON fails to parse, the test fails and
  // desktop_ becomes null.
  std::shared_ptr<platform::Desktop> load(const std::string& json) {
    auto r = platform::loadDesktopJSON(json, "test desktop", ".");
    EXPECT_TRUE(r) << r.errorMessage();
    desktop_ = r.valueOr(nullptr);
    platform::Desktop::setCurrent(desktop_);
    return desktop_;
  }

  // n regular applications, pids 101.., each with one window, most recent first.
  static std::string appsJSON(int n, const std::string& extraApps = "", const std::string& extraWindows = "") {
    std::ostringstream apps, windows;
    for (int i = 0; i < n; ++i) {
      // The comma operator writes a separator before every entry except the first, in both lists.
      if (i) apps << ",", windows << ",";
      apps << R"({"pid": )" << 101 + i << R"(, "bundleIdentifier": "org.test.app)" << i << R"(", "name": "App)" << i
           << R"(", "bundlePath": "/Applications/App)" << i << R"(.app", "icon": {"color": "#336699"}})";
      // Window offsets repeat every 20 apps. For example, app 23 gets origin (40+3*10, 60+3*10) =
      // (70, 90).
      windows << R"({"number": )" << 1 + i << R"(, "owner": )" << 101 + i << R"(, "title": "W)" << i
              << R"(", "bounds": [)" << 40 + (i % 20) * 10 << ", " << 60 + (i % 20) * 10 << ", 600, 400]}";
    }
    std::ostringstream out;
    // The caller's extra text is spliced inside each array, so it must begin with a comma. The
    // geometry test searches for this exact screens text in order to replace it.
    out << R"({"screens": [{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 70, 1440, 808]}], "applications": [)"
        << apps.str() << extraApps << R"(], "windows": [)" << windows.str() << extraWindows << "]}";
    return out.str();
  }

  Switcher& startSwitcher() {
    // Without a loaded desktop, the switcher gets default-constructed facets.
    switcher_ = desktop_ ? std::make_unique<Switcher>(Switcher::facetsOf(*desktop_), false)
                         : std::make_unique<Switcher>(Switcher::Facets{}, false);
    return *switcher_;
  }

  // Input, dispatched at once through the taps.
  void flags(platform::CGEventFlags f) { desktop_->input().sendEvent(platform::CGEvent::flagsChanged(f)); }
  void keyDown(platform::CGKeyCode k, platform::CGEventFlags f) {
    desktop_->input().sendEvent(platform::CGEvent::keyboard(k, true, f));
  }
  void keyUp(platform::CGKeyCode k, platform::CGEventFlags f) {
    desktop_->input().sendEvent(platform::CGEvent::keyboard(k, false, f));
  }
  // Sends key-down and then key-up with the same modifier flags.
  void press(platform::CGKeyCode k, platform::CGEventFlags f) {
    keyDown(k, f);
    keyUp(k, f);
  }

  std::vector<platform::DesktopAction> actionsOf(platform::DesktopAction::Kind kind) const {
    std::vector<platform::DesktopAction> out;
    for (const auto& a : desktop_->actionLog().actions())
      if (a.kind == kind) out.push_back(a);
    return out;
  }

  // The positions of the panel's highlighted cells.
  std::vector<int> highlighted() const {
    std::vector<int> out;
    // Returns an empty list when there is no switcher or its panel is not shown.
    if (!switcher_ || !switcher_->appWindow()) return out;
    const auto& cells = switcher_->appWindow()->appListView()->iconViews();
    for (size_t i = 0; i < cells.size(); ++i)
      if (cells[i]->isHighlighted()) out.push_back(static_cast<int>(i));
    return out;
  }

  kx_test::TempFolder temp_{"kx-switcher-test"};
  std::filesystem::path dir_;
  std::unique_ptr<platform::Settings> store_;
  std::unique_ptr<ScopedUserDefaults> scope_;
  std::shared_ptr<platform::Desktop> desktop_;
  std::unique_ptr<Switcher> switcher_;
};
