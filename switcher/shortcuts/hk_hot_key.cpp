/*
 * Registers shortcuts as desktop hot keys and dispatches their presses.
 * registeredHotKeyWithShortcut gives each HKHotKey a fresh id under kHKHotKeySignature, and the
 * hot key unregisters itself in its destructor. The shared monitor belongs to the current desktop.
 * It maps each shortcut to its hot key and owner, keeps one refusal per owner, and posts
 * kDidChangeNotification after each change. The handler it installs passes every hot-key press to
 * handleEvent, which finds the hot key by id and queues its action on the main queue.
 */
#include "switcher/shortcuts/hk_hot_key.h"

#include "platform/desktop/desktop.h"
#include "platform/exec/executor.h"
#include "platform/notify/notification_center.h"
#include "switcher/shortcuts/hk_localized.h"

using namespace platform;

// ----- HKHotKey

std::shared_ptr<HKHotKey> HKHotKey::registeredHotKeyWithShortcut(std::shared_ptr<HotKeyCenter> hotKeys,
                                                                 const HKShortcut& shortcut) {
  static uint32_t lastID = 0;
  // The counter is a function-local static shared by every monitor and desktop, so no two hot keys
  // get the same id before the counter wraps.
  const uint32_t id = ++lastID;  // advances even when the registration fails
  if (!shortcut.hasKey() || !hotKeys) return nullptr;
  EventHotKeyRef ref = 0;
  if (hotKeys->registerHotKey(shortcut.carbonKeyCode(), shortcut.carbonFlags(), EventHotKeyID{kHKHotKeySignature, id},
                              ref) != noErr)
    return nullptr;
  std::shared_ptr<HKHotKey> hotKey(new HKHotKey(std::move(hotKeys)));
  hotKey->carbonID_ = id;
  hotKey->ref_ = ref;
  return hotKey;
}

HKHotKey::~HKHotKey() {
  if (ref_) hotKeys_->unregisterHotKey(ref_);
}

// ----- HKShortcutMonitor

namespace {
// Made on first use, so it goes at exit before the desktop its hot keys address.
struct SharedMonitor {
  std::unique_ptr<HKShortcutMonitor> monitor;
  std::weak_ptr<Desktop> desktop;
};
SharedMonitor& shared() {
  static SharedMonitor s;
  return s;
}
}  // namespace

HKShortcutMonitor* HKShortcutMonitor::sharedMonitor() {
  auto& [gMonitor, gMonitorDesktop] = shared();
  auto desktop = Desktop::current();
  // The weak pointer locks to null once its desktop is gone, so a dead desktop never matches and a
  // replaced desktop gets a new monitor.
  if (gMonitor && gMonitorDesktop.lock() == desktop && desktop) return gMonitor.get();
  // Destroying the old monitor clears its registrations and removes its handler before any new
  // handler is installed.
  gMonitor.reset();
  if (!desktop) return nullptr;
  // Each desktop gets a monitor of its own, on its hot keys.
  std::unique_ptr<HKShortcutMonitor> monitor(new HKShortcutMonitor(desktop->sharedHotKeyCenter()));
  HKShortcutMonitor* raw = monitor.get();
  // The handler captures the raw pointer, and the monitor's destructor removes the handler. When
  // installation fails, the new monitor is destroyed on return, and gMonitor stays empty, so the
  // next call tries again.
  if (monitor->hotKeyCenter_->installHandler(
          kEventClassKeyboard, kEventHotKeyPressed,
          [raw](const EventRef& event) {
            raw->handleEvent(event);
            return noErr;  // always handled
          },
          monitor->handlerRef_) != noErr)
    return nullptr;
  gMonitor = std::move(monitor);
  gMonitorDesktop = desktop;
  return gMonitor.get();
}

const HKShortcutMonitor* HKShortcutMonitor::existingMonitor() {
  auto& [gMonitor, gMonitorDesktop] = shared();
  auto desktop = Desktop::current();
  return gMonitor && desktop && gMonitorDesktop.lock() == desktop ? gMonitor.get() : nullptr;
}

void HKShortcutMonitor::resetSharedMonitor() {
  shared().monitor.reset();
  shared().desktop.reset();
}

