/*
 * Decides whether a recorded shortcut may be used, and whether something else already holds it,
 * and writes a localized explanation on a collision. Validity rests on the modifiers, except that
 * function keys always pass. The system check goes in order: the desktop's enabled symbolic hot
 * keys, then a refusal from the hot-key layer, then the main menu tree, searched depth first. The
 * program's own shortcuts are checked separately, against their stored values and the shortcut
 * monitor's owner.
 */
#include "switcher/shortcuts/hk_shortcut_validator.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "platform/desktop/hot_keys.h"
#include "platform/settings/user_defaults.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/shortcuts/hk_localized.h"

using namespace platform;

namespace {
// Lowercases with the root locale, so the result does not depend on the user's language. Menu key
// equivalents are compared in this form.
std::string lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}
}  // namespace

HKShortcutValidator& HKShortcutValidator::sharedValidator() {
  static HKShortcutValidator validator;
  return validator;
}

bool HKShortcutValidator::isShortcutValid(const HKShortcut& s) const {
  const auto& fkeys = HKShortcut::kFunctionKeyCodes;
  // A function key from F1 to F20 is valid with any modifiers or with none.
  if (std::find(std::begin(fkeys), std::end(fkeys), s.keyCode()) != std::end(fkeys)) return true;
  const uint64_t flags = s.modifierFlags();
  // Any other key needs at least one modifier.
  if (flags == 0) return false;
  // Command or Control makes any key valid.
  if (flags & (kCGEventFlagMaskCommand | kCGEventFlagMaskControl)) return true;
  // Option without Command or Control allows only Space and Escape, unless any Option shortcut is
  // allowed. By default Option+A is refused and Option+Space is not.
  if (flags & kCGEventFlagMaskAlternate)
    return s.keyCode() == vk::Space || s.keyCode() == vk::Escape || allowAnyOption_;
  // The only flag left here is Shift, which is never enough on its own: Shift+A is invalid.
  return false;
}

bool HKShortcutValidator::isShortcutAlreadyTakenBySystem(const HKShortcut& s, std::string* explanation) const {
  std::vector<SymbolicHotKey> system;
  // If the system's list cannot be read, this check is skipped rather than reporting a collision.
  if (CopySymbolicHotKeys(system) == noErr) {
    for (const auto& k : system) {
      // Only an enabled system shortcut with the same key and the same flags in the hot-key
      // encoding counts. For example, Command+Shift is compared as 0x300.
      if (k.code != s.keyCode() || k.modifiers != s.carbonFlags() || !k.enabled) continue;
      if (explanation)
        *explanation = HKShortcutLocalizedString(
            "This combination cannot be used because it is already used by a system-wide keyboard shortcut.\n"
            "If you really want to use this key combination, most shortcuts can be changed in the Keyboard & "
            "Mouse panel in System Preferences.");
      return true;
    }
  }
  // Another program holding the combination (a window manager's own binding, say) would leave the
  // shortcut stored and dead: the desktop is asked before it is taken.
  if (s.keyCode() >= 0 && s.keyCode() <= 0xFFFF)
    if (auto refusal = HotKeyRefusal(uint32_t(s.keyCode()), s.carbonFlags())) {
      if (explanation)
        *explanation = HKFormat(HKShortcutLocalizedString("This combination cannot be used: %@."), *refusal);
      return true;
    }
  // Neither the system nor the desktop holds the combination here. Key codes outside 0 to 0xFFFF,
  // such as kNoKey, were never offered to the hot-key layer. The application's menus are checked
  // last, from the main menu down.
  return isShortcutAlreadyTakenInMenu(s, Menu::mainMenu().get(), explanation);
}

bool HKShortcutValidator::isShortcutAlreadyTakenInMenu(const HKShortcut& s, const Menu* menu,
                                                       std::string* explanation) const {
  if (!menu) return false;
  const std::string e = s.keyCodeStringForKeyEquivalent();
  // A shortcut without a key text matches no key equivalent, not even an item without one.
  if (e.empty()) return false;
  const uint64_t flags = s.modifierFlags();
  for (const auto& item : menu->items()) {
    // Submenus are searched before the item itself is compared, so a clash deep in a submenu is
    // reported first; the explanation names the first clashing item found.
    if (item.submenu && isShortcutAlreadyTakenInMenu(s, item.submenu.get(), explanation)) return true;
    if (item.keyEquivalent.empty() || lower(item.keyEquivalent) != e) continue;
    CGEventFlags mask = item.keyEquivalentModifierMask;
    // An upper-case key equivalent implies Shift.
    if (item.keyEquivalent != e) mask |= kCGEventFlagMaskShift;
    // The four modifier bits must match exactly. An item with key equivalent "S" and Command
    // clashes with Command+Shift+S, because the upper case adds Shift, but not with Command+S.
    if ((mask & HKShortcut::kModifierMask) != flags) continue;
    if (explanation)
      *explanation =
          HKFormat(HKShortcutLocalizedString(
                       "This shortcut cannot be used because it is already used by the menu item \u2018%@\u2019."),
                   item.title);
    return true;
  }
  return false;
}

bool HKShortcutValidator::isShortcutAlreadyTakenByProgram(const HKShortcut& s, const std::string& ownKey,
                                                          std::string* explanation) const {
  // The monitor is consulted only if it already exists; holder is the settings key that owns this
  // hot key, or none.
  const HKShortcutMonitor* monitor = HKShortcutMonitor::existingMonitor();
  const auto holder = monitor ? monitor->ownerOfShortcut(s) : std::nullopt;
  for (const auto& other : programShortcuts_) {
    // The shortcut's own entry is skipped, so recording the same combination again for the same
    // key is no clash.
    if (other.defaultsKey == ownKey) continue;
    // The stored archive is read directly, so a shortcut that is stored but not registered with
    // the monitor still counts.
    const auto stored = shortcutWithData(userDefaults().dataForKey(other.defaultsKey));
    // A clash is either the same combination stored under this entry's key, or the monitor naming
    // this entry's key as the holder.
    if (!(stored && *stored == s) && holder != other.defaultsKey) continue;
    if (explanation)
      *explanation =
          HKFormat(HKShortcutLocalizedString(
                       "This shortcut cannot be used because it is already used by the shortcut \u2018%@\u2019."),
                   other.title);
    return true;
  }
  return false;
}
