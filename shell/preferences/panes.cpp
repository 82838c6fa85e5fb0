/*
 * Gives each preferences pane its toolbar label and its rows, a label and value per setting read
 * from the user defaults, for PaneRowsView to draw. The Appearance pane also runs a live preview:
 * while it is shown a one-second timer rebuilds an AppListWindow panel from the settings and
 * places it beside the preferences window. Leaving the pane turns the setting off and closes the
 * panel, and a ClosePreview notification closes it from elsewhere. The Shortcuts pane derives its
 * state from the stored key indices, the switcher manager and the shortcut monitor's refusals, and
 * flags rows whose choice clashes or was refused.
 */
#include "shell/preferences/panes.h"

#include <cstdio>

#include "platform/app/localization.h"
#include "platform/exec/executor.h"
#include "platform/notify/notification_center.h"
#include "shell/preferences/launch_at_login.h"
#include "shell/preferences/preview_placement.h"
#include "shell/preferences/setting_controls.h"
#include "shell/common/switcher_trigger.h"
#include "switcher/app_list_manager.h"
#include "switcher/app_list_window.h"
#include "switcher/color_data.h"
#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"
#include "switcher/window_switcher_manager.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/shortcuts/hk_localized.h"
#include "switcher/shortcuts/hk_shortcut.h"
#include "switcher/shortcuts/hk_shortcut_validator.h"

using platform::localized;

std::string paneNumberText(double value) {
  char text[32];
  // Floats stored as settings carry noise past their seventh digit (0.1f is 0.100000001).
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

namespace {
std::string yesNo(bool b) { return b ? "on" : "off"; }
// Negative or past-the-end indices, such as a stored 5 against three titles, read as "?".
std::string titleAt(const std::vector<std::string>& titles, int64_t index) {
  return index >= 0 && index < static_cast<int64_t>(titles.size()) ? titles[static_cast<size_t>(index)] : "?";
}
std::string shortcutText(const char* key) {
  auto s = shortcutForKey(key);
  // An unset shortcut reads as the localized "none".
  return s ? s->description() : localized("none");
}
bool windowSwitchEnabled() {
  // The running manager's view wins; without one the stored setting is read.
  auto* manager = WindowSwitcherManager::current();
  return manager ? manager->windowSwitchEnabled() : userDefaults().boolForKey(keys::WindowSwitchEnabled);
}
}  // namespace

// ----- General

GeneralPrefsViewController::GeneralPrefsViewController()
    : launchAtLogin_(std::make_unique<LaunchAtLoginController>()) {}
GeneralPrefsViewController::~GeneralPrefsViewController() = default;
std::string GeneralPrefsViewController::toolbarItemLabel() const { return localized("General"); }

const std::vector<std::string>& GeneralPrefsViewController::showOnScreenTitles() {
  // Index order matters: the stored ShowOnScreen integer picks the title.
  static const std::vector<std::string> titles = {"Active Screen", "Main Screen", "Screen including mouse pointer"};
  return titles;
}

std::vector<PaneRow> GeneralPrefsViewController::rows() const {
  return {{localized("Show on"), titleAt(showOnScreenTitles(), userDefaults().integerForKey(keys::ShowOnScreen))},
          {localized("Launch at login"), yesNo(launchAtLogin_->launchAtLogin())},
          {localized("Hide menu bar icon"), yesNo(userDefaults().boolForKey(keys::HideMenuBarIcon))},
          {localized("Bring back minimised windows"), yesNo(userDefaults().boolForKey(keys::DeminimizeWindows))}};
}

// ----- Appearance

AppearancePrefsViewController::AppearancePrefsViewController(const platform::Workspace* workspace,
                                                             const platform::WindowServer* windowServer,
                                                             const platform::ScreenLayout* screens)
    : appLists_(workspace, windowServer), screens_(screens) {
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "ClosePreview", nullptr, [this](const platform::Notification&) { closePreview(); });
  // The token is kept only inside unobserve_, which the destructor calls to remove the observer.
  unobserve_ = [token] { platform::NotificationCenter::defaultCenter().removeObserver(token); };
}

AppearancePrefsViewController::~AppearancePrefsViewController() {
  *alive_ = false;
  timer_.cancel();
  unobserve_();
  closePreview();
}

std::string AppearancePrefsViewController::toolbarItemLabel() const { return localized("Appearance"); }

const std::vector<std::string>& AppearancePrefsViewController::badgeSizeTitles() {
  static const std::vector<std::string> titles = {"Small", "Medium", "Large"};
  return titles;
}

