#pragma once
// Keys at the X edge: X keycodes to the interface's virtual key codes by keysym (through the
// server's XKB keymap, so any layout works), X modifier state to event flags, and back.
// Command is Super (Mod4), Option is Alt (Mod1); Control and Shift are themselves.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop/event.h"

struct xkb_context;
struct xkb_keymap;

namespace platform::x11 {

inline constexpr uint16_t kXShift = XCB_MOD_MASK_SHIFT, kXLock = XCB_MOD_MASK_LOCK, kXControl = XCB_MOD_MASK_CONTROL,
                          kXAlt = XCB_MOD_MASK_1, kXNumLock = XCB_MOD_MASK_2, kXSuper = XCB_MOD_MASK_4;

// The flag bits of an X modifier state (Shift, Lock, Control, Mod1, Mod4).
CGEventFlags flagsOfXState(uint16_t state);
// X modifier bits of event flags / of hot-key modifier bits.
uint16_t xStateOfFlags(CGEventFlags flags);
uint16_t xStateOfHotKeyModifiers(uint32_t modifiers);
// "Super+Shift+Tab" for messages.
std::string describeXCombination(uint16_t state, CGKeyCode key);

// The virtual key code of a keysym; none for keysyms the interface has no code for.
std::optional<CGKeyCode> keyCodeOfKeysym(uint32_t keysym);
// The event flag a modifier keysym stands for (Super_L → Command, ...); 0 for other keysyms.
CGEventFlags modifierFlagOfKeysym(uint32_t keysym);

// The keyboard's keymap as the server has it; remade when the server says the mapping changed.
class Keymap {
 public:
  Keymap() = default;
  ~Keymap();
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  // Loads the core keyboard's keymap over the connection (the XKB extension must be set up).
  bool load(xcb_connection_t* connection);
  bool isLoaded() const { return keymap_ != nullptr; }

  // The keysym of a keycode at its first level in the first layout; 0 when none.
  uint32_t keysymOf(xcb_keycode_t keycode) const;
  std::optional<CGKeyCode> virtualKeyOf(xcb_keycode_t keycode) const;
  // Every keycode that gives this virtual key.
  std::vector<xcb_keycode_t> keycodesOf(CGKeyCode key) const;
  // The flags of the modifier keys down in a 32-byte key vector (QueryKeymap), plus Lock from state.
  CGEventFlags flagsOfKeysDown(const uint8_t (&keys)[32]) const;

 private:
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xcb_keycode_t min_ = 8, max_ = 255;
};

}  // namespace platform::x11
