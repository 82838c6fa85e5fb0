#pragma once
// Keyboard layouts: the text a key types on a layout with no modifiers (what the key's cap
// shows), read with the XKB compiler (libxkbcommon): layouts compiled by name from the system's
// layout data, or the layouts (XKB groups) of a keymap the caller holds, such as an X server's.
// Key codes are the desktop's virtual key codes (positions on an ANSI keyboard, as
// platform/desktop/event.h numbers them); the layer maps them to the physical keys XKB knows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xkb_keymap;

namespace platform {

class KeyboardLayout {
 public:
  // The process's own choice of layout for key texts, where no desktop has one (the simulated
  // desktop answers with it): the one chosen with setCurrentASCIICapable(), "us" at first. None
  // when the layout data cannot be compiled.
  static std::shared_ptr<const KeyboardLayout> currentASCIICapable();
  // Chooses the current layout by its XKB name ("us", "de", "fr", ...); false (and the current
  // layout unchanged) when it cannot be compiled.
  static bool setCurrentASCIICapable(const std::string& layoutName);
  // A layout by its XKB name; none when it cannot be compiled.
  static std::shared_ptr<const KeyboardLayout> named(const std::string& layoutName);
  // Every layout (XKB group) of a keymap, in the keymap's order, named as the keymap names them
  // ("French"). Each keeps the keymap as long as it lives.
  static std::vector<std::shared_ptr<const KeyboardLayout>> layoutsOf(xkb_keymap* keymap);

  ~KeyboardLayout();
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;

  const std::string& name() const { return name_; }
  // Whether the layout types every Latin letter (a to z) on some key without modifiers, as a
  // Latin layout does and a Cyrillic or Greek one does not.
  bool isASCIICapable() const;
  // The text the key types with no modifiers and dead keys off (a dead key gives its accent): none
  // when the key code has no physical key here, the empty string when the key types nothing.
  std::optional<std::string> translate(uint16_t keyCode) const;
  // The same for a key named by its XKB keycode in this layout's keymap.
  std::string textOfKeycode(uint32_t keycode) const;

 private:
  struct Impl;
  static std::unique_ptr<Impl> implFor(xkb_keymap* keymap, uint32_t group);
  KeyboardLayout(std::string name, std::unique_ptr<Impl> impl);
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