std::vector<PaneRow> AppearancePrefsViewController::rows() const {
  auto& d = userDefaults();
  return {{localized("Icon spacing"), paneNumberText(d.floatForKey(keys::IconSpacing))},
          {localized("Window border width"), paneNumberText(d.floatForKey(keys::WindowBorderWidth))},
          {localized("Selection border width"), paneNumberText(d.floatForKey(keys::SelectionBorderWidth))},
          {localized("Transparency"), paneNumberText(d.floatForKey(keys::WindowTransparecy))},
          {localized("Badges"), titleAt(badgeSizeTitles(), d.integerForKey(keys::BadgesSize))},
          {localized("Live preview"), yesNo(d.boolForKey(keys::LivePreview))}};
}

void AppearancePrefsViewController::viewWillAppear() {
  if (bindings_) bindings_->refresh();
  // Any earlier timer is cancelled so appearing twice never runs two.
  timer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  auto& executor = platform::Executor::shared();
  // First tick one second after appearing, then every second on the main queue; each tick rebuilds
  // the panel from the current settings.
  timer_ = executor.scheduleTimer(
      executor.mainQueue(),
      platform::TimerSpec::repeating(executor.clock().now() + std::chrono::seconds(1), std::chrono::seconds(1)),
      [this, alive] {
        // The weak flag guards the raw this: once the destructor has run, the tick does nothing.
        if (auto a = alive.lock(); a && *a) updatePreview();
      });
}

void AppearancePrefsViewController::viewWillDisappear() {
  // Leaving the pane turns live preview off in the stored settings, so the box reads off on
  // return.
  userDefaults().setBool(false, keys::LivePreview);
  userDefaults().synchronize();
  timer_.cancel();
  closePreview();
}

void AppearancePrefsViewController::closePreview() {
  if (appWindow_) appWindow_->closePreview();
  appWindow_.reset();
}

void AppearancePrefsViewController::setLivePreviewDefaults(bool on) {
  userDefaults().setBool(on, keys::LivePreview);
  // Turning off closes this controller's panel and posts ClosePreview for others; this
  // controller's own observer then finds no panel and does nothing more.
  if (!on) {
    closePreview();
    platform::NotificationCenter::defaultCenter().post("ClosePreview");
  }
  userDefaults().synchronize();
}

void AppearancePrefsViewController::updatePreview() {
  // The setting is read on every tick, so turning it off elsewhere closes the panel at the next
  // tick.
  if (!userDefaults().boolForKey(keys::LivePreview)) {
    closePreview();
    return;
  }
  AppList list = appLists_.tempListForPreview();
  // At most seven items: a list of twelve keeps its first seven.
  if (list.size() > 7) list.resize(7);
  closePreview();  // the panel is rebuilt, never left behind
  appWindow_ = std::make_unique<AppListWindow>(list);
  appWindow_->setPreview(true);
  // The first item is highlighted unless the list is empty.
  if (!list.empty()) appWindow_->hightlightItemOnPosition(0);
  placePreviewBesideWindow();
  appWindow_->makeKeyAndOrderFront();
}

void AppearancePrefsViewController::placePreviewBesideWindow() {
  // The panel comes up in the middle of its screen, which is where the preferences window often
  // is too: it moves beside the window so that the pane's controls stay in reach.
  const platform::Window* prefs = view_ ? view_->window() : nullptr;
  // Without the preferences window or a screen layout the panel stays where AppListWindow put it.
  if (!prefs || !screens_) return;
  const platform::Rect window = prefs->frame();
  std::optional<platform::Screen> screen = screens_->mainScreen();
  // Main screen by default; a screen containing the window's centre replaces it, the last such
  // screen in the list winning.
  for (const auto& s : screens_->screens())
    if (s.frame.contains({window.midX(), window.midY()})) screen = s;
  if (!screen) return;
  const platform::Rect panel = appWindow_->frame();
  appWindow_->setFrame(previewFrameBeside(window, panel.size, screen->visibleFrame), false);
}

// ----- Shortcuts

std::string ShortcutsViewController::toolbarItemLabel() const { return localized("Shortcuts"); }

const std::vector<std::string>& ShortcutsViewController::commandKeyTitles() {
  // Command titles at index i and window titles at i − 1 name the same keys: Control is 1 and 0,
  // Option 2 and 1.
  static const std::vector<std::string> t = {"⌘(Command) + ⇥(Tab)", "⌃(Control) + ⇥(Tab)", "⌥(Option) + ⇥(Tab)"};
  return t;
}
const std::vector<std::string>& ShortcutsViewController::windowKeyTitles() {
  // Index 2 of the window keys is Custom, which enables the shortcut recorder.
  static const std::vector<std::string> t = {"⌃(Control) + ⇥(Tab)", "⌥(Option) + ⇥(Tab)", "Custom..."};
  return t;
}

