// The Shortcuts pane's controls: the activation-key and window-key pop-ups (their selected titles
// red when both name the same modifier, and each red while another program holds its choice), the
// window-switching check boxes, and the three shortcut recorders (red while another program holds
// theirs), each bound to its setting. A recorded shortcut is stored at once; the program's
// observers of those settings register it as a hot key. The pane follows the settings and the
// grabs while it lives: a change made elsewhere shows at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/localization.h"
#include "platform/desktop/controls/button.h"
#include "platform/desktop/controls/popup_button.h"
#include "platform/desktop/key_text.h"
#include "platform/settings/user_defaults.h"
#include "shell/preferences/panes.h"
#include "shell/preferences/setting_controls.h"
#include "shell/common/switcher_trigger.h"
#include "switcher/settings_keys.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/shortcuts/hk_shortcut_binder.h"
#include "switcher/shortcuts/hk_shortcut_view.h"
#include "switcher/window_switcher_manager.h"

using platform::localized;
using platform::Rect;

namespace {
// The pop-ups' titles as this desktop's users name the keys ("Super + Tab" on X11); the pane's own
// titles stay as they are.
std::vector<std::string> shownTitles(const std::vector<std::string>& titles) {
  std::vector<std::string> shown;
  for (const auto& t : titles) shown.push_back(platform::shownKeyText(t));
  return shown;
}

// Wide enough for the longest check box title and the custom recorder beside its pop-up; tall
// enough for every row.
constexpr double kPaneWidth = 560, kPaneHeight = 330;
constexpr double kShortcutRowHeight = 32, kShortcutTopMargin = 16, kShortcutLabelWidth = 170,
                 kShortcutControlsLeft = 185;
constexpr platform::Color kConflictRed{0.85, 0.1, 0.1, 1};

// The frame of a control in a row counted from the pane's top.
Rect rowFrame(int row, double x, double width, double height) {
  const double y = kPaneHeight - kShortcutTopMargin - (row + 1) * kShortcutRowHeight;
  return Rect(x, y + (kShortcutRowHeight - height) / 2, width, height);
}

std::shared_ptr<platform::CheckBox> checkBox(const std::string& title, int row, const char* identifier) {
  auto box = std::make_shared<platform::CheckBox>(
      rowFrame(row, kShortcutControlsLeft, kPaneWidth - kShortcutControlsLeft - 10, 22), title);
  box->setIdentifier(identifier);
  return box;
}

std::shared_ptr<HKShortcutView> recorder(int row, double x, const char* key) {
  auto view = std::make_shared<HKShortcutView>(rowFrame(row, x, 160, 22));
  view->setAssociatedUserDefaultsKey(key);
  return view;
}

void label(platform::View& root, const std::string& text, int row) {
  root.addSubview(paneLabel(text, Rect(10, rowFrame(row, 0, 0, 20).minY(), kShortcutLabelWidth, 20)));
}

}  // namespace

ShortcutsViewController::ShortcutsViewController(std::function<void()> onDisappear)
    : onDisappear_(std::move(onDisappear)) {
  frame_ = Rect(0, 0, kPaneWidth, kPaneHeight);
}

ShortcutsViewController::~ShortcutsViewController() = default;

