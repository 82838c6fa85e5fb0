// Shortcuts work by place, but are named as the user's Latin layout labels the key: on a French
// keyboard the key at Q's place is "A", so Ctrl+Alt on it reads "Ctrl+Alt+A". The names are judged
// against the X server's own keymap, read here with xkbcommon on the test's connection: the layout
// in force when it is Latin; under a Russian layout the Latin one in force before it (or the other
// group of the keymap); and the standard US layout when the session never had a Latin one.
// The extension's header uses a C++ keyword as a member name.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <map>
#include <string>

#include "platform/desktop/key_text.h"
#include "platform/desktop/x11/x11_display.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "switcher/shortcuts/hk_shortcut.h"

using namespace platform;

namespace {

// The letter keys by their places on a US keyboard, and the number row.
const std::pair<CGKeyCode, const char*> kPlaces[] = {
    {vk::A, "AC01"},    {vk::S, "AC02"},   {vk::D, "AC03"},     {vk::F, "AC04"},     {vk::H, "AC06"},
    {vk::G, "AC05"},    {vk::Z, "AB01"},   {vk::X, "AB02"},     {vk::C, "AB03"},     {vk::V, "AB04"},
    {vk::B, "AB05"},    {vk::Q, "AD01"},   {vk::W, "AD02"},     {vk::E, "AD03"},     {vk::R, "AD04"},
    {vk::Y, "AD06"},    {vk::T, "AD05"},   {vk::O, "AD09"},     {32, "AD07"},        {34, "AD08"},
    {35, "AD10"},       {37, "AC09"},      {38, "AC07"},        {40, "AC08"},        {45, "AB06"},
    {46, "AB07"},       {vk::One, "AE01"}, {vk::Two, "AE02"},   {vk::Three, "AE03"}, {vk::Four, "AE04"},
    {vk::Five, "AE05"}, {vk::Six, "AE06"}, {vk::Seven, "AE07"}, {vk::Eight, "AE08"}, {vk::Nine, "AE09"},
    {vk::Zero, "AE10"},
};

using KeyTexts = std::map<CGKeyCode, std::string>;

// What each place types without modifiers in one group of a keymap, by xkbcommon.
KeyTexts textsOf(xkb_keymap* keymap, xkb_layout_index_t group) {
  KeyTexts texts;
  for (const auto& [key, place] : kPlaces) {
    const xkb_keycode_t kc = xkb_keymap_key_by_name(keymap, place);
    const xkb_keysym_t* syms = nullptr;
    if (kc == XKB_KEYCODE_INVALID || xkb_keymap_key_get_syms_by_level(keymap, kc, group, 0, &syms) != 1) continue;
    char text[16] = {};
    if (xkb_keysym_to_utf8(syms[0], text, sizeof text) > 1) texts[key] = text;
  }
  return texts;
}

class X11KeyNames : public X11Fixture {
 protected:
  void TearDown() override {
    if (context_) xkb_context_unref(context_);
    X11Fixture::TearDown();
  }
  // The server's keymap as xkbcommon reads it over the test's connection, in one group.
  KeyTexts serverTexts(xkb_layout_index_t group) {
    if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xcb_connection_t* c = x_.connection();
    xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context_, c, xkb_x11_get_core_keyboard_device_id(c),
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
      ADD_FAILURE() << "xkbcommon could not read the server's keymap";
      return {};
    }
    KeyTexts texts = textsOf(keymap, group);
    xkb_keymap_unref(keymap);
    return texts;
  }
  // The standard US layout, compiled by xkbcommon from the system's layout data.
  KeyTexts usTexts() {
    if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", "us", nullptr, nullptr};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
      ADD_FAILURE() << "the US layout did not compile";
      return {};
    }
    KeyTexts texts = textsOf(keymap, 0);
    xkb_keymap_unref(keymap);
    return texts;
  }
  void setLayout(const std::string& layout) {
    ASSERT_TRUE(x_.setLayout(layout)) << "setxkbmap " << layout;
    if (session_) serveQueued();  // the backend has read the new keymap
  }
  void lockGroup(uint8_t group) {
    xcb_xkb_latch_lock_state(x_.connection(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
    x_.sync();
  }
  // Every place named by the backend as `expected` says, and a shortcut on Q's place shown so.
  void expectNames(const KeyTexts& expected, const std::string& qName) {
    ASSERT_EQ(expected.size(), std::size(kPlaces)) << "the layout has no text at some place";
    for (const auto& [key, text] : expected)
      EXPECT_EQ(desktop_->input().keyCapText(key).value_or("<none>"), text) << key;
    const HKShortcut shortcut(vk::Q, kCGEventFlagMaskControl | kCGEventFlagMaskAlternate);
    EXPECT_EQ(shownKeyText(shortcut.description()), "Ctrl+Alt+" + qName);
    // And so is the key of a hot key pressed, in what the program reports.
    const DesktopAction pressed{DesktopAction::Kind::HotKey, 0, vk::Q, shortcut.modifierFlags(), true, 0, {}};
    EXPECT_EQ(describe(pressed, desktop_.get()), "hot key Ctrl+Alt+" + qName);
    // And so do the backend's own messages (another program holds the combination).
    EXPECT_EQ(x11::describeCombination(shortcut.modifierFlags(), vk::Q), "Ctrl+Alt+" + qName);
  }

  xkb_context* context_ = nullptr;
};

TEST_F(X11KeyNames, KeysAreNamedByTheLatinLayoutInForce) {
  // A session that starts Russian and never had a Latin layout: the standard US names.
  ASSERT_NO_FATAL_FAILURE(setLayout("ru"));
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NE(serverTexts(0).at(vk::Q), "q");  // the server's layout is not Latin
  {
    SCOPED_TRACE("ru from the start");
    expectNames(usTexts(), "Q");
  }
  ASSERT_NO_FATAL_FAILURE(setLayout("fr"));
  const KeyTexts french = serverTexts(0);
  ASSERT_EQ(french.at(vk::Q), "a");
  {
    SCOPED_TRACE("fr");
    expectNames(french, "A");
  }
  // Russian after French: the Latin layout the user had last still names the keys.
  ASSERT_NO_FATAL_FAILURE(setLayout("ru"));
  {
    SCOPED_TRACE("ru after fr");
    expectNames(french, "A");
  }
  ASSERT_NO_FATAL_FAILURE(setLayout("de"));
  const KeyTexts german = serverTexts(0);
  ASSERT_EQ(german.at(vk::Y), "z");
  {
    SCOPED_TRACE("de");
    expectNames(german, "Q");
    EXPECT_EQ(shownKeyText(HKShortcut(vk::Y, kCGEventFlagMaskCommand).description()), "Super+Z");
  }
  // Two groups, the Russian one locked: the keymap's French group names the keys.
  ASSERT_NO_FATAL_FAILURE(setLayout("fr,ru"));
  lockGroup(1);
  ASSERT_NE(serverTexts(1).at(vk::Q), "a");
  {
    SCOPED_TRACE("fr,ru with ru in force");
    expectNames(serverTexts(0), "A");
  }
  lockGroup(0);
  {
    SCOPED_TRACE("fr,ru with fr in force");
    expectNames(serverTexts(0), "A");
  }
}

// A key has one name in every text: an alert's title and the pane (the shortcut's own text), the
// backend's messages that make the alert's text, and what the program reports of a key pressed.
TEST_F(X11KeyNames, EveryTextNamesAKeyAlike) {
  ASSERT_NO_FATAL_FAILURE(setLayout("us"));
  ASSERT_NO_FATAL_FAILURE(open());
  const CGEventFlags flags = kCGEventFlagMaskControl | kCGEventFlagMaskAlternate;
  const struct {
    CGKeyCode key;
    const char* named;
  } keys[] = {{vk::RightArrow, "Ctrl+Alt+\u2192"},
              {vk::LeftArrow, "Ctrl+Alt+\u2190"},
              {vk::UpArrow, "Ctrl+Alt+\u2191"},
              {96, "Ctrl+Alt+F5"},
              {vk::Delete, "Ctrl+Alt+Backspace"},
              {vk::Escape, "Ctrl+Alt+Esc"},
              {vk::Return, "Ctrl+Alt+Return"},
              {vk::Space, "Ctrl+Alt+Space"},
              {vk::H, "Ctrl+Alt+H"}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.named);
    EXPECT_EQ(shownKeyText(HKShortcut(k.key, flags).description()), k.named);
    EXPECT_EQ(x11::describeCombination(flags, k.key), k.named);
    const DesktopAction pressed{DesktopAction::Kind::HotKey, 0, k.key, flags, true, 0, {}};
    EXPECT_EQ(describe(pressed, desktop_.get()), std::string("hot key ") + k.named);
  }
  // With Super and Shift, in the order the shortcut's own text has them.
  EXPECT_EQ(x11::describeCombination(kCGEventFlagMaskCommand | kCGEventFlagMaskShift, vk::Tab),
            shownKeyText(HKShortcut(vk::Tab, kCGEventFlagMaskCommand | kCGEventFlagMaskShift).description()));
}

}  // namespace
