#pragma once
// Input events of the desktop in the vocabulary of Quartz event services: event types, flag bits
// and virtual key codes keep their numeric values, so code written against those interfaces reads
// the same here. Translating to or from a real windowing system belongs at the layer's edge only.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/desktop/geometry.h"

namespace platform {

using CGEventType = uint32_t;
using CGEventFlags = uint64_t;
using CGKeyCode = uint16_t;

// Event types.
inline constexpr CGEventType kCGEventNull = 0;  // setting this type swallows an event in a tap
inline constexpr CGEventType kCGEventLeftMouseDown = 1;
inline constexpr CGEventType kCGEventLeftMouseUp = 2;
inline constexpr CGEventType kCGEventRightMouseDown = 3;
inline constexpr CGEventType kCGEventRightMouseUp = 4;
inline constexpr CGEventType kCGEventMouseMoved = 5;
inline constexpr CGEventType kCGEventLeftMouseDragged = 6;
inline constexpr CGEventType kCGEventKeyDown = 10;
inline constexpr CGEventType kCGEventKeyUp = 11;
inline constexpr CGEventType kCGEventFlagsChanged = 12;
inline constexpr CGEventType kCGEventTapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr CGEventType kCGEventTapDisabledByUserInput = 0xFFFFFFFFu;

// Modifier flag bits.
inline constexpr CGEventFlags kCGEventFlagMaskAlphaShift = 0x00010000;  // Caps Lock
inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x00020000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x00040000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x00080000;  // Option
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x00100000;
inline constexpr CGEventFlags kCGEventFlagMaskNumericPad = 0x00200000;
inline constexpr CGEventFlags kCGEventFlagMaskHelp = 0x00400000;
inline constexpr CGEventFlags kCGEventFlagMaskSecondaryFn = 0x00800000;
inline constexpr CGEventFlags kCGEventFlagMaskNonCoalesced = 0x00000100;

// Integer fields.
inline constexpr int kCGKeyboardEventKeycode = 9;
inline constexpr int kCGKeyboardEventAutorepeat = 8;

// Virtual key codes (US layout positions).
namespace vk {
inline constexpr CGKeyCode A = 0, S = 1, D = 2, F = 3, H = 4, G = 5, Z = 6, X = 7, C = 8, V = 9;
inline constexpr CGKeyCode B = 11, Q = 12, W = 13, E = 14, R = 15, Y = 16, T = 17;
inline constexpr CGKeyCode One = 18, Two = 19, Three = 20, Four = 21, Six = 22, Five = 23;
inline constexpr CGKeyCode Nine = 25, Seven = 26, Eight = 28, Zero = 29, O = 31;
inline constexpr CGKeyCode Return = 36, Tab = 48, Space = 49, Grave = 50, Delete = 51;
inline constexpr CGKeyCode Escape = 53, Command = 55, Shift = 56, CapsLock = 57, Option = 58;
inline constexpr CGKeyCode Control = 59;
inline constexpr CGKeyCode LeftArrow = 123, RightArrow = 124, DownArrow = 125, UpArrow = 126;
}  // namespace vk

// Where a tap sits and how it is placed; only the values the switcher uses are modelled.
enum class CGEventTapLocation { HID = 0, Session = 1, AnnotatedSession = 2 };
enum class CGEventTapPlacement { HeadInsert = 0, TailAppend = 1 };
enum class CGEventTapOptions { Default = 0, ListenOnly = 1 };
using CGEventMask = uint64_t;
inline constexpr CGEventMask kCGEventMaskForAllEvents = ~CGEventMask(0);

// One input event. Copyable value; the tap receives it by reference and may change it.
class CGEvent {
 public:
  CGEvent() = default;
  CGEvent(CGEventType type, CGEventFlags flags, int64_t keyCode = 0, Point location = {})
      : type_(type), flags_(flags), keyCode_(keyCode), location_(location) {}

  static CGEvent keyboard(CGKeyCode key, bool keyDown, CGEventFlags flags = 0) {
    return CGEvent(keyDown ? kCGEventKeyDown : kCGEventKeyUp, flags, key);
  }
  static CGEvent flagsChanged(CGEventFlags flags, CGKeyCode key = 0) {
    return CGEvent(kCGEventFlagsChanged, flags, key);
  }
  // Mouse events carry their location in global top-left coordinates, as Quartz does.
  static CGEvent mouse(CGEventType type, Point location, CGEventFlags flags = 0) {
    return CGEvent(type, flags, 0, location);
  }

  CGEventType type() const { return type_; }
  void setType(CGEventType t) { type_ = t; }
  CGEventFlags flags() const { return flags_; }
  void setFlags(CGEventFlags f) { flags_ = f; }
  int64_t integerValueField(int field) const {
    if (field == kCGKeyboardEventKeycode) return keyCode_;
    if (field == kCGKeyboardEventAutorepeat) return autorepeat_;
    return 0;
  }
  void setIntegerValueField(int field, int64_t v) {
    if (field == kCGKeyboardEventKeycode) keyCode_ = v;
    if (field == kCGKeyboardEventAutorepeat) autorepeat_ = v;
  }
  Point location() const { return location_; }
  void setLocation(Point p) { location_ = p; }

 private:
  CGEventType type_ = kCGEventNull;
  CGEventFlags flags_ = 0;
  int64_t keyCode_ = 0;
  int64_t autorepeat_ = 0;
  Point location_;
};

// Readable names for transcripts and test messages ("Tab", "Cmd+Shift").
const char* eventTypeName(CGEventType type);
const char* keyCodeName(int64_t keyCode);  // nullptr for codes without a name
std::string describeFlags(CGEventFlags flags);

}  // namespace platform
