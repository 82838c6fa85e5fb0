#pragma once
// The single owner of the window switcher: its settings defaults, the global hot key that opens
// the panel (Option-Tab, Control-Tab or a recorded shortcut, by "WindowKeyIndex"), registered
// with the shared shortcut monitor and moved whenever the hot-key settings or the enable flag
// change. The registration follows the enable flag and the chosen key: turning the feature off
// or choosing another key removes the earlier combination, once the new one is registered.
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/settings/settings.h"
#include "switcher/shortcuts/hk_shortcut.h"
#include "switcher/window_switcher_controller.h"

class WindowSwitcherManager {
 public:
  static WindowSwitcherManager& sharedInstance();
  // Drops the shared manager (its observations and hot key go with it).
  static void resetSharedInstance();
  // The shared manager when one was made; none before.
  static WindowSwitcherManager* current();
  WindowSwitcherManager() = default;
  ~WindowSwitcherManager();
  WindowSwitcherManager(const WindowSwitcherManager&) = delete;
  WindowSwitcherManager& operator=(const WindowSwitcherManager&) = delete;

  void initWindowSwitcher();
  void onTerminate();

  bool windowSwitchEnabled() const;
  void setEnabbleDisableValue(bool enabled);
  void setEnabbleDisable();
  // YES registers the chosen hot key, then removes the earlier one if different; a chosen one
  // the desktop refuses leaves the earlier one registered (the shortcut monitor keeps the refusal).
  // NO removes the registered one.
  void registerHotkeysEnable(bool enable);
  // The hot key WindowKeyIndex chooses; none when it names the recorded shortcut and none is stored.
  static std::shared_ptr<HKShortcut> hotKeyShortcut();
  static std::shared_ptr<HKShortcut> shortCutWithKey(const std::string& key);
  void createShotcutsDefaultsForKey(const std::string& key, const HKShortcut& shortcut, bool reset);
  void initDefaultsValues();

  WindowSwitcherController& windowSwitcherController();
  bool hasController() const { return controller_ != nullptr; }
  // The shortcut registered now; none when none is.
  const std::shared_ptr<HKShortcut>& registeredShortcut() const { return registered_; }

 private:
  platform::Settings* defaults_ = nullptr;
  std::unique_ptr<WindowSwitcherController> controller_;
  std::shared_ptr<HKShortcut> registered_;
  std::vector<platform::Settings::ObserverToken> observations_;
};
