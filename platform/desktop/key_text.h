#pragma once
// Shortcut texts as the user of the desktop reads them. The core names modifiers by their
// symbols (⌃ Control, ⌥ Option, ⇧ Shift, ⌘ Command: "⌃⌥H", "⌘(Command) + ⇥(Tab)"); a desktop
// whose keyboards say otherwise asks, through its backend, for the names its users know, and
// every place that shows a shortcut passes its text through shownKeyText. Nothing is translated
// where texts are stored or compared.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/event.h"

namespace platform {

enum class KeyTextStyle {
  Symbols,  // as the core writes them (the simulated desktop)
  Names,    // "Ctrl+Alt+H", "Super + Tab": Command is Super, Option is Alt (X11)
};

// The style of the current desktop's backend; Symbols without one.
KeyTextStyle currentKeyTextStyle();

// The text in the current desktop's style.
std::string shownKeyText(std::string_view text);
// What the key at this place types on the current ASCII-capable keyboard layout
// (EventInput::keyCapText) of the current desktop; without one, of the process's chosen layout.
std::optional<std::string> currentKeyCapText(CGKeyCode key);
// The text in the given style. With Names: a modifier symbol with its name in brackets
// ("⌘(Command)", "⌥ (Option)") becomes the name alone; a run of modifier symbols before a key
// becomes the names joined by "+" ("⌃⇧F5" → "Ctrl+Shift+F5"); the key symbols people know by name
// (⇥ ↩ ⌫ ⌦ ⎋) become "Tab", "Return", "Backspace", "Delete", "Esc"; anything else stays.
std::string keyTextIn(KeyTextStyle style, std::string_view text);

// The key codes of F1 to F20, in order.
inline constexpr int64_t kFunctionKeyCodes[20] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                                  103, 111, 105, 107, 113, 106, 64, 79,  80,  90};

// The symbol (or short name) every shortcut text shows for a key that is named the same on every
// layout: "↩" Return, "⇥" Tab, "⌫" Backspace, "⎋" Escape, "⌦" forward delete, the arrows "← → ↓ ↑",
// "↖ ↘ ⇞ ⇟" Home, End, Page Up and Down, "F1" to "F19", the keypad's digits and signs; none for the
// others (named by what their cap shows). The one table of these names: the core's shortcut texts
// and the desktop's combination texts (keyCombinationText) both read it.
std::optional<std::string> keySymbolText(int64_t keyCode);

// A key with modifier flags as the desktop's users name it, for what the program reports: with
// Symbols the core's words ("Ctrl+Opt+W", "Cmd+Tab"); with Names the combination written in
// symbols and passed through keyTextIn ("Ctrl+Alt+W", "Super+Tab", "Super+Backspace", "Ctrl+Alt+→"),
// as the core's shortcut texts read there: a key of keySymbolText by its symbol, a key that types
// a character by what its cap shows on the current layout (currentKeyCapText).
std::string keyCombinationText(KeyTextStyle style, CGEventFlags flags, int64_t keyCode);

}  // namespace platform
