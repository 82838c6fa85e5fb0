// Key equivalents in the shell's menus read as keys are named: function keys, Space, arrows and
// the editing keys by name or symbol, each one a text the installed fonts can draw.
#include <gtest/gtest.h>

#include <string>

#include "platform/desktop/canvas.h"
#include "shell/shell_pictures.h"

TEST(ShellKeyLabels, SpecialKeysReadAsTheirNamesOrSymbols) {
  struct Case {
    std::string key, label;
  };
  const Case cases[] = {
      {"\uF704", "F1"}, {"\uF708", "F5"}, {"\uF716", "F19"}, {" ", "Space"},  {"\r", "↩"}, {"\t", "⇥"}, {"\x1b", "⎋"},
      {"\x7f", "⌫"},    {"\uF728", "⌦"},  {"\uF700", "↑"},   {"\uF703", "→"}, {"q", "Q"},  {",", ","},  {"\uF7FF", ""},
  };
  platform::Canvas canvas(10, 10);
  for (const auto& c : cases) {
    const std::string label = keyEquivalentLabel(c.key);
    EXPECT_EQ(label, c.label) << "key " << c.key;
    EXPECT_EQ(canvas.unknownGlyphCount(label, platform::Font::systemFont(13)), 0) << label;
  }
}
