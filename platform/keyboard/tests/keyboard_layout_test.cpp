// Key texts through the system's keyboard layouts: the same key position types different text
// on different layouts, as the layout data says.
#include <gtest/gtest.h>

#include "platform/desktop/event.h"
#include "platform/keyboard/keyboard_layout.h"

using platform::KeyboardLayout;
namespace vk = platform::vk;

namespace {
std::shared_ptr<const KeyboardLayout> layout(const char* name) {
  auto l = KeyboardLayout::named(name);
  if (!l) ADD_FAILURE() << "the XKB layout \"" << name << "\" did not compile (libxkbcommon / xkb-data missing?)";
  return l;
}
}  // namespace

TEST(KeyboardLayout, KeyPositionsTypeTheLayoutsLetters) {
  struct Case {
    const char* layout;
    platform::CGKeyCode key;
    const char* text;
  } cases[] = {
      {"us", vk::A, "a"},   {"us", vk::Z, "z"}, {"us", vk::Y, "y"}, {"us", vk::Grave, "`"},
      {"us", vk::One, "1"}, {"us", 27, "-"},    {"us", 41, ";"},    {"us", 42, "\\"},
      {"de", vk::Z, "y"},   {"de", vk::Y, "z"}, {"fr", vk::A, "q"}, {"fr", vk::Q, "a"},
  };
  for (const auto& c : cases) {
    auto l = layout(c.layout);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->translate(c.key).value_or("<none>"), c.text) << c.layout << " key " << c.key;
  }
}

TEST(KeyboardLayout, KeysWithoutAPhysicalKeyHaveNoText) {
  auto us = layout("us");
  ASSERT_TRUE(us);
  EXPECT_FALSE(us->translate(52));   // no key at that code
  EXPECT_FALSE(us->translate(122));  // F1: shown by a fixed name, never translated
  EXPECT_FALSE(us->translate(0xFFFF));
}

TEST(KeyboardLayout, UnknownLayoutsAreRefusedAndKeepTheCurrentOne) {
  EXPECT_FALSE(KeyboardLayout::named("no-such-layout-xyz"));
  ASSERT_TRUE(KeyboardLayout::currentASCIICapable());
  EXPECT_EQ(KeyboardLayout::currentASCIICapable()->name(), "us");
  EXPECT_FALSE(KeyboardLayout::setCurrentASCIICapable("no-such-layout-xyz"));
  EXPECT_EQ(KeyboardLayout::currentASCIICapable()->name(), "us");
  ASSERT_TRUE(KeyboardLayout::setCurrentASCIICapable("de"));
  EXPECT_EQ(KeyboardLayout::currentASCIICapable()->translate(vk::Z).value_or(""), "y");
  ASSERT_TRUE(KeyboardLayout::setCurrentASCIICapable("us"));
}

// A layout is Latin (ASCII-capable) when it types every letter a to z without modifiers, wherever
// it puts them: US, AZERTY and QWERTZ are; Russian, Greek and Thai are not.
TEST(KeyboardLayout, LatinLayoutsAreTheASCIICapableOnes) {
  for (const auto& [name, capable] : std::initializer_list<std::pair<const char*, bool>>{
           {"us", true}, {"fr", true}, {"de", true}, {"ru", false}, {"gr", false}, {"th", false}}) {
    auto l = layout(name);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->isASCIICapable(), capable) << name;
  }
}

// A dead key shows its accent, as its cap does: the French key right of P is "^".
TEST(KeyboardLayout, DeadKeysGiveTheirAccent) {
  auto fr = layout("fr");
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->translate(33).value_or("<none>"), "^");
  auto de = layout("de");
  ASSERT_TRUE(de);
  EXPECT_EQ(de->translate(24).value_or("<none>"), "\u00B4");  // the key left of Backspace: ´
}
