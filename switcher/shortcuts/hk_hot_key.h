#pragma once
// System-wide hot keys for shortcuts. A HKHotKey is one registration with the desktop, live from
// creation to destruction. The shared HKShortcutMonitor owns every registration of the program
// (one per shortcut) and runs a shortcut's action on the main queue when its hot key is pressed.
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/desktop/hot_keys.h"
#include "switcher/shortcuts/hk_shortcut.h"

inline constexpr uint32_t kHKHotKeySignature = 0x484B4559;  // "HKEY"

class HKHotKey {
 public:
  // A hot key registered for the shortcut with the desktop's hot keys; none when the system
  // refuses it or the shortcut has no key (it would otherwise register the key code 0). Every call
  // takes the next id, from 1.
  static std::shared_ptr<HKHotKey> registeredHotKeyWithShortcut(std::shared_ptr<platform::HotKeyCenter> hotKeys,
                                                                const HKShortcut& shortcut);
  ~HKHotKey();
  HKHotKey(const HKHotKey&) = delete;
  HKHotKey& operator=(const HKHotKey&) = delete;

  uint32_t carbonID() const { return carbonID_; }
  platform::EventHotKeyRef hotKeyRef() const { return ref_; }
  const std::function<void()>& action() const { return action_; }
  void setAction(std::function<void()> action) { action_ = std::move(action); }

 private:
  explicit HKHotKey(std::shared_ptr<platform::HotKeyCenter> hotKeys) : hotKeys_(std::move(hotKeys)) {}
  std::shared_ptr<platform::HotKeyCenter> hotKeys_;  // what of the desktop a registration touches
  uint32_t carbonID_ = 0;
  platform::EventHotKeyRef ref_ = 0;
  std::function<void()> action_;
};

class HKShortcutMonitor {
 public:
  // The one monitor of the current desktop, made (and its hot-key handler installed) on first
  // use; none when the handler cannot be installed. A new desktop gets a new monitor.
  static HKShortcutMonitor* sharedMonitor();
  // The shared monitor when it exists for the current desktop; never makes one.
  static const HKShortcutMonitor* existingMonitor();
  // Drops the shared monitor and with it every registration.
  static void resetSharedMonitor();
  ~HKShortcutMonitor();
  HKShortcutMonitor(const HKShortcutMonitor&) = delete;
  HKShortcutMonitor& operator=(const HKShortcutMonitor&) = delete;

  // Registers the shortcut's hot key with the action for an owner (the settings key the shortcut
  // belongs to; several parts of the program register shortcuts). False, and no registration
  // changed, when the system refuses it or another owner holds an equal shortcut: one owner never
  // takes over another's hot key, and the owner's earlier registrations stay. The refusal is kept
  // (refusalOf). An entry of an equal shortcut of the same owner is replaced: its hot key is
  // released only after the new one is live, and releasing it leaves the new registration in place.
  bool registerShortcut(const HKShortcut& shortcut, std::function<void()> action, const std::string& owner = {});
  // Removes the entry of the shortcut when this owner holds it; another owner's stays.
  void unregisterShortcut(const HKShortcut* shortcut, const std::string& owner = {});
  void unregisterAllShortcuts();
  bool isShortcutRegistered(const HKShortcut& shortcut) const;
  // Who holds the shortcut's registration; none when it is not registered.
  std::optional<std::string> ownerOfShortcut(const HKShortcut& shortcut) const;
  size_t registeredCount() const { return hotKeys_.size(); }

  // A refused registration: the shortcut asked for, and why in words for the user; when another
  // of the program's shortcuts holds it, `heldBy` names that owner (and `reason` is empty).
  struct Refusal {
    HKShortcut shortcut;
    std::string reason;
    std::optional<std::string> heldBy;
  };
  // The owner's last registration, when it was refused; none once one of the owner's
  // registrations succeeds or the refusal is forgotten (the owner wants no shortcut any more).
  const Refusal* refusalOf(const std::string& owner) const;
  void forgetRefusal(const std::string& owner);
  // Posted, with the monitor as sender, after its registrations or refusals changed.
  static constexpr const char* kDidChangeNotification = "HKShortcutMonitorDidChange";

  // The installed handler's body: schedules the action of the hot key the event names.
  void handleEvent(const platform::EventRef& event);

 private:
  explicit HKShortcutMonitor(std::shared_ptr<platform::HotKeyCenter> hotKeyCenter)
      : hotKeyCenter_(std::move(hotKeyCenter)) {}
  std::shared_ptr<platform::HotKeyCenter> hotKeyCenter_;  // what of the desktop the monitor touches
  platform::EventHandlerRef handlerRef_ = 0;
  struct Registration {
    std::shared_ptr<HKHotKey> hotKey;
    std::string owner;
  };
  void refuse(const std::string& owner, Refusal refusal);
  void changed();
  std::unordered_map<HKShortcut, Registration, HKShortcut::Hash> hotKeys_;
  std::unordered_map<std::string, Refusal> refusals_;
};
