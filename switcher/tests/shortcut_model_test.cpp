// Shortcuts: masking, glyphs in order, key texts through the keyboard layout, the stored forms,
// and hot-key registration through the shared monitor.
#include <gtest/gtest.h>

#include "platform/desktop/hot_keys.h"
#include "platform/exec/manual_executor.h"
#include "platform/keyboard/keyboard_layout.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/shortcuts/hk_localized.h"
#include "switcher/shortcuts/hk_shortcut_binder.h"
#include "switcher/tests/switcher_fixture.h"

using namespace platform;

namespace {
// Only Command, Option, Shift and Control survive. All bits set gives 0x1E0000, the union of those
// four masks, and Caps Lock, numeric pad and fn bits are dropped.
TEST(ShortcutModel, FlagsKeepOnlyTheFourModifiers) {
  struct Case {
    uint64_t in, out;
  } cases[] = {
      {kCmd | kOpt | kShift | 0x100, kCmd | kOpt | kShift},
      {kCGEventFlagMaskAlphaShift | kCGEventFlagMaskNumericPad | kCGEventFlagMaskSecondaryFn, 0},
      {kCtrl | 0x1, kCtrl},
      {~uint64_t(0), 0x1E0000},
  };
  for (const auto& c : cases) EXPECT_EQ(HKShortcut(0, c.in).modifierFlags(), c.out) << std::hex << c.in;
  // Building a shortcut from an event applies the same mask, so the device bit 0x100 and Caps Lock
  // disappear.
  auto fromEvent =
      HKShortcut::shortcutWithEvent(CGEvent::keyboard(vk::Tab, true, kCmd | 0x100 | kCGEventFlagMaskAlphaShift));
  EXPECT_EQ(fromEvent->keyCode(), vk::Tab);
  EXPECT_EQ(fromEvent->modifierFlags(), kCmd);
  // Each modifier maps to its Carbon key mask. A default shortcut reports key code 0 in Carbon
  // form.
  EXPECT_EQ(HKShortcut(vk::A, kCmd | kShift | kOpt | kCtrl).carbonFlags(), cmdKey | shiftKey | optionKey | controlKey);
  EXPECT_EQ(HKShortcut().carbonKeyCode(), 0u);
}

TEST(ShortcutModel, GlyphsComeInControlOptionShiftCommandOrder) {
  // Command plus Shift plus Tab shows Shift first, then Command, then the Tab glyph, whatever
  // order the flags were given in.
  EXPECT_EQ(HKShortcut(vk::Tab, kCmd | kShift).description(), "\u21E7\u2318\u21E5");
  EXPECT_EQ(HKShortcut(vk::A, kCtrl | kOpt).description(), "\u2303\u2325A");
  EXPECT_EQ(HKShortcut(vk::A, kCmd | kShift | kOpt | kCtrl).modifierFlagsString(), "\u2303\u2325\u21E7\u2318");
  EXPECT_EQ(HKShortcut(vk::A, 0).modifierFlagsString(), "");
}

TEST(ShortcutModel, TextsMissingFromTheTableShowXXX) {
  EXPECT_EQ(HKShortcutLocalizedString("Record Shortcut"), "Record Shortcut");
  // A text missing from the table comes back as "XXX" and not as the text itself.
  EXPECT_EQ(HKShortcutLocalizedString("No such text"), "XXX");
}

TEST(ShortcutModel, KeyTexts) {
  // Fails at once, with a reason, when the XKB "us" layout cannot be set, because every expected
  // text depends on it.
  ASSERT_TRUE(KeyboardLayout::setCurrentASCIICapable("us")) << "the XKB \"us\" layout must compile";
  struct Case {
    int64_t key;
    const char* text;
    const char* keyEquivalent;
  } cases[] = {
      {vk::A, "A", "a"},
      {vk::Z, "Z", "z"},
      {vk::Grave, "`", "`"},
      {27, "-", "-"},
      {vk::One, "1", "1"},
      {vk::Return, "\u21A9", "\u21A9"},
      {vk::Tab, "\u21E5", "\u21E5"},
      {vk::Space, "Space", " "},
      {vk::Escape, "\u238B", "\u238B"},
      {122, "F1", "\uF704"},
      {80, "F19", "\uF716"},
      {90, "", ""},
      {82, "0", "0"},
      {67, "*", "*"},
      {126, "\u2191", "\u2191"},
      {HKShortcut::kNoKey, "", ""},
      {52, "", ""},
  };
  // Letters show upper case but give lower case as key equivalents. Space shows as a word but is a
  // blank key equivalent, and function keys have a name and a private-use character. Codes 90, 52
  // and the no-key value give empty texts.
  for (const auto& c : cases) {
    HKShortcut s(c.key, 0);
    EXPECT_EQ(s.keyCodeString(), c.text) << c.key;
    EXPECT_EQ(s.keyCodeStringForKeyEquivalent(), c.keyEquivalent) << c.key;
  }
  // The text follows the layout: the key at the Z position types Y on a German layout.
  ASSERT_TRUE(KeyboardLayout::setCurrentASCIICapable("de"));
  EXPECT_EQ(HKShortcut(vk::Z, kCmd).keyCodeString(), "Y");
  // Puts "us" back so later tests see the layout they expect.
  ASSERT_TRUE(KeyboardLayout::setCurrentASCIICapable("us"));
}

class ShortcutStoreTest : public SwitcherFixture {};

TEST_F(ShortcutStoreTest, ArchiveRoundTripWithAndWithoutAKey) {
  // Registers the class before archiving; shortcutWithData reads the archive under that name.
  HKShortcut::registerArchiveClass();
  // The shortcut without a key and the default shortcut must round-trip as well, not only a
  // complete one.
  for (const HKShortcut& s : {HKShortcut(vk::Tab, kOpt), HKShortcut(HKShortcut::kNoKey, kCmd), HKShortcut()}) {
    auto bytes = KeyedArchiver::archive(s);
    ASSERT_TRUE(bytes);
    auto back = shortcutWithData(bytes.value());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // No key is stored as -1: read the record back with a probe that keeps the raw field.
  struct Probe : Archivable {
    std::optional<int64_t> key;
    std::string className() const override { return "HKShortcut"; }
    void encode(KeyedArchiver&) const override {}
    void decode(KeyedUnarchiver& in) override { key = in.decodeInt64("KeyCode"); }
  };
  // A separate registry maps the name "HKShortcut" to the probe without touching the real
  // registration.
  ArchiveRegistry probes;
  probes.registerClass<Probe>("HKShortcut");
  auto raw =
      KeyedUnarchiver::unarchive<Probe>(KeyedArchiver::archive(HKShortcut(HKShortcut::kNoKey, kCmd)).value(), &probes);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw.value()->key, -1);
  // Through the settings too.
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::W, kCmd | kOpt), "WindowSwitchShortcutKey");
  EXPECT_EQ(*shortcutForKey("WindowSwitchShortcutKey"), HKShortcut(vk::W, kCmd | kOpt));
  // Bytes that are not an archive give no shortcut rather than a default one.
  EXPECT_FALSE(shortcutWithData(Bytes{1, 2, 3}));
}

