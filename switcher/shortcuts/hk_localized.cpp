/*
 * Holds the shortcut classes' texts in a table built once, on first use. Each entry's key and
 * value are the same English string. On top of the table sit a lookup and a substitution of one
 * argument for "%@".
 */
#include "switcher/shortcuts/hk_localized.h"

#include <unordered_map>

namespace {
// The English table: every text the shortcut classes show.
const std::unordered_map<std::string, std::string>& table() {
  // A function-local static is initialised once, even when several threads call first at the same
  // time.
  static const std::unordered_map<std::string, std::string> t = [] {
    std::unordered_map<std::string, std::string> m;
    for (const char* key : {
             "Space",
             "This combination cannot be used because it is already used by a system-wide keyboard shortcut.\n"
             "If you really want to use this key combination, most shortcuts can be changed in the Keyboard & "
             "Mouse panel in System Preferences.",
             "This shortcut cannot be used because it is already used by the menu item \u2018%@\u2019.",
             "This shortcut cannot be used because it is already used by the shortcut \u2018%@\u2019.",
             "The key combination %@ cannot be used",
             "This combination cannot be used: %@.",
             "This combination cannot be used: the desktop refused it.",
             "OK",
             "Click to record new shortcut",
             "Delete shortcut",
             "To record a new shortcut, click this button, and then type the new shortcut, or press delete to "
             "clear an existing shortcut.",
             "keyboard shortcut",
             "Shortcut set",
             "Shortcut cleared",
             "Use Old Shortcut",
             "Type New Shortcut",
             "Cancel",
             "Type Shortcut",
             "Record Shortcut",
         })
      m.emplace(key, key);
    return m;
  }();
  return t;
}
}  // namespace

std::string HKShortcutLocalizedString(const std::string& key) {
  auto it = table().find(key);
  // A key not in the table, even one differing by a single character, gives "XXX".
  return it == table().end() ? "XXX" : it->second;
}

std::string HKFormat(const std::string& format, const std::string& argument) {
  std::string out = format;
  const auto at = out.find("%@");
  // Only the first "%@" is replaced, and the argument is not scanned again. So "This combination
  // cannot be used: %@." with "F1" gives "This combination cannot be used: F1.", and a format
  // without "%@" comes back unchanged.
  if (at != std::string::npos) out.replace(at, 2, argument);
  return out;
}
