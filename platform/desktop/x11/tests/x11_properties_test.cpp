// What clients write on their windows, read defensively: icons, names, classes, desktop entries.
#include "platform/desktop/x11/x11_properties.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_folder.h"
#include "platform/text/utf16.h"

using namespace platform;
using namespace platform::x11;

namespace {

// Lays words out as _NET_WM_ICON holds one entry: width, height, then width times height ARGB
// pixels; size_t(w) keeps the product from wrapping in 32 bits.
std::vector<uint32_t> icon(uint32_t w, uint32_t h, uint32_t argb) {
  std::vector<uint32_t> v{w, h};
  v.insert(v.end(), size_t(w) * h, argb);
  return v;
}

TEST(X11Icons, PicksTheSmallestSoundSizeThatFillsTheCellAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    int wanted;
    int expectWidth;  // 0: no icon
  };
  // Two entries back to back, 16 then 128 pixels wide; `three` below puts a 1024 entry before
  // them, so the chosen size does not depend on order.
  auto two = icon(16, 16, 0xFFFF0000);
  const auto big = icon(128, 128, 0xFF00FF00);
  two.insert(two.end(), big.begin(), big.end());
  // The header claims 64 by 64, 4096 pixels, but only 98 pixel words follow the two header words,
  // so the entry must be refused rather than read past the end.
  auto truncated = icon(64, 64, 0xFF0000FF);
  truncated.resize(100);
  auto goodThenHostile = icon(32, 32, 0xFF0000FF);
  // A sound 32 by 32 entry followed by a header claiming 0xFFFFFFFF by 0xFFFFFFFF with two words:
  // the bad tail must not cost the earlier entry.
  goodThenHostile.insert(goodThenHostile.end(), {0xFFFFFFFFu, 0xFFFFFFFFu, 1, 2});
  auto three = icon(1024, 1024, 0xFF0000FF);
  three.insert(three.end(), two.begin(), two.end());  // 1024, 16, 128
  // Worked choice: with entries 16 and 128 and a cell of 20, 16 falls short, so 128 is taken; with
  // 1024, 16 and 128 and a cell of 100, both 128 and 1024 fill it and the smaller, 128, wins.
  const Case cases[] = {
      {"one size", icon(32, 32, 0xFF123456), 128, 32},
      {"one fills the cell", two, 128, 128},
      {"both fill: the smaller", two, 16, 16},
      {"only the larger fills a cell a little above the smaller", two, 20, 128},
      {"neither fills: the larger", two, 200, 128},
      {"the smallest of those that fill", three, 100, 128},
      {"only the largest fills", three, 200, 1024},
      {"claims more pixels than it holds", truncated, 128, 0},
      {"claims gigapixels", {100000, 100000, 1, 2, 3}, 128, 0},
      {"zero width", {0, 16, 1, 2}, 128, 0},
      {"a sound entry before a hostile one", goodThenHostile, 128, 32},
      {"empty", {}, 128, 0},
      {"only a width", {16}, 128, 0},
  };
  for (const auto& c : cases) {
    // The length is a count of 32-bit words, not bytes.
    const auto got = iconFromNetWmIcon(c.words.data(), c.words.size(), c.wanted);
    if (c.expectWidth == 0) {
      EXPECT_FALSE(got) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->pixelWidth(), c.expectWidth) << c.what;
    }
  }
}

TEST(X11Text, StringPropertiesAreLatin1UnlessAlreadyUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"Caf\xe9 R\xe9sum\xe9", "Café Résumé"},  // Latin-1, as ICCCM has it
      {"\xa9 \xbd \xff", "© ½ ÿ"},
      {"Café", "Café"},  // UTF-8 under the wrong type stays as written
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stringPropertyText(in), out) << in;
  // The elements of a list keep their separators.
  EXPECT_EQ(stringPropertyText(std::string("a\xe9\0b\0", 5)), std::string("a\xc3\xa9\0b\0", 6));
}

// Alpha 0x80 reads back as about 0.5 while red stays near 1.0, so pixel() gives the colour as
// written, not scaled by its alpha.
TEST(X11Icons, StraightAlphaBecomesTheSameColour) {
  const auto words = icon(2, 2, 0x80FF0000);  // half-transparent red
  const auto got = iconFromNetWmIcon(words.data(), words.size(), 2);
  ASSERT_TRUE(got);
  const Color c = got->pixel(0, 0);
  EXPECT_NEAR(c.alpha, 0.5, 0.01);
  EXPECT_NEAR(c.red, 1.0, 0.02);
  EXPECT_NEAR(c.green, 0.0, 0.01);
}

