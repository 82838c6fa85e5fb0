#pragma once
// A global shortcut: a virtual key code with modifier flags (Shift, Control, Option, Command
// only). Shown as glyphs, stored in the settings as a keyed archive with the integer fields
// "KeyCode" (-1 for no key) and "ModifierFlags", and registered as a hot key (hk_hot_key.h).

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/archive.h"
#include "platform/desktop/event.h"
#include "platform/desktop/key_text.h"

class HKShortcut : public platform::Archivable {
 public:
  static constexpr int64_t kNoKey = std::numeric_limits<int64_t>::max();  // the not-found value
  static constexpr uint64_t kModifierMask = 0x1E0000;
  // The key codes of F1 to F20, in order.
  static constexpr const auto& kFunctionKeyCodes = platform::kFunctionKeyCodes;

  HKShortcut() = default;
  HKShortcut(int64_t keyCode, uint64_t modifierFlags)
      : keyCode_(keyCode), modifierFlags_(modifierFlags & kModifierMask) {}
  static std::shared_ptr<HKShortcut> shortcutWithKeyCode(int64_t keyCode, uint64_t flags) {
    return std::make_shared<HKShortcut>(keyCode, flags);
  }
  // The event's key code (16 bits) and its modifier flags, masked.
  static std::shared_ptr<HKShortcut> shortcutWithEvent(const platform::CGEvent& event);

  int64_t keyCode() const { return keyCode_; }
  uint64_t modifierFlags() const { return modifierFlags_; }
  bool hasKey() const { return keyCode_ != kNoKey; }
  // The key code for the system's hot-key call: 0 for no key.
  uint32_t carbonKeyCode() const;
  // Command 0x100, Shift 0x200, Option 0x800, Control 0x1000.
  uint32_t carbonFlags() const;

  // The modifiers' glyphs in the order Control, Option, Shift, Command.
  std::string modifierFlagsString() const;
  // The key's glyph or name, or its text on the current keyboard layout in upper case; empty
  // for no key or a key that types nothing showable.
  std::string keyCodeString() const;
  // The key as a menu item's key equivalent is written.
  std::string keyCodeStringForKeyEquivalent() const;
  // modifierFlagsString() followed by keyCodeString().
  std::string description() const { return modifierFlagsString() + keyCodeString(); }

  std::shared_ptr<HKShortcut> copy() const { return std::make_shared<HKShortcut>(keyCode_, modifierFlags_); }
  bool operator==(const HKShortcut& o) const { return keyCode_ == o.keyCode_ && modifierFlags_ == o.modifierFlags_; }
  size_t hash() const { return static_cast<size_t>(keyCode_) + static_cast<size_t>(modifierFlags_); }
  struct Hash {
    size_t operator()(const HKShortcut& s) const { return s.hash(); }
  };

  std::string className() const override { return "HKShortcut"; }
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

  static void registerArchiveClass();

 private:
  int64_t keyCode_ = kNoKey;
  uint64_t modifierFlags_ = 0;
};

// A shortcut made from archived bytes; none for bytes that are not a well-formed shortcut archive.
std::shared_ptr<HKShortcut> shortcutWithData(const std::optional<platform::Bytes>& data);
// The shortcut stored under the key; none when nothing, or anything but a well-formed shortcut
// archive, is stored there.
std::shared_ptr<HKShortcut> shortcutForKey(std::string_view key);
// Stores the shortcut's archive under the key; a null shortcut removes the key.
void setShortcutForKey(const std::shared_ptr<HKShortcut>& shortcut, std::string_view key);
