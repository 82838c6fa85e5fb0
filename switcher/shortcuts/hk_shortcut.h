#pragma once
// A global shortcut: a virtual key code with modifier flags (Shift, Control, Option, Command
// only). Stored in the settings as a keyed archive with the integer fields "KeyCode" (-1 for no
// key) and "ModifierFlags".

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/data/archive.h"

class HKShortcut : public platform::Archivable {
 public:
  static constexpr int64_t kNoKey = std::numeric_limits<int64_t>::max();  // the not-found value
  static constexpr uint64_t kModifierMask = 0x1E0000;

  HKShortcut() = default;
  HKShortcut(int64_t keyCode, uint64_t modifierFlags)
      : keyCode_(keyCode), modifierFlags_(modifierFlags & kModifierMask) {}
  static std::shared_ptr<HKShortcut> shortcutWithKeyCode(int64_t keyCode, uint64_t flags) {
    return std::make_shared<HKShortcut>(keyCode, flags);
  }

  int64_t keyCode() const { return keyCode_; }
  uint64_t modifierFlags() const { return modifierFlags_; }
  bool operator==(const HKShortcut& o) const {
    return keyCode_ == o.keyCode_ && modifierFlags_ == o.modifierFlags_;
  }
  size_t hash() const { return static_cast<size_t>(keyCode_) + static_cast<size_t>(modifierFlags_); }

  std::string className() const override { return "HKShortcut"; }
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;

  static void registerArchiveClass();

 private:
  int64_t keyCode_ = kNoKey;
  uint64_t modifierFlags_ = 0;
};

// The shortcut stored under the key; none when nothing, or anything but a well-formed shortcut
// archive, is stored there.
std::shared_ptr<HKShortcut> shortcutForKey(std::string_view key);
// Stores the shortcut's archive under the key; a null shortcut removes the key.
void setShortcutForKey(const std::shared_ptr<HKShortcut>& shortcut, std::string_view key);
