#include "platform/desktop/key_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <unordered_map>
#include <utility>

#include "platform/desktop/desktop.h"
#include "platform/keyboard/keyboard_layout.h"

namespace platform {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kModifiers = {{
    {"\u2303", "Ctrl"},   // ⌃
    {"\u2325", "Alt"},    // ⌥
    {"\u21E7", "Shift"},  // ⇧
    {"\u2318", "Super"},  // ⌘
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKeys = {{
    {"\u21E5", "Tab"},        // ⇥
    {"\u21A9", "Return"},     // ↩
    {"\u232B", "Backspace"},  // ⌫
    {"\u2326", "Delete"},     // ⌦
    {"\u238B", "Esc"},        // ⎋
}};

std::optional<std::string> chosenLayoutKeyCapText(CGKeyCode key) {
  const auto layout = KeyboardLayout::currentASCIICapable();
  if (!layout) return std::nullopt;
  return layout->translate(key);
}

// A key named by the character its cap shows on the current layout, in capitals ("A" for the key
// at Q's place on a French keyboard); none for a key that shows no single visible character.
std::optional<std::string> capName(int64_t keyCode) {
  if (keyCode < 0 || keyCode > 0xFFFF) return std::nullopt;
  const auto cap = currentKeyCapText(static_cast<CGKeyCode>(keyCode));
  if (!cap) return std::nullopt;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(*cap);
  if (text.countChar32() != 1 || !u_isgraph(text.char32At(0))) return std::nullopt;
  std::string out;
  text.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The name of the symbol the text starts with at `at`, and the symbol's length; none otherwise.
template <size_t N>
std::pair<std::string_view, size_t> nameAt(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                           std::string_view text, size_t at) {
  for (const auto& [symbol, name] : table)
    if (text.substr(at, symbol.size()) == symbol) return {name, symbol.size()};
  return {{}, 0};
}

// After a symbol: its own word in brackets, as the pop-up titles write it ("⌘(Command)",
// "⌥ (Option)"); the length to skip, 0 when none follows.
size_t bracketedWordAfter(std::string_view text, size_t at) {
  size_t i = at;
  if (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size() || text[i] != '(') return 0;
  const size_t close = text.find(')', i);
  if (close == std::string_view::npos || close - i > 16) return 0;
  return close + 1 - at;
}

}  // namespace

std::optional<std::string> keySymbolText(int64_t keyCode) {
  static const std::unordered_map<int64_t, std::string> texts = [] {
    std::unordered_map<int64_t, std::string> m = {
        {36, "\u21A9"},  {48, "\u21E5"},  {51, "\u232B"},  {53, "\u238B"},  {71, "\u2327"},  {76, "\u2305"},
        {114, "?"},      {115, "\u2196"}, {116, "\u21DE"}, {117, "\u2326"}, {119, "\u2198"}, {121, "\u21DF"},
        {123, "\u2190"}, {124, "\u2192"}, {125, "\u2193"}, {126, "\u2191"}, {65, "."},       {67, "*"},
        {69, "+"},       {75, "/"},       {78, "-"},       {81, "="},
    };
    // F1 to F19 have names; F20 has none.
    for (size_t i = 0; i < 19; ++i) m[kFunctionKeyCodes[i]] = "F" + std::to_string(i + 1);
    const int64_t keypadDigits[] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
    for (int d = 0; d < 10; ++d) m[keypadDigits[d]] = std::to_string(d);
    return m;
  }();
  const auto it = texts.find(keyCode);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

KeyTextStyle currentKeyTextStyle() {
  const auto desktop = Desktop::current();
  return desktop ? desktop->input().keyTextStyle() : KeyTextStyle::Symbols;
}

std::string shownKeyText(std::string_view text) { return keyTextIn(currentKeyTextStyle(), text); }

std::optional<std::string> currentKeyCapText(CGKeyCode key) {
  const auto desktop = Desktop::current();
  return desktop ? desktop->input().keyCapText(key) : chosenLayoutKeyCapText(key);
}

std::optional<std::string> SimulatedBackend::keyCapText(CGKeyCode key) { return chosenLayoutKeyCapText(key); }

std::string keyTextIn(KeyTextStyle style, std::string_view text) {
  if (style == KeyTextStyle::Symbols) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto [modifier, modifierLength] = nameAt(kModifiers, text, i);
    auto [key, keyLength] = nameAt(kKeys, text, i);
    if (!modifierLength && !keyLength) {
      out += text[i++];
      continue;
    }
    const size_t length = modifierLength ? modifierLength : keyLength;
    out += modifierLength ? modifier : key;
    i += length;
    if (const size_t word = bracketedWordAfter(text, i)) {
      i += word;  // "⌘(Command)": the name alone
      continue;
    }
    // A modifier right before another symbol or a key's text is joined to it by "+".
    if (modifierLength && i < text.size() && text[i] != ' ') out += '+';
  }
  return out;
}

std::string keyCombinationText(KeyTextStyle style, CGEventFlags flags, int64_t keyCode) {
  const char* name = keyCodeName(keyCode);
  const std::string key = name ? name : "key " + std::to_string(keyCode);
  if (style == KeyTextStyle::Symbols) {
    const std::string f = describeFlags(flags);
    return f.empty() ? key : f + "+" + key;
  }
  // The modifiers in their order of the symbols; the keys the symbols stand for by their symbol.
  std::string text;
  for (auto [bit, symbol] :
       {std::pair{kCGEventFlagMaskControl, "\u2303"}, std::pair{kCGEventFlagMaskAlternate, "\u2325"},
        std::pair{kCGEventFlagMaskShift, "\u21E7"}, std::pair{kCGEventFlagMaskCommand, "\u2318"}})
    if (flags & bit) text += symbol;
  // Flags no symbol stands for keep their words.
  const std::string rest = describeFlags(
      flags & ~(kCGEventFlagMaskControl | kCGEventFlagMaskAlternate | kCGEventFlagMaskShift | kCGEventFlagMaskCommand));
  switch (keyCode) {
    case vk::Command: text += "\u2318"; break;
    case vk::Option: text += "\u2325"; break;
    case vk::Control: text += "\u2303"; break;
    case vk::Shift: text += "\u21E7"; break;
    default: text += keySymbolText(keyCode).value_or(capName(keyCode).value_or(key)); break;
  }
  const std::string named = keyTextIn(style, text);
  return rest.empty() ? named : rest + "+" + named;
}

}  // namespace platform