ShortcutsViewController::State ShortcutsViewController::stateFromSettings() {
  State s;
  const int64_t command = userDefaults().integerForKey(keys::CommandKeyIndex);
  const int64_t window = userDefaults().integerForKey(keys::WindowKeyIndex);
  const bool enabled = windowSwitchEnabled();
  s.customRecorderEnabled = window == 2 && enabled;
  s.windowKeyPopupEnabled = enabled;
  // The two choices clash when they name the same keys: command 1 with window 0 is Control + Tab
  // twice. Command 0 never clashes, and Custom is excluded.
  s.conflict = command - 1 == window && window != 2;
  const SwitcherTrigger* trigger = SwitcherTrigger::current();
  // A trigger with a non-empty refusal could not take its keys.
  s.triggerTaken = trigger && !trigger->refusal().empty();
  s.windowKeyTaken = refusalOfShortcut(keys::WindowSwitchShortcutKey).has_value();
  // The custom shortcut shows as taken only while Custom is the chosen window key.
  s.customShortcutTaken = s.windowKeyTaken && window == 2;
  s.showHiddenAppsShortcutTaken = refusalOfShortcut(keys::ShowHiddenAppsKey).has_value();
  s.showAllAppsShortcutTaken = refusalOfShortcut(keys::ShowAllAppsKey).has_value();
  s.windowSwitchChecked = enabled;
  return s;
}

std::optional<std::string> ShortcutsViewController::refusalOfShortcut(const char* key) {
  const HKShortcutMonitor* monitor = HKShortcutMonitor::existingMonitor();
  const HKShortcutMonitor::Refusal* refusal = monitor ? monitor->refusalOf(key) : nullptr;
  if (!refusal) return std::nullopt;
  // The refusal stands for the choice it was made for, not for one made since.
  const bool windowKey = std::string_view(key) == keys::WindowSwitchShortcutKey;
  // For the window key the current choice is the manager's hot key, and none while window
  // switching is off, so a refusal then shows nothing.
  const auto chosen =
      windowKey ? (windowSwitchEnabled() ? WindowSwitcherManager::hotKeyShortcut() : nullptr) : shortcutForKey(key);
  if (!chosen || !(*chosen == refusal->shortcut)) return std::nullopt;
  std::string explanation = refusal->reason;
  // Another of the program's shortcuts holds it: named as the recorders name it.
  if (refusal->heldBy &&
      !HKShortcutValidator::sharedValidator().isShortcutAlreadyTakenByProgram(*chosen, key, &explanation))
    explanation =
        HKFormat(HKShortcutLocalizedString(
                     "This shortcut cannot be used because it is already used by the shortcut \u2018%@\u2019."),
                 *refusal->heldBy);
  return explanation;
}

std::vector<PaneRow> ShortcutsViewController::rows() const {
  // Computed once per call, so every row's flags and enabled states come from the same reading of
  // the settings.
  const State s = stateFromSettings();
  auto& d = userDefaults();
  return {{localized("Switch applications with"), titleAt(commandKeyTitles(), d.integerForKey(keys::CommandKeyIndex)),
           s.conflict || s.triggerTaken},
          {localized("Window switching"), yesNo(s.windowSwitchChecked)},
          {localized("Switch windows with"), titleAt(windowKeyTitles(), d.integerForKey(keys::WindowKeyIndex)),
           s.conflict || s.windowKeyTaken, s.windowKeyPopupEnabled},
          {localized("Custom window shortcut"), shortcutText(keys::WindowSwitchShortcutKey), s.customShortcutTaken,
           s.customRecorderEnabled},
          {localized("E switches the application's windows"), yesNo(d.boolForKey(keys::EnableWindowSwitching))},
          {localized("The key left of 1 does it too"), yesNo(d.boolForKey(keys::UseTildeToWindowSwitch))},
          {localized("W does it too"), yesNo(d.boolForKey(keys::UseWToWindowSwitch))},
          {localized("Shift steps back"), yesNo(d.boolForKey(keys::ShiftEnabled))},
          {localized("Show hidden apps"), shortcutText(keys::ShowHiddenAppsKey), s.showHiddenAppsShortcutTaken},
          {localized("Show all apps"), shortcutText(keys::ShowAllAppsKey), s.showAllAppsShortcutTaken}};
}

// ----- Updates

std::string UpdatePrefsViewController::toolbarItemLabel() const { return localized("Updates/Betas"); }

std::vector<PaneRow> UpdatePrefsViewController::rows() const {
  auto& d = userDefaults();
  // The last row is the Check Now button, which PaneRowsView draws as a button with an empty
  // value.
  return {{localized("Check for updates automatically"), yesNo(d.boolForKey(keys::KSXEnableAutomaticChecks))},
          {localized("Check in the background"), yesNo(d.boolForKey(keys::KSCheckForUpdatesInBackground))},
          {localized("Take beta versions"), yesNo(d.boolForKey(keys::UKUpdaterChecksForBetaUpdates))},
          {localized("Check Now"), "", false, true, true}};
}
