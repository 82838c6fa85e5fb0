#pragma once
// Keys at the X edge: X keycodes to the interface's virtual key codes, X modifier state to event
// flags, and back. A virtual key code names a place on the keyboard (the place of that key on a US
// keyboard), so a keycode is matched by the XKB name of its place (<AD01> for Q), read from the
// server's keymap: every layout gives the same keys, Latin letters or not. Modifier keys count by
// what they do (their keysym), so a Caps Lock made Control is Control. Command is Super (Mod4),
// Option is Alt (Mod1); Control and Shift are themselves.

#include <array>

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop/event.h"
#include "platform/keyboard/keyboard_layout.h"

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
// The combination as every text of the program names it, for messages ("Shift+Super+Tab",
// "Ctrl+Alt+→"): keyCombinationText in the Names style.
std::string describeXCombination(uint16_t state, CGKeyCode key);

// The virtual key code of a keysym; none for keysyms the interface has no code for. Places come
// first (Keymap); this serves modifier keys, and keys of a keymap that does not name its places.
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
  // The virtual key of the keycode's place (of its keysym for modifier keys); none for keys the
  // interface has no code for.
  std::optional<CGKeyCode> virtualKeyOf(xcb_keycode_t keycode) const;
  // Every keycode that gives this virtual key (one place; modifiers may have a left and a right).
  std::vector<xcb_keycode_t> keycodesOf(CGKeyCode key) const;
  // The keycode at the place of this XKB key name ("AD01"); 0 when the keymap has none.
  xcb_keycode_t keycodeNamed(const char* name) const;
  // The flags of the modifier keys down in a 32-byte key vector (QueryKeymap), plus Lock from state.
  CGEventFlags flagsOfKeysDown(const uint8_t (&keys)[32]) const;

  // The layout keys are named by: the one in force (the server's current group) when it types
  // Latin letters; else the last one in force that did, this keymap's or an earlier one's (the
  // user switched to Russian); else the keymap's first that does. None when no layout of this
  // session did. Asks the server for the group.
  std::shared_ptr<const KeyboardLayout> asciiCapableLayout(xcb_connection_t* connection);

 private:
  // The keymap's layout the server has in force now, if it types Latin letters (kept then as
  // the last such layout); none otherwise.
  std::shared_ptr<const KeyboardLayout> asciiCapableLayoutInForce(xcb_connection_t* connection);
  std::vector<std::shared_ptr<const KeyboardLayout>> layouts_;  // the keymap's groups, in order
  std::shared_ptr<const KeyboardLayout> lastASCIICapable_;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xcb_keycode_t min_ = 8, max_ = 255;
  std::array<int32_t, 256> virtualKeys_{};  // by keycode; -1 for none
};

}  // namespace platform::x11
