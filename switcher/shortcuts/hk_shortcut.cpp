#include "switcher/shortcuts/hk_shortcut.h"

#include <mutex>

#include "switcher/user_defaults.h"

void HKShortcut::encode(platform::KeyedArchiver& out) const {
  out.encode("KeyCode", platform::Value(keyCode_ == kNoKey ? int64_t(-1) : keyCode_));
  out.encode("ModifierFlags", platform::Value(modifierFlags_));
}

void HKShortcut::decode(platform::KeyedUnarchiver& in) {
  // The key code reads as unsigned, capped at the no-key value, so -1 comes back as no key.
  const auto key = in.decodeInt64("KeyCode");
  const auto flags = in.decodeUInt64("ModifierFlags");
  if (!key || !flags) {
    if (!in.failed()) in.fail("HKShortcut needs the integer fields KeyCode and ModifierFlags");
    return;
  }
  keyCode_ = *key < 0 ? kNoKey : *key;
  modifierFlags_ = *flags;
}

void HKShortcut::registerArchiveClass() {
  static std::once_flag once;
  std::call_once(once, [] { platform::ArchiveRegistry::shared().registerClass<HKShortcut>("HKShortcut"); });
}

std::shared_ptr<HKShortcut> shortcutForKey(std::string_view key) {
  HKShortcut::registerArchiveClass();
  const auto data = userDefaults().dataForKey(key);
  if (!data) return nullptr;
  auto result = platform::KeyedUnarchiver::unarchive<HKShortcut>(*data);
  if (!result) return nullptr;
  return result.value();
}

void setShortcutForKey(const std::shared_ptr<HKShortcut>& shortcut, std::string_view key) {
  if (!shortcut) {
    userDefaults().removeObjectForKey(key);
    return;
  }
  auto bytes = platform::KeyedArchiver::archive(*shortcut);
  if (bytes) userDefaults().setObject(platform::Value(bytes.value()), key);
}
