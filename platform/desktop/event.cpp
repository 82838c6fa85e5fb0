/*
 * Turns event types, virtual key codes and modifier flag bits into short readable names for
 * transcripts and test messages.
 */
#include "platform/desktop/event.h"

namespace platform {

// Never null: any type not listed, including other mouse buttons, reads "other".
const char* eventTypeName(CGEventType type) {
  switch (type) {
    case kCGEventNull: return "null";
    case kCGEventLeftMouseDown: return "left-mouse-down";
    case kCGEventLeftMouseUp: return "left-mouse-up";
    case kCGEventRightMouseDown: return "right-mouse-down";
    case kCGEventRightMouseUp: return "right-mouse-up";
    case kCGEventMouseMoved: return "mouse-moved";
    case kCGEventLeftMouseDragged: return "left-mouse-dragged";
    case kCGEventKeyDown: return "key-down";
    case kCGEventKeyUp: return "key-up";
    case kCGEventFlagsChanged: return "flags-changed";
    case kCGEventTapDisabledByTimeout: return "tap-disabled-by-timeout";
    case kCGEventTapDisabledByUserInput: return "tap-disabled-by-user-input";
    default: return "other";
  }
}

const char* keyCodeName(int64_t keyCode) {
  // Indexed directly by key code 0 to 59, e.g. code 48 gives "Tab" and 49 "Space"; a nullptr slot
  // means the code has no name.
  static const char* const letters[] = {
      "A",     "S",      "D",     "F",      "H",     "G",       "Z",      "X",        "C",      "V",
      nullptr, "B",      "Q",     "W",      "E",     "R",       "Y",      "T",        "1",      "2",
      "3",     "4",      "6",     "5",      "=",     "9",       "7",      "-",        "8",      "0",
      "]",     "O",      "U",     "[",      "I",     "P",       "Return", "L",        "J",      "'",
      "K",     ";",      "\\",    ",",      "/",     "N",       "M",      ".",        "Tab",    "Space",
      "`",     "Delete", nullptr, "Escape", nullptr, "Command", "Shift",  "CapsLock", "Option", "Control"};
  if (keyCode >= 0 && keyCode < static_cast<int64_t>(sizeof letters / sizeof *letters)) return letters[keyCode];
  // Codes past the table are named only for the four arrows, 123 to 126; anything else returns
  // nullptr, which callers must check.
  switch (keyCode) {
    case vk::LeftArrow: return "Left";
    case vk::RightArrow: return "Right";
    case vk::DownArrow: return "Down";
    case vk::UpArrow: return "Up";
    default: return nullptr;
  }
}

// Names are joined with "+" in this fixed order whatever the bits, so Shift|Control reads
// "Ctrl+Shift"; no flags give an empty string, and the Help and NonCoalesced bits are never named.
std::string describeFlags(CGEventFlags flags) {
  std::string out;
  auto add = [&](CGEventFlags bit, const char* name) {
    if (!(flags & bit)) return;
    if (!out.empty()) out += "+";
    out += name;
  };
  add(kCGEventFlagMaskControl, "Ctrl");
  add(kCGEventFlagMaskAlternate, "Opt");
  add(kCGEventFlagMaskShift, "Shift");
  add(kCGEventFlagMaskCommand, "Cmd");
  add(kCGEventFlagMaskAlphaShift, "CapsLock");
  add(kCGEventFlagMaskSecondaryFn, "Fn");
  add(kCGEventFlagMaskNumericPad, "NumPad");
  return out;
}

}  // namespace platform