std::shared_ptr<platform::View> ShortcutsViewController::view() {
  if (view_) return view_;
  frame_ = Rect(0, 0, kPaneWidth, kPaneHeight);
  view_ = std::make_shared<platform::View>(frame_);
  bindings_ = std::make_unique<SettingBindings>();

  label(*view_, localized("Switch applications with") + ":", 0);
  commandKeyPopup_ = std::make_shared<platform::PopUpButton>(rowFrame(0, kShortcutControlsLeft, 220, 26),
                                                             shownTitles(commandKeyTitles()));
  commandKeyPopup_->setIdentifier("commandKeyPopup");
  bindings_->bindPopUp(*commandKeyPopup_, keys::CommandKeyIndex, [this] { commandKeyPopupClick(); });
  view_->addSubview(commandKeyPopup_);

  enableWindowSwitchCheckbox_ = checkBox(localized("Switch between all windows"), 1, "enableWindowSwitch");
  enableWindowSwitchCheckbox_->setAction([this] { setWindowsSwitchEnabled(enableWindowSwitchCheckbox_->isOn()); });
  view_->addSubview(enableWindowSwitchCheckbox_);

  label(*view_, localized("Switch windows with") + ":", 2);
  windowKeyPopup_ = std::make_shared<platform::PopUpButton>(rowFrame(2, kShortcutControlsLeft, 170, 26),
                                                            shownTitles(windowKeyTitles()));
  windowKeyPopup_->setIdentifier("windowKeyPopup");
  bindings_->bindPopUp(*windowKeyPopup_, keys::WindowKeyIndex, [this] { windowKeyPopupClick(); });
  view_->addSubview(windowKeyPopup_);
  customWindowShortCut_ = recorder(2, kShortcutControlsLeft + 178, keys::WindowSwitchShortcutKey);
  customWindowShortCut_->setStyle(1);
  view_->addSubview(customWindowShortCut_);

  // The selected application's windows, through its own window-cycling key: E while the panel is
  // up, and the key left of 1 or W when asked for.
  windowSwitchingCheckbox_ =
      checkBox(localized("E switches the selected application's windows"), 3, "enableWindowSwitching");
  bindings_->bindCheckBox(*windowSwitchingCheckbox_, keys::EnableWindowSwitching,
                          [this] { setWindowSwithing(windowSwitchingCheckbox_->isOn()); });
  view_->addSubview(windowSwitchingCheckbox_);
  tildeOutlet_ = checkBox(localized("The key left of 1 does it too"), 4, "useTilde");
  bindings_->bindCheckBox(*tildeOutlet_, keys::UseTildeToWindowSwitch);
  view_->addSubview(tildeOutlet_);
  auto useW = checkBox(localized("W does it too"), 5, keys::UseWToWindowSwitch);
  bindings_->bindCheckBox(*useW, keys::UseWToWindowSwitch);
  view_->addSubview(useW);
  auto shift = checkBox(localized("Shift steps back while the panel is up"), 6, keys::ShiftEnabled);
  bindings_->bindCheckBox(*shift, keys::ShiftEnabled);
  view_->addSubview(shift);

  label(*view_, localized("Show hidden apps") + ":", 7);
  showHidenAppsShortCut_ = recorder(7, kShortcutControlsLeft, keys::ShowHiddenAppsKey);
  view_->addSubview(showHidenAppsShortCut_);
  label(*view_, localized("Show all apps") + ":", 8);
  showAllAppShortCut_ = recorder(8, kShortcutControlsLeft, keys::ShowAllAppsKey);
  view_->addSubview(showAllAppShortCut_);

  auto info =
      std::make_shared<platform::Button>(rowFrame(8, kShortcutControlsLeft + 240, 90, 26), localized("Info..."));
  info->setIdentifier("showInfo");
  info->setAction([this] { showInfo(); });
  view_->addSubview(info);

  // Shortcuts bound through the binder are stored as dictionaries.
  auto& options = HKShortcutBinder::sharedBinder().bindingOptions();
  options.transformer = nullptr;
  options.transformerName = HKDictionaryTransformer::kName;

  // What is red or enabled follows the settings it reads, and the grabs: a registration refused or
  // granted later (another observer of the same setting makes it) shows as it happens.
  for (const char* key : {keys::CommandKeyIndex, keys::WindowKeyIndex, keys::WindowSwitchEnabled,
                          keys::WindowSwitchShortcutKey, keys::ShowHiddenAppsKey, keys::ShowAllAppsKey})
    bindings_->follow(key, [this] { setState(); });
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const char* name : {HKShortcutMonitor::kDidChangeNotification, SwitcherTrigger::kDidChangeNotification})
    grabObservations_.emplace_back(
        center, center.addObserver(name, nullptr, [this](const platform::Notification&) { setState(); }));

  bindings_->refresh();
  setState();
  return view_;
}

void ShortcutsViewController::viewWillAppear() {
  if (bindings_) bindings_->refresh();
  setState();
}

void ShortcutsViewController::viewWillDisappear() {
  // A recording in progress ends with the pane.
  for (HKShortcutView* r : {customWindowShortCut(), showHidenAppsShortCut(), showAllAppShortCut()})
    if (r) r->setRecording(false);
  if (onDisappear_) onDisappear_();
}

bool ShortcutsViewController::customWindowShortcutEnabled() {
  return userDefaults().integerForKey(keys::WindowKeyIndex) == 2;
}

ShortcutsViewController::State ShortcutsViewController::setState() {
  const State s = stateFromSettings();
  if (!view_) return s;
  customWindowShortCut_->setEnabled(s.customRecorderEnabled);
  windowKeyPopup_->setEnabled(s.windowKeyPopupEnabled);
  commandKeyPopup_->setTitleColor(std::nullopt);
  windowKeyPopup_->setTitleColor(std::nullopt);
  if (s.conflict) {
    commandKeyPopup_->setTitleColor(kConflictRed);
    windowKeyPopup_->setTitleColor(kConflictRed);
  }
  // Held by another program: the choice stays, in red, while the desktop refuses it.
  if (s.triggerTaken) commandKeyPopup_->setTitleColor(kConflictRed);
  if (s.windowKeyTaken) windowKeyPopup_->setTitleColor(kConflictRed);
  auto redWhen = [](bool taken) { return taken ? std::optional<platform::Color>(kConflictRed) : std::nullopt; };
  customWindowShortCut_->setTitleColor(redWhen(s.customShortcutTaken));
  showHidenAppsShortCut_->setTitleColor(redWhen(s.showHiddenAppsShortcutTaken));
  showAllAppShortCut_->setTitleColor(redWhen(s.showAllAppsShortcutTaken));
  enableWindowSwitchCheckbox_->setOn(s.windowSwitchChecked);
  return s;
}