HKShortcutMonitor::~HKShortcutMonitor() {
  // The hot keys are released first, each one unregistering in its destructor, and only then is
  // the handler removed.
  hotKeys_.clear();
  if (handlerRef_) hotKeyCenter_->removeHandler(handlerRef_);
}

bool HKShortcutMonitor::registerShortcut(const HKShortcut& shortcut, std::function<void()> action,
                                         const std::string& owner) {
  // If owner "A" holds a shortcut and "B" asks for an equal one, the refusal names "A" in heldBy
  // and nothing is registered. The same owner asking again falls through and replaces its entry.
  if (auto held = hotKeys_.find(shortcut); held != hotKeys_.end() && held->second.owner != owner) {
    refuse(owner, Refusal{shortcut, {}, held->second.owner});
    return false;
  }
  auto hotKey = HKHotKey::registeredHotKeyWithShortcut(hotKeyCenter_, shortcut);
  if (!hotKey) {
    // The desktop is asked why only now, once: the refusal itself carries no reason.
    const auto why = shortcut.hasKey() && shortcut.keyCode() >= 0 && shortcut.keyCode() <= 0xFFFF
                         ? HotKeyRefusal(shortcut.carbonKeyCode(), shortcut.carbonFlags())
                         : std::nullopt;
    refuse(owner, Refusal{shortcut,
                          why ? HKFormat(HKShortcutLocalizedString("This combination cannot be used: %@."), *why)
                              : HKShortcutLocalizedString("This combination cannot be used: the desktop refused it."),
                          std::nullopt});
    return false;
  }
  hotKey->setAction(std::move(action));
  // The entry's old hot key is released by this assignment, after the new one is registered.
  hotKeys_[shortcut] = Registration{std::move(hotKey), owner};
  refusals_.erase(owner);
  changed();
  return true;
}

void HKShortcutMonitor::unregisterShortcut(const HKShortcut* shortcut, const std::string& owner) {
  if (!shortcut) return;
  // Refusals are left untouched here; only forgetRefusal or unregisterAllShortcuts clears them.
  if (auto held = hotKeys_.find(*shortcut); held != hotKeys_.end() && held->second.owner == owner) {
    hotKeys_.erase(held);
    changed();
  }
}

void HKShortcutMonitor::unregisterAllShortcuts() {
  hotKeys_.clear();
  refusals_.clear();
  changed();
}

const HKShortcutMonitor::Refusal* HKShortcutMonitor::refusalOf(const std::string& owner) const {
  auto it = refusals_.find(owner);
  return it == refusals_.end() ? nullptr : &it->second;
}

void HKShortcutMonitor::forgetRefusal(const std::string& owner) {
  if (refusals_.erase(owner)) changed();
}

void HKShortcutMonitor::refuse(const std::string& owner, Refusal refusal) {
  refusals_.insert_or_assign(owner, std::move(refusal));
  changed();
}

void HKShortcutMonitor::changed() { platform::NotificationCenter::defaultCenter().post(kDidChangeNotification, this); }

bool HKShortcutMonitor::isShortcutRegistered(const HKShortcut& shortcut) const { return hotKeys_.count(shortcut) > 0; }

std::optional<std::string> HKShortcutMonitor::ownerOfShortcut(const HKShortcut& shortcut) const {
  auto held = hotKeys_.find(shortcut);
  if (held == hotKeys_.end()) return std::nullopt;
  return held->second.owner;
}

void HKShortcutMonitor::handleEvent(const EventRef& event) {
  if (event.eventClass != kEventClassKeyboard) return;
  EventHotKeyID id;
  if (GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, id) != noErr) return;
  if (id.signature != kHKHotKeySignature) return;
  for (const auto& [shortcut, registration] : hotKeys_) {
    const auto& hotKey = registration.hotKey;
    if (hotKey->carbonID() != id.id) continue;
    // The action is copied out of the hot key before being queued, so the queued call does not
    // depend on the entry still existing when it runs.
    if (auto action = hotKey->action()) Executor::shared().mainQueue()->async(std::move(action));
    // The first match ends the search, since each live hot key's id is unique.
    return;
  }
}
