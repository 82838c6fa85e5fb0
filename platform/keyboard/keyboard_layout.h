#pragma once
// Keyboard layouts: the text a virtual key code types on a layout with no modifiers (what the
// key's cap shows), compiled by the XKB compiler from the system's layout data. Key codes are
// the desktop's virtual key codes (positions on an ANSI keyboard); the layer maps them to the
// physical keys XKB knows.

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/event.h"

namespace platform {

class KeyboardLayout {
 public:
  // The layout used to show key texts: the one chosen with setCurrentASCIICapable(), "us" at
  // first. None when the layout data cannot be compiled.
  static std::shared_ptr<const KeyboardLayout> currentASCIICapable();
  // Chooses the current layout by its XKB name ("us", "de", "fr", ...); false (and the current
  // layout unchanged) when it cannot be compiled.
  static bool setCurrentASCIICapable(const std::string& layoutName);
  // A layout by its XKB name; none when it cannot be compiled.
  static std::shared_ptr<const KeyboardLayout> named(const std::string& layoutName);

  ~KeyboardLayout();
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;

  const std::string& name() const { return name_; }
  // The text the key types with no modifiers and dead keys off: none when the key code has no
  // physical key here, the empty string when the key types nothing.
  std::optional<std::string> translate(CGKeyCode keyCode) const;

 private:
  struct Impl;
  KeyboardLayout(std::string name, std::unique_ptr<Impl> impl);
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