// A stored record with flag bits beyond the four modifiers, as a foreign or edited file has.
class RawShortcutRecord : public Archivable {
 public:
  std::string className() const override { return "HKShortcut"; }
  // Writes the fields directly, bypassing HKShortcut and its masking, so flags beyond the four
  // modifiers reach the stored record.
  void encode(KeyedArchiver& out) const override {
    out.encode("KeyCode", Value(int64_t(vk::Tab)));
    out.encode("ModifierFlags", Value(uint64_t(kCmd | 0x100 | 0x10000 | 0x800000)));
  }
  void decode(KeyedUnarchiver&) override {}
};

TEST_F(ShortcutStoreTest, StoredFlagsAreMaskedWhenRead) {
  auto bytes = KeyedArchiver::archive(RawShortcutRecord());
  ASSERT_TRUE(bytes);
  auto back = shortcutWithData(bytes.value());
  ASSERT_TRUE(back);
  // The three extra bits fall outside 0x1E0000 and are removed on reading, leaving Command.
  EXPECT_EQ(back->modifierFlags(), kCmd);
  EXPECT_EQ(*back, HKShortcut(vk::Tab, kCmd));
}

TEST(ShortcutTransformer, DictionaryForm) {
  HKDictionaryTransformer t;
  // The key code may be stored as a string ("12" is parsed to 12), and the flags are masked as
  // elsewhere.
  ValueDictionary d{{"keyCode", Value(std::string("12"))}, {"modifierFlags", Value(uint64_t(kCmd | 0x100))}};
  auto s = t.transformedValue(Value(d));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, HKShortcut(12, kCmd));
  // A dictionary without modifierFlags, or a value that is not a dictionary, gives no shortcut.
  EXPECT_FALSE(t.transformedValue(Value(ValueDictionary{{"keyCode", Value(int64_t(12))}})));
  EXPECT_FALSE(t.transformedValue(Value(std::string("not a dictionary"))));
  const Value back = t.reverseTransformedValue(s);
  ASSERT_TRUE(back.asDictionary());
  EXPECT_EQ(*back.asDictionary()->at("keyCode").asInt(), 12);
  // Reversing no shortcut gives an empty dictionary, not an empty value.
  const Value empty = t.reverseTransformedValue(nullptr);
  ASSERT_TRUE(empty.asDictionary());
  EXPECT_TRUE(empty.asDictionary()->empty());
}

