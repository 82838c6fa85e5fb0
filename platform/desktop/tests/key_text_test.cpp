// Shortcut texts as shown: the core's symbols where the desktop has no names of its own (the
// simulated desktop), the names X11 users know where its backend asks for them.
#include <gtest/gtest.h>

#include "platform/desktop/desktop.h"
#include "platform/desktop/key_text.h"
#include "platform/desktop/tests/refusing_backend.h"

using namespace platform;

namespace {

// A backend that only names keys; every action is refused.
struct NamingBackend : kx_test::RefusingBackend {
  KeyTextStyle keyTextStyle() const override { return KeyTextStyle::Names; }
};

}  // namespace

TEST(KeyText, NamesReplaceTheModifierAndKeySymbolsAndLeaveTheRest) {
  const struct {
    const char* core;
    const char* named;
  } cases[] = {
      {"⌃F5", "Ctrl+F5"},
      {"⌃⌥⇧⌘H", "Ctrl+Alt+Shift+Super+H"},
      {"⌘Space", "Super+Space"},
      {"⌃↩", "Ctrl+Return"},
      {"⌥⌫", "Alt+Backspace"},
      {"⇧", "Shift"},  // a recorder's placeholder: the modifiers held so far
      {"⌘(Command) + ⇥(Tab)", "Super + Tab"},
      {"⌃(Control) + ⇥(Tab)", "Ctrl + Tab"},
      {"⌥ (Option)", "Alt"},
      {"Custom...", "Custom..."},
      {"F5", "F5"},
      {"↑", "↑"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyTextIn(KeyTextStyle::Names, c.core), c.named) << c.core;
    EXPECT_EQ(keyTextIn(KeyTextStyle::Symbols, c.core), c.core);
  }
}

TEST(KeyText, TheDesktopsBackendChoosesHowShortcutsAreShown) {
  auto desktop = Desktop::create();
  Desktop::setCurrent(desktop);
  EXPECT_EQ(currentKeyTextStyle(), KeyTextStyle::Symbols);
  EXPECT_EQ(shownKeyText("⌃⇧F5"), "⌃⇧F5");
  desktop->setBackend(std::make_shared<NamingBackend>());
  EXPECT_EQ(currentKeyTextStyle(), KeyTextStyle::Names);
  EXPECT_EQ(shownKeyText("⌃⇧F5"), "Ctrl+Shift+F5");
  desktop->setBackend(nullptr);
  Desktop::setCurrent(nullptr);
  EXPECT_EQ(shownKeyText("⌃⇧F5"), "⌃⇧F5");
}
