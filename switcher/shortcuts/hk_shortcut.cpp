#include "switcher/shortcuts/hk_shortcut.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <mutex>
#include <unordered_map>

#include "platform/desktop/hot_keys.h"
#include "platform/desktop/key_text.h"
#include "switcher/shortcuts/hk_localized.h"
#include "platform/settings/user_defaults.h"

namespace {

// F1 to F19 have names and function-key characters (from U+F704); F20 has neither.
constexpr size_t kNamedFunctionKeys = 19;

bool showable(UChar32 c) {
  if (u_isalnum(c) || u_ispunct(c)) return true;
  switch (u_charType(c)) {
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return true;
    default: return false;
  }
}

// The text in upper case when every character is a letter, digit, punctuation or symbol.
std::string upperIfShowable(const std::string& text) {
  if (text.empty()) return text;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !showable(c)) return std::string();
  }
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

std::shared_ptr<HKShortcut> HKShortcut::shortcutWithEvent(const platform::CGEvent& event) {
  return shortcutWithKeyCode(event.integerValueField(platform::kCGKeyboardEventKeycode) & 0xFFFF, event.flags());
}

uint32_t HKShortcut::carbonKeyCode() const { return hasKey() ? static_cast<uint32_t>(keyCode_) : 0; }

uint32_t HKShortcut::carbonFlags() const { return platform::carbonModifiersOfFlags(modifierFlags_); }

std::string HKShortcut::modifierFlagsString() const {
  std::string out;
  if (modifierFlags_ & platform::kCGEventFlagMaskControl) out += "\u2303";
  if (modifierFlags_ & platform::kCGEventFlagMaskAlternate) out += "\u2325";
  if (modifierFlags_ & platform::kCGEventFlagMaskShift) out += "\u21E7";
  if (modifierFlags_ & platform::kCGEventFlagMaskCommand) out += "\u2318";
  return out;
}

std::string HKShortcut::keyCodeString() const {
  if (!hasKey()) return std::string();
  if (keyCode_ == 49) return HKShortcutLocalizedString("Space");
  if (auto symbol = platform::keySymbolText(keyCode_)) return *symbol;
  if (keyCode_ < 0 || keyCode_ > 0xFFFF) return std::string();
  // The key is named as the user's Latin layout shows it (the key at the place of Q on a French
  // keyboard is "A"), whatever layout types text just now.
  const auto text = platform::currentKeyCapText(static_cast<platform::CGKeyCode>(keyCode_));
  return upperIfShowable(text.value_or(std::string()));
}

std::string HKShortcut::keyCodeStringForKeyEquivalent() const {
  const std::string text = keyCodeString();
  // At most one character: that text in lower case.
  const auto u = icu::UnicodeString::fromUTF8(text);
  if (u.countChar32() <= 1) {
    std::string out;
    icu::UnicodeString(u).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
  }
  if (keyCode_ == 49) return " ";
  for (size_t i = 0; i < kNamedFunctionKeys; ++i)
    if (kFunctionKeyCodes[i] == keyCode_) {
      std::string out;
      icu::UnicodeString(static_cast<UChar32>(0xF704 + i)).toUTF8String(out);
      return out;
    }
  return std::string();
}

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
  // Stored flags may carry any bits (a hand-edited or foreign archive): keep the four modifiers.
  modifierFlags_ = *flags & kModifierMask;
}

void HKShortcut::registerArchiveClass() {
  static std::once_flag once;
  std::call_once(once, [] { platform::ArchiveRegistry::shared().registerClass<HKShortcut>("HKShortcut"); });
}

std::shared_ptr<HKShortcut> shortcutWithData(const std::optional<platform::Bytes>& data) {
  HKShortcut::registerArchiveClass();
  if (!data) return nullptr;
  auto result = platform::KeyedUnarchiver::unarchive<HKShortcut>(*data);
  if (!result) return nullptr;
  return result.value();
}

std::shared_ptr<HKShortcut> shortcutForKey(std::string_view key) {
  return shortcutWithData(userDefaults().dataForKey(key));
}

void setShortcutForKey(const std::shared_ptr<HKShortcut>& shortcut, std::string_view key) {
  if (!shortcut) {
    userDefaults().removeObjectForKey(key);
    return;
  }
  auto bytes = platform::KeyedArchiver::archive(*shortcut);
  if (bytes) userDefaults().setObject(platform::Value(bytes.value()), key);
}