class HotKeyTest : public SwitcherFixture {
 protected:
  void SetUp() override {
    SwitcherFixture::SetUp();
    // Each hot-key test starts on a desktop loaded with one application, so key deliveries have a
    // receiver.
    load(appsJSON(1));
  }
  void TearDown() override {
    // Drops the shared monitor so registrations do not carry over into the next test.
    HKShortcutMonitor::resetSharedMonitor();
    SwitcherFixture::TearDown();
  }
  void pressKey(CGKeyCode key, CGEventFlags f) {
    // Presses, then drains the executor so any queued hot-key action runs before the checks.
    press(key, f);
    exec_.runUntilIdle();
  }
  ManualExecutor exec_;
};

TEST_F(HotKeyTest, ActionRunsOnTheMainQueueNotInsideTheHandler) {
  auto* monitor = HKShortcutMonitor::sharedMonitor();
  ASSERT_TRUE(monitor);
  int runs = 0;
  ASSERT_TRUE(monitor->registerShortcut(HKShortcut(vk::H, kCmd | kOpt), [&] { ++runs; }));
  press(vk::H, kCmd | kOpt);
  // The action is queued on the executor and runs only when the executor is drained.
  EXPECT_EQ(runs, 0);
  exec_.runUntilIdle();
  EXPECT_EQ(runs, 1);
  // The hot key took the key-down: no application saw it (its key-up goes on as usual).
  auto downs = [&] {
    // Counts the key-down deliveries to applications; key-ups are ignored.
    size_t n = 0;
    for (const auto& a : actionsOf(DesktopAction::Kind::KeyDelivered)) n += a.down;
    return n;
  };
  EXPECT_EQ(downs(), 0u);
  EXPECT_EQ(actionsOf(DesktopAction::Kind::HotKey).size(), 1u);
  pressKey(vk::H, kCmd);  // another combination reaches the application
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(downs(), 1u);
}

TEST_F(HotKeyTest, EqualShortcutsShareOneEntryAndTheNewerStaysLive) {
  auto* monitor = HKShortcutMonitor::sharedMonitor();
  std::vector<std::string> ran;
  const HKShortcut first(vk::B, kCtrl), second(vk::B, kCtrl);
  ASSERT_TRUE(monitor->registerShortcut(first, [&] { ran.push_back("first"); }));
  ASSERT_TRUE(monitor->registerShortcut(second, [&] { ran.push_back("second"); }));
  // The second registration of an equal shortcut replaces the first, leaving one entry and one
  // desktop registration.
  EXPECT_EQ(monitor->registeredCount(), 1u);
  // The replaced entry's hot key was released, and the new registration is still in place.
  EXPECT_EQ(desktop_->hotKeyCenter().registrationCount(vk::B, controlKey), 1u);
  pressKey(vk::B, kCtrl);
  EXPECT_EQ(ran, (std::vector<std::string>{"second"}));
  // Removal matches by value, so the first shortcut object removes the entry the second one made.
  monitor->unregisterShortcut(&first);  // equal to the entry: removes it
  EXPECT_FALSE(monitor->isShortcutRegistered(second));
  EXPECT_EQ(desktop_->hotKeyCenter().registrationCount(), 0u);
}

