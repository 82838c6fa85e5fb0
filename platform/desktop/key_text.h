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

// A key with modifier flags as the desktop's users name it, for what the program reports: with
// Symbols the core's words ("Ctrl+Opt+W", "Cmd+Tab"); with Names the combination written in
// symbols and passed through keyTextIn ("Ctrl+Alt+W", "Super+Tab", "Super+Backspace"), a key that
// types a character by what its cap shows on the current layout (currentKeyCapText).
std::string keyCombinationText(KeyTextStyle style, CGEventFlags flags, int64_t keyCode);

}  // namespace platform