void ShortcutsViewController::windowSwitcherPopupClick() {
  userDefaults().synchronize();
  setState();
}

namespace {
// The person just chose the window switcher's hot key: a refusal is said now (the earlier key
// keeps opening the panel meanwhile).
void tellWindowKeyRefusal() {
  if (const auto refusal = ShortcutsViewController::refusalOfShortcut(keys::WindowSwitchShortcutKey))
    if (const auto chosen = WindowSwitcherManager::hotKeyShortcut())
      HKShortcutView::alertTakenShortcut(*chosen, *refusal);
}
}  // namespace

namespace {
// The "CommandKeyIndex" of a trigger's modifiers (the pop-up's items in order).
std::optional<int64_t> commandKeyIndexOf(platform::CGEventFlags modifiers) {
  if (modifiers == platform::kCGEventFlagMaskCommand) return 0;
  if (modifiers == platform::kCGEventFlagMaskControl) return 1;
  if (modifiers == platform::kCGEventFlagMaskAlternate) return 2;
  return std::nullopt;
}

// The "WindowKeyIndex" that chooses the shortcut: the pop-up's two fixed keys, else the recorded one.
std::optional<int64_t> windowKeyIndexOf(const HKShortcut& shortcut) {
  using platform::vk::Tab;
  if (shortcut == HKShortcut(Tab, platform::kCGEventFlagMaskControl)) return 0;
  if (shortcut == HKShortcut(Tab, platform::kCGEventFlagMaskAlternate)) return 1;
  const auto recorded = WindowSwitcherManager::shortCutWithKey(keys::WindowSwitchShortcutKey);
  if (recorded && *recorded == shortcut) return 2;
  return std::nullopt;
}
}  // namespace

void ShortcutsViewController::goBackToKeyInForce(const char* indexKey, std::optional<int64_t> inForce) {
  // A refused choice is not kept (the next launch would start without the key): the setting and
  // the pop-up go back to the key in force, which goes on working, before the refusal is told.
  // With none in force (the choice before was refused as well) there is nothing better to go back to.
  if (!inForce) return;
  userDefaults().setInteger(*inForce, indexKey);
  userDefaults().synchronize();
  setState();
}

void ShortcutsViewController::commandKeyPopupClick() {
  auto* trigger = SwitcherTrigger::current();
  // A refused choice picked again is tried again (a new choice was tried as the setting changed).
  if (trigger) trigger->retry();
  windowSwitcherPopupClick();
  // The trigger tells the refusal itself, from the main queue.
  if (trigger && !trigger->held())
    if (const auto inForce = trigger->heldModifiers())
      goBackToKeyInForce(keys::CommandKeyIndex, commandKeyIndexOf(*inForce));
}

void ShortcutsViewController::windowKeyPopupClick() {
  // The same choice again is tried again: the holder may have let it go.
  auto* manager = WindowSwitcherManager::current();
  if (manager && manager->windowSwitchEnabled() && refusalOfShortcut(keys::WindowSwitchShortcutKey))
    manager->registerHotkeysEnable(true);
  windowSwitcherPopupClick();
  const auto refusal = refusalOfShortcut(keys::WindowSwitchShortcutKey);
  const auto chosen = WindowSwitcherManager::hotKeyShortcut();
  if (!refusal || !chosen) return;
  const auto inForce = manager ? manager->registeredShortcut() : nullptr;
  goBackToKeyInForce(keys::WindowKeyIndex, inForce ? windowKeyIndexOf(*inForce) : std::nullopt);
  HKShortcutView::alertTakenShortcut(*chosen, *refusal);
}

void ShortcutsViewController::setWindowsSwitchEnabled(bool on) {
  auto& manager = WindowSwitcherManager::sharedInstance();
  manager.setEnabbleDisableValue(on);
  if (enableWindowSwitchCheckbox_) enableWindowSwitchCheckbox_->setOn(manager.windowSwitchEnabled());
  userDefaults().synchronize();
  setState();
  if (manager.windowSwitchEnabled()) tellWindowKeyRefusal();
}

void ShortcutsViewController::setWindowSwithing(bool on) {
  if (!on) {
    // Without window switching the key left of 1 has nothing to do either.
    userDefaults().setBool(false, keys::UseTildeToWindowSwitch);
    userDefaults().synchronize();
    if (tildeOutlet_) tildeOutlet_->setOn(false);
  }
  userDefaults().synchronize();
}

void ShortcutsViewController::syncDefaults() { userDefaults().synchronize(); }
