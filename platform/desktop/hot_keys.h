#pragma once
// System-wide hot keys and the system's own keyboard shortcuts, in the vocabulary of the classic
// hot-key event interfaces: a process registers a key code with its modifier bits under a four-letter
// signature and an id, installs one handler for the keyboard class's hot-key-pressed events, and
// the desktop calls that handler whenever a key-down matches a registration.
//
// Each registration has a reference of its own: unregistering one reference never removes
// another registration of the same combination, so a registration that replaces an equal one
// stays live when the older one is released. A combination that another program holds is
// refused with eventHotKeyExistsErr.
//
// The functions address Desktop::current(); a class that holds the desktop's HotKeyCenter facet
// calls its methods of the same names instead. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/event.h"

namespace platform {

class HotKeyGrabs;

using OSStatus = int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;
inline constexpr OSStatus eventNotHandledErr = -9874;
inline constexpr OSStatus eventHotKeyExistsErr = -9878;
inline constexpr OSStatus eventHotKeyInvalidErr = -9879;

// Hot-key modifier bits.
inline constexpr uint32_t cmdKey = 0x0100;
inline constexpr uint32_t shiftKey = 0x0200;
inline constexpr uint32_t optionKey = 0x0800;
inline constexpr uint32_t controlKey = 0x1000;

constexpr uint32_t fourCharCode(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}
inline constexpr uint32_t kEventClassKeyboard = fourCharCode("keyb");
inline constexpr uint32_t kEventHotKeyPressed = 5;
inline constexpr uint32_t kEventParamDirectObject = fourCharCode("----");
inline constexpr uint32_t typeEventHotKeyID = fourCharCode("hkid");

struct EventHotKeyID {
  uint32_t signature = 0;
  uint32_t id = 0;
};

// One event as a hot-key handler sees it. A hot-key event carries its id as the direct object.
struct EventRef {
  uint32_t eventClass = 0;
  uint32_t eventKind = 0;
  bool hasHotKeyID = false;
  EventHotKeyID hotKeyID;
};
// GetEventParameter for the only parameter this layer carries: the direct object as "hkid".
OSStatus GetEventParameter(const EventRef& event, uint32_t name, uint32_t type, EventHotKeyID& out);

using EventHotKeyRef = uint64_t;   // 0: none
using EventHandlerRef = uint64_t;  // 0: none
using EventHandlerProc = std::function<OSStatus(const EventRef&)>;

// Installs a handler on the application's event dispatcher for one event class and kind.
OSStatus InstallEventHandler(uint32_t eventClass, uint32_t eventKind, EventHandlerProc handler,
                             EventHandlerRef& outRef);
OSStatus RemoveEventHandler(EventHandlerRef ref);
OSStatus RegisterEventHotKey(uint32_t keyCode, uint32_t modifiers, EventHotKeyID id, uint32_t options,
                             EventHotKeyRef& outRef);
OSStatus UnregisterEventHotKey(EventHotKeyRef ref);
// Why registering the combination would be refused (another program holds it), in words for the
// user; none when it would not be, or when this process holds it already. Asks the desktop's
// backend (a real windowing system is asked, and left as it was), else the simulated table.
std::optional<std::string> HotKeyRefusal(uint32_t keyCode, uint32_t modifiers);

// One of the system's own keyboard shortcuts ("kHISymbolicHotKeyCode", "...Modifiers",
// "...Enabled"); modifiers in hot-key bits.
struct SymbolicHotKey {
  int64_t code = 0;
  uint32_t modifiers = 0;
  bool enabled = true;
};
OSStatus CopySymbolicHotKeys(std::vector<SymbolicHotKey>& out);

// Hot-key modifier bits of event flags (Shift, Control, Option, Command only).
uint32_t carbonModifiersOfFlags(CGEventFlags flags);

// The desktop's table of hot keys and handlers. With the backend's grabs set (the desktop sets
// them), a windowing system is asked once per combination: on its first registration, and let go
// with its last.
class HotKeyCenter {
 public:
  void setGrabs(HotKeyGrabs* grabs) { grabs_ = grabs; }

  OSStatus installHandler(uint32_t eventClass, uint32_t eventKind, EventHandlerProc handler, EventHandlerRef& out);
  OSStatus removeHandler(EventHandlerRef ref);
  OSStatus registerHotKey(uint32_t keyCode, uint32_t modifiers, EventHotKeyID id, EventHotKeyRef& out);
  OSStatus unregisterHotKey(EventHotKeyRef ref);
  // As HotKeyRefusal() says, for this table and its grabs.
  std::optional<std::string> refusal(uint32_t keyCode, uint32_t modifiers);

  // A key-down that passed the taps: when it matches a live registration (the newest of an
  // equal combination), the handlers of the hot-key-pressed event get it; true when one did.
  bool handleKeyDown(const CGEvent& event);
  bool matches(const CGEvent& event) const { return match(event) != nullptr; }

  // Combinations another program holds: registering them is refused.
  void holdForOtherProgram(uint32_t keyCode, uint32_t modifiers);
  bool heldForOtherProgram(uint32_t keyCode, uint32_t modifiers) const;
  void setSymbolicHotKeys(std::vector<SymbolicHotKey> keys) { symbolic_ = std::move(keys); }
  const std::vector<SymbolicHotKey>& symbolicHotKeys() const { return symbolic_; }

  // Live registrations of a combination, and of all.
  size_t registrationCount(uint32_t keyCode, uint32_t modifiers) const;
  size_t registrationCount() const { return hotKeys_.size(); }
  // The key code and modifiers of a live registration.
  std::optional<std::pair<uint32_t, uint32_t>> combinationOf(EventHotKeyRef ref) const;
  size_t handlerCount() const { return handlers_.size(); }

 private:
  struct HotKey {
    EventHotKeyRef ref;
    uint32_t keyCode, modifiers;
    EventHotKeyID id;
  };
  struct Handler {
    EventHandlerRef ref;
    uint32_t eventClass, eventKind;
    std::shared_ptr<EventHandlerProc> proc;
  };
  const HotKey* match(const CGEvent& event) const;
  std::vector<HotKey> hotKeys_;  // oldest first
  std::vector<Handler> handlers_;
  std::vector<std::pair<uint32_t, uint32_t>> heldElsewhere_;
  std::vector<SymbolicHotKey> symbolic_;
  HotKeyGrabs* grabs_ = nullptr;
};

}  // namespace platform