TEST_F(HotKeyTest, AnOwnerNeitherTakesOverNorRemovesAnotherOwnersHotKey) {
  auto* monitor = HKShortcutMonitor::sharedMonitor();
  std::vector<std::string> ran;
  const HKShortcut k(vk::G, kCmd | kOpt);
  ASSERT_TRUE(monitor->registerShortcut(
      k, [&] { ran.push_back("window"); }, "WindowSwitchShortcutKey"));
  // A shortcut held under another settings key is refused and keeps its owner and action.
  EXPECT_FALSE(monitor->registerShortcut(
      k, [&] { ran.push_back("hidden"); }, "ShowHiddenAppsKey"));
  EXPECT_EQ(monitor->ownerOfShortcut(k), "WindowSwitchShortcutKey");
  pressKey(vk::G, kCmd | kOpt);
  EXPECT_EQ(ran, (std::vector<std::string>{"window"}));
  // Removing with the wrong owner is a no-op: the entry and its desktop registration both stay.
  monitor->unregisterShortcut(&k, "ShowHiddenAppsKey");  // not its registration: stays
  EXPECT_TRUE(monitor->isShortcutRegistered(k));
  EXPECT_EQ(desktop_->hotKeyCenter().registrationCount(vk::G, cmdKey | optionKey), 1u);
  pressKey(vk::G, kCmd | kOpt);
  EXPECT_EQ(ran, (std::vector<std::string>{"window", "window"}));
  // Its owner may replace it and remove it.
  ASSERT_TRUE(monitor->registerShortcut(
      k, [&] { ran.push_back("window 2"); }, "WindowSwitchShortcutKey"));
  monitor->unregisterShortcut(&k, "WindowSwitchShortcutKey");
  EXPECT_FALSE(monitor->ownerOfShortcut(k));
  EXPECT_EQ(desktop_->hotKeyCenter().registrationCount(), 0u);
}

TEST_F(HotKeyTest, RefusedOrKeylessShortcutsChangeNothing) {
  auto* monitor = HKShortcutMonitor::sharedMonitor();
  int runs = 0;
  ASSERT_TRUE(monitor->registerShortcut(HKShortcut(vk::T, kCmd), [&] { ++runs; }));
  // Held by another program: refused, the existing entry untouched.
  desktop_->hotKeyCenter().holdForOtherProgram(vk::T, cmdKey | shiftKey);
  // The desktop holds the combination for another program, so registering it fails.
  EXPECT_FALSE(monitor->registerShortcut(HKShortcut(vk::T, kCmd | kShift), [] {}));
  // No key: refused, not registered as key code 0 (A) system-wide.
  EXPECT_FALSE(monitor->registerShortcut(HKShortcut(HKShortcut::kNoKey, kCmd | kOpt), [] {}));
  EXPECT_EQ(desktop_->hotKeyCenter().registrationCount(vk::A, cmdKey | optionKey), 0u);
  EXPECT_EQ(monitor->registeredCount(), 1u);
  // Neither refused combination runs anything; only the Command+T press would, and it has already
  // run once.
  pressKey(vk::A, kCmd | kOpt);
  pressKey(vk::T, kCmd);
  EXPECT_EQ(runs, 1);
  monitor->unregisterAllShortcuts();
  EXPECT_EQ(desktop_->hotKeyCenter().registrationCount(), 0u);
}

// A registration kept past its desktop (a shared monitor outlives a test's desktop, say) is
// released from the desktop's table alone: the backend that grabbed it went with the desktop.
TEST_F(HotKeyTest, AHotKeyOutlivingItsDesktopIsReleasedWithoutItsBackend) {
  // The shared hot-key table outlives the desktop, so the registration can still be released after
  // the desktop is gone.
  auto hotKeys = desktop_->sharedHotKeyCenter();
  auto hotKey = HKHotKey::registeredHotKeyWithShortcut(hotKeys, HKShortcut(vk::One, kCmd));
  ASSERT_TRUE(hotKey);
  EXPECT_EQ(hotKeys->registrationCount(), 1u);
  platform::Desktop::setCurrent(nullptr);
  desktop_.reset();
  hotKey.reset();
  EXPECT_EQ(hotKeys->registrationCount(), 0u);
}