// Beyond keeping valid UTF-8, windowText drops the invalid byte, the control byte and the escape
// that would start a terminal colour sequence, and caps the result.
TEST(X11Text, NamesAreUtf8WithoutControlsAndBounded) {
  EXPECT_EQ(windowText("Plain"), "Plain");
  EXPECT_EQ(windowText("Caf\xc3\xa9"), "Caf\xc3\xa9");
  const std::string bad = windowText(
      "a\xff"
      "b\x01\x1b[31mc");
  EXPECT_TRUE(isValidUtf8(bad));
  EXPECT_EQ(bad.find('\x1b'), std::string::npos);
  EXPECT_EQ(bad.find('\x01'), std::string::npos);
  // The cap is at most 256 bytes, whatever the input length.
  EXPECT_LE(windowText(std::string(100000, 'x')).size(), 256u);
  // Three hundred lone lead bytes, none with a continuation byte, must still come out as valid
  // UTF-8, cut or not.
  EXPECT_TRUE(isValidUtf8(windowText(std::string(300, '\xc3'))));
}

TEST(X11Text, BidirectionalEmbeddingsOverridesAndIsolatesAreDropped) {
  // U+202A-U+202E and U+2066-U+2069 go; their neighbours in the same block stay.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xE2\x80\xAA"
       "b",
       "ab"},
      {"a\xE2\x80\xAB"
       "b",
       "ab"},
      {"a\xE2\x80\xAC"
       "b",
       "ab"},
      {"a\xE2\x80\xAD"
       "b",
       "ab"},
      {"\xE2\x80\xAEtxet", "txet"},
      {"a\xE2\x81\xA6"
       "b",
       "ab"},
      {"a\xE2\x81\xA7"
       "b",
       "ab"},
      {"a\xE2\x81\xA8"
       "b",
       "ab"},
      {"a\xE2\x81\xA9", "a"},
      {"a\xE2\x80\xA9"
       "b",
       "a\xE2\x80\xA9"
       "b"},
      {"a\xE2\x81\xA5"
       "b",
       "a\xE2\x81\xA5"
       "b"},
      {"\xE2\x82\xAC"
       "5",
       "\xE2\x82\xAC"
       "5"},
  };
  // The last three cases are neighbours just outside the dropped ranges and must come through
  // unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(windowText(in), out) << in;
}

// WM_CLASS holds the instance then the class, each ending in a NUL; a missing final NUL still
// yields both halves, and a single string yields only the instance.
TEST(X11Text, WindowClassHalvesWithAndWithoutTerminators) {
  struct Case {
    std::string bytes, instance, className;
  };
  const Case cases[] = {
      {std::string("term\0Term\0", 10), "term", "Term"},
      {std::string("term\0Term", 9), "term", "Term"},
      {"term", "term", ""},
      {"", "", ""},
      {std::string("\0\0", 2), "", ""},
  };
  for (const auto& c : cases) {
    const auto got = parseWindowClass(c.bytes);
    EXPECT_EQ(got.instance, c.instance);
    EXPECT_EQ(got.className, c.className);
  }
}

TEST(X11DesktopEntries, NameAndIconFromTheEntryGroupOnly) {
  kx_test::TempFolder dir("kx-x11-entries");
  ASSERT_TRUE(dir.created());
  const auto path = dir.path() / "org.example.Notes.desktop";
  // The same key in another group and the localized Name[de] must not win; the spaces around "="
  // are trimmed from the value.
  std::ofstream(path) << "[Other]\nName=Wrong\n[Desktop Entry]\nName = Notes\nName[de]=Notizen\nIcon=notes\n";
  const auto entry = readDesktopEntry(path.string());
  ASSERT_TRUE(entry);
  // The id is the file name without its .desktop ending.
  EXPECT_EQ(entry->id, "org.example.Notes");
  EXPECT_EQ(entry->name, "Notes");
  EXPECT_EQ(entry->icon, "notes");
  std::ofstream(dir.path() / "broken.desktop") << "no group here\nName=Nothing\n";
  // A file with no group header yields no entry, just as a file that does not exist.
  EXPECT_FALSE(readDesktopEntry((dir.path() / "broken.desktop").string()));
  EXPECT_FALSE(readDesktopEntry((dir.path() / "missing.desktop").string()));
}

}  // namespace
