#include "platform/desktop/key_text.h"

#include <array>
#include <utility>

#include "platform/desktop/desktop.h"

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

KeyTextStyle currentKeyTextStyle() {
  const auto desktop = Desktop::current();
  auto* backend = desktop ? desktop->backend() : nullptr;
  return backend ? backend->keyTextStyle() : KeyTextStyle::Symbols;
}

std::string shownKeyText(std::string_view text) { return keyTextIn(currentKeyTextStyle(), text); }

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

}  // namespace platform