TEST_F(HotKeyTest, IdsRiseByOneAndForeignEventsAreIgnored) {
  auto hotKeys = desktop_->sharedHotKeyCenter();
  auto a = HKHotKey::registeredHotKeyWithShortcut(hotKeys, HKShortcut(vk::One, kCmd));
  auto refused = HKHotKey::registeredHotKeyWithShortcut(hotKeys, HKShortcut());
  auto b = HKHotKey::registeredHotKeyWithShortcut(hotKeys, HKShortcut(vk::Two, kCmd));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(refused);
  // A refused registration still used an id, so b is two past a.
  EXPECT_EQ(b->carbonID(), a->carbonID() + 2);  // the refused one used an id too
  b.reset();
  // Releasing b drops only its own registration.
  EXPECT_EQ(desktop_->hotKeyCenter().registrationCount(), 1u);

  auto* monitor = HKShortcutMonitor::sharedMonitor();
  int runs = 0;
  ASSERT_TRUE(monitor->registerShortcut(HKShortcut(vk::G, kCmd), [&] { ++runs; }));
  // Find its id through a real press, then send look-alikes.
  press(vk::G, kCmd);
  exec_.runUntilIdle();
  ASSERT_EQ(runs, 1);
  // Sends 101 ids, stepping by 997 from 1, once with a foreign event class and once with a foreign
  // signature. None may run the action, whatever id G was given.
  for (uint32_t id = 1; id < 100000; id += 997) {
    monitor->handleEvent(EventRef{fourCharCode("mous"), kEventHotKeyPressed, true, {kHKHotKeySignature, id}});
    monitor->handleEvent(EventRef{kEventClassKeyboard, kEventHotKeyPressed, true, {fourCharCode("XXXX"), id}});
  }
  // An event whose parameter flag is false and which carries no parameters is ignored as well.
  monitor->handleEvent(EventRef{kEventClassKeyboard, kEventHotKeyPressed, false, {}});
  exec_.runUntilIdle();
  EXPECT_EQ(runs, 1);
}

TEST_F(HotKeyTest, BinderMovesTheRegistrationWithTheStoredValue) {
  HKShortcutBinder binder;
  int runs = 0;
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::S, kCmd | kCtrl), "ShowAllAppsKey");
  // Binding registers the shortcut already stored under the key and follows later changes to that
  // key.
  binder.bindShortcutWithDefaultsKey("ShowAllAppsKey", [&] { ++runs; });
  EXPECT_TRUE(binder.isRegisteredAction("ShowAllAppsKey"));
  EXPECT_EQ(*binder.valueForKey("ShowAllAppsKey"), HKShortcut(vk::S, kCmd | kCtrl));
  auto& hk = desktop_->hotKeyCenter();
  EXPECT_EQ(hk.registrationCount(vk::S, cmdKey | controlKey), 1u);
  // Changing the stored value unregisters S and registers D.
  setShortcutForKey(HKShortcut::shortcutWithKeyCode(vk::D, kCmd | kCtrl), "ShowAllAppsKey");
  EXPECT_EQ(hk.registrationCount(vk::S, cmdKey | controlKey), 0u);
  EXPECT_EQ(hk.registrationCount(vk::D, cmdKey | controlKey), 1u);
  pressKey(vk::D, kCmd | kCtrl);
  EXPECT_EQ(runs, 1);
  setShortcutForKey(nullptr, "ShowAllAppsKey");  // cleared: nothing registered, no shortcut
  EXPECT_EQ(hk.registrationCount(), 0u);
  EXPECT_FALSE(binder.valueForKey("ShowAllAppsKey"));
  // The key has no stored value, so the default is written to the settings and can be read back.
  binder.registerDefaultShortcuts({{"ShowHiddenAppsKey", HKShortcut::shortcutWithKeyCode(vk::H, kCmd | kCtrl)}});
  EXPECT_EQ(*shortcutForKey("ShowHiddenAppsKey"), HKShortcut(vk::H, kCmd | kCtrl));
  binder.breakBindingWithDefaultsKey("ShowAllAppsKey");
  EXPECT_FALSE(binder.isRegisteredAction("ShowAllAppsKey"));
}
}  // namespace
