/*
 * Keeps one shared switcher manager in a static slot. sharedInstance creates it on first use and
 * resetSharedInstance destroys it, which runs its tear-down. initWindowSwitcher binds the user
 * defaults, writes the first-launch values, registers the hot key the settings choose, and
 * observes the key-choice settings so each change registers again. Until initWindowSwitcher runs,
 * the enable setters do nothing and windowSwitchEnabled answers false. Each registered hot key
 * reaches the controller through the shared instance, and that controller is built on first access
 * on the current desktop.
 */
#include "switcher/window_switcher_manager.h"

#include "platform/desktop/desktop.h"
#include "switcher/settings_keys.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "platform/settings/user_defaults.h"

using platform::Value;

namespace {
std::unique_ptr<WindowSwitcherManager>& sharedSlot() {
  static std::unique_ptr<WindowSwitcherManager> manager;
  return manager;
}
}  // namespace

WindowSwitcherManager& WindowSwitcherManager::sharedInstance() {
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_unique<WindowSwitcherManager>();
  return *slot;
}

// Destroying the manager runs its destructor, which removes its observers and unregisters its
// shortcut.
void WindowSwitcherManager::resetSharedInstance() { sharedSlot().reset(); }

// Unlike sharedInstance, this never creates a manager; it answers null when there is none.
WindowSwitcherManager* WindowSwitcherManager::current() { return sharedSlot().get(); }

WindowSwitcherManager::~WindowSwitcherManager() {
  onTerminate();
  if (registered_) registerHotkeysEnable(false);
}

void WindowSwitcherManager::initWindowSwitcher() {
  // Binding the defaults here is what makes windowSwitchEnabled and both enable setters take
  // effect.
  defaults_ = &userDefaults();
  initDefaultsValues();
  registerHotkeysEnable(windowSwitchEnabled());
  // Each call adds a new observer for each of the two keys, and each observer re-registers the hot
  // key from the current settings.
  for (const char* key : {keys::WindowKeyIndex, keys::WindowSwitchShortcutKey})
    observations_.push_back(defaults_->addObserver(
        key, [this](const std::string&, const Value&) { registerHotkeysEnable(windowSwitchEnabled()); }, true));
  if (!windowSwitcherController().accessibilityEnabled()) windowSwitcherController().openAccessibility();
}

void WindowSwitcherManager::onTerminate() {
  // Observers are removed only once the defaults are bound, but the tokens are dropped either way.
  if (defaults_)
    for (auto token : observations_) defaults_->removeObserver(token);
  observations_.clear();
}

bool WindowSwitcherManager::windowSwitchEnabled() const {
  return defaults_ && defaults_->boolForKey(keys::WindowSwitchEnabled);
}

void WindowSwitcherManager::setEnabbleDisableValue(bool enabled) {
  if (!defaults_) return;
  defaults_->setBool(enabled, keys::WindowSwitchEnabled);
  defaults_->synchronize();
  registerHotkeysEnable(windowSwitchEnabled());
}

void WindowSwitcherManager::setEnabbleDisable() {
  if (!defaults_) return;
  // This toggles the stored flag: whatever windowSwitchEnabled now answers is written back
  // negated.
  defaults_->setBool(!windowSwitchEnabled(), keys::WindowSwitchEnabled);
  defaults_->synchronize();
  registerHotkeysEnable(windowSwitchEnabled());
}

std::shared_ptr<HKShortcut> WindowSwitcherManager::hotKeyShortcut() {
  // The index is cast to unsigned, so a negative value such as -1 falls to the default branch and
  // the stored recorded shortcut is used.
  switch (static_cast<uint64_t>(userDefaults().integerForKey(keys::WindowKeyIndex))) {
    case 0: return HKShortcut::shortcutWithKeyCode(platform::vk::Tab, platform::kCGEventFlagMaskControl);
    case 1: return HKShortcut::shortcutWithKeyCode(platform::vk::Tab, platform::kCGEventFlagMaskAlternate);
    default: return shortCutWithKey(keys::WindowSwitchShortcutKey);
  }
}

void WindowSwitcherManager::registerHotkeysEnable(bool enable) {
  HKShortcutMonitor* monitor = HKShortcutMonitor::sharedMonitor();
  // With no shared monitor nothing is registered or unregistered, and registered_ stays as it was.
  if (!monitor) return;
  const auto wanted = enable ? hotKeyShortcut() : nullptr;
  if (!wanted) {
    if (registered_) monitor->unregisterShortcut(registered_.get(), keys::WindowSwitchShortcutKey);
    registered_.reset();
    monitor->forgetRefusal(keys::WindowSwitchShortcutKey);
    return;
  }
  // The new combination is registered before the earlier one goes: a refused one leaves the
  // earlier one opening the panel (the monitor keeps the refusal for the preferences to show).
  const HKShortcut shortcut = *wanted;
  const bool ok = monitor->registerShortcut(
      shortcut,
      [shortcut] {
        WindowSwitcherManager::sharedInstance().windowSwitcherController().hotKeyActivatedWithShortcut(shortcut);
      },
      keys::WindowSwitchShortcutKey);
  // When the registration is refused, the earlier registration and registered_ are both kept.
  if (!ok) return;
  // Registering the same combination again leaves it registered, which is why calling
  // initWindowSwitcher twice still leaves one registration.
  if (registered_ && !(*registered_ == *wanted))
    monitor->unregisterShortcut(registered_.get(), keys::WindowSwitchShortcutKey);
  registered_ = wanted;
}

std::shared_ptr<HKShortcut> WindowSwitcherManager::shortCutWithKey(const std::string& key) {
  return shortcutWithData(userDefaults().dataForKey(key));
}

void WindowSwitcherManager::createShotcutsDefaultsForKey(const std::string& key, const HKShortcut& shortcut,
                                                         bool reset) {
  // An existing value is only overwritten when reset is true; the value written is a copy of the
  // shortcut.
  if (userDefaults().containsKey(key) && !reset) return;
  setShortcutForKey(shortcut.copy(), key);
  userDefaults().synchronize();
}

void WindowSwitcherManager::initDefaultsValues() {
  // Registered defaults are only fallbacks and are not written, so WindowKeyIndex reads 1 without
  // appearing in the persistent domain.
  userDefaults().registerDefaults({{keys::WindowKeyIndex, Value(int64_t(1))},
                                   {keys::ThemeIndex, Value(int64_t(0))},
                                   {keys::StyleIndex, Value(int64_t(0))}});
  userDefaults().synchronize();
  // The enabled flag is written only when absent, so a stored false survives later set-ups.
  if (!userDefaults().containsKey(keys::WindowSwitchEnabled)) {
    userDefaults().setBool(true, keys::WindowSwitchEnabled);
    userDefaults().synchronize();
  }
}

WindowSwitcherController& WindowSwitcherManager::windowSwitcherController() {
  // The shared manager is made wherever it is first asked for: its controller is put together here,
  // on the desktop the program runs on.
  if (!controller_) {
    auto desktop = platform::Desktop::current();
    // With no current desktop the controller gets no screen layout.
    controller_ = std::make_unique<WindowSwitcherController>(desktop ? &desktop->screenLayout() : nullptr,
                                                             WindowManager::facetsOf(desktop.get()));
  }
  return *controller_;
}
