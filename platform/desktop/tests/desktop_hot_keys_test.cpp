// Hot keys, key events for this process's key window, and window raising on the simulated desktop.
#include <gtest/gtest.h>

#include "platform/desktop/accessibility.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_json.h"
#include "platform/desktop/hot_keys.h"
#include "platform/desktop/window.h"

using namespace platform;
using Kind = DesktopAction::Kind;

namespace {
// Loads a desktop with one screen and two applications, where pid 1 owns windows 10 then 11 and
// pid 2 owns window 20, and makes it current so the free functions used below (hot keys,
// accessibility calls) act on it. If the load fails, the expectation records the message and null
// is both installed and returned.
std::shared_ptr<Desktop> makeHotKeyDesktop() {
  auto r = loadDesktopJSON(R"({"screens": [{"frame": [0, 0, 1440, 900]}],
    "applications": [{"pid": 1, "name": "One"}, {"pid": 2, "name": "Two"}],
    "windows": [{"number": 10, "owner": 1, "title": "a", "bounds": [0, 0, 100, 100]},
                {"number": 11, "owner": 1, "title": "a2", "bounds": [0, 0, 100, 100]},
                {"number": 20, "owner": 2, "title": "b", "bounds": [0, 0, 100, 100]}]})",
                           "test", ".");
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(r) << r.errorMessage();
  Desktop::setCurrent(r.valueOr(nullptr));
  return r.valueOr(nullptr);
}

// Clears the current desktop when a test's scope ends, including when an ASSERT returns early, so
// no later test sees a desktop left behind.
struct Cleanup {
  ~Cleanup() { Desktop::setCurrent(nullptr); }
};

TEST(DesktopHotKeys, EachRegistrationIsReleasedOnItsOwn) {
  Cleanup c;
  auto d = makeHotKeyDesktop();
  std::vector<uint32_t> pressed;
  EventHandlerRef handler = 0;
  ASSERT_EQ(InstallEventHandler(
                kEventClassKeyboard, kEventHotKeyPressed,
                [&](const EventRef& e) {
                  EventHotKeyID id;
                  EXPECT_EQ(GetEventParameter(e, kEventParamDirectObject, typeEventHotKeyID, id), noErr);
                  pressed.push_back(id.id);
                  return noErr;
                },
                handler),
            noErr);
  EventHotKeyRef older = 0, newer = 0;
  ASSERT_EQ(RegisterEventHotKey(vk::Tab, optionKey, {0x484B4559, 1}, 0, older), noErr);
  ASSERT_EQ(RegisterEventHotKey(vk::Tab, optionKey, {0x484B4559, 2}, 0, newer), noErr);
  EXPECT_NE(older, newer);
  d->input().sendEvent(CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskAlternate));
  EXPECT_EQ(pressed, (std::vector<uint32_t>{2}));  // the newest registration answers
  // Releasing the older one leaves the newer live.
  ASSERT_EQ(UnregisterEventHotKey(older), noErr);
  // A released reference cannot be released twice; the second call reports paramErr.
  EXPECT_EQ(UnregisterEventHotKey(older), paramErr);
  d->input().sendEvent(CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskAlternate));
  EXPECT_EQ(pressed, (std::vector<uint32_t>{2, 2}));
  // Extra flag bits (Caps Lock) do not matter; other modifiers do.
  d->input().sendEvent(CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskAlternate | kCGEventFlagMaskAlphaShift));
  d->input().sendEvent(CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskAlternate | kCGEventFlagMaskShift));
  // Only the Caps Lock press counted, answered again by id 2, which makes three; the Shift press
  // matched no registration.
  EXPECT_EQ(pressed.size(), 3u);
  ASSERT_EQ(UnregisterEventHotKey(newer), noErr);
  d->input().sendEvent(CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskAlternate));
  // With both registrations gone, the press reaches no handler and the count stays at three.
  EXPECT_EQ(pressed.size(), 3u);
  EXPECT_EQ(RemoveEventHandler(handler), noErr);
  // Held by another program: refused.
  d->hotKeyCenter().holdForOtherProgram(vk::Space, cmdKey);
  EventHotKeyRef refused = 0;
  EXPECT_EQ(RegisterEventHotKey(vk::Space, cmdKey, {0x484B4559, 3}, 0, refused), eventHotKeyExistsErr);
}

// A borderless window that may become key. It records the type of every key event routed to it and
// claims each one by returning true.
class KeyPanel : public Window {
 public:
  KeyPanel() : Window(Rect(0, 0, 100, 100), NSWindowStyleMaskBorderless, NSBackingStoreBuffered, false, std::nullopt) {}
  bool canBecomeKeyWindow() const override { return true; }
  bool handleKeyEvent(const CGEvent& e) override {
    seen.push_back(e.type());
    return true;
  }
  std::vector<CGEventType> seen;
};

TEST(DesktopHotKeys, ThisProcesssKeyWindowTakesKeysWhileItIsUp) {
  Cleanup c;
  auto d = makeHotKeyDesktop();
  KeyPanel panel;
  panel.makeKeyAndOrderFront();
  d->input().sendEvent(CGEvent::keyboard(vk::A, true));
  d->input().sendEvent(CGEvent::keyboard(vk::A, false));
  // A change of modifier flags reaches the key window just as key presses and releases do.
  d->input().sendEvent(CGEvent::flagsChanged(0));
  EXPECT_EQ(panel.seen, (std::vector<CGEventType>{kCGEventKeyDown, kCGEventKeyUp, kCGEventFlagsChanged}));
  panel.orderOut();
  d->input().sendEvent(CGEvent::keyboard(vk::A, true));
  EXPECT_EQ(panel.seen.size(), 3u);
  // Once the panel is ordered out, the press goes past it and is recorded in the action log as
  // delivered.
  EXPECT_EQ(d->actionLog().actions().back().kind, Kind::KeyDelivered);
}

TEST(DesktopHotKeys, RaisingAWindowBringsItAloneToTheFront) {
  Cleanup c;
  auto d = makeHotKeyDesktop();
  // An element for window 11 of pid 1, which starts behind window 10 in load order.
  AXUIElement behind(d, AXUIElement::Kind::Window, 1, 11);
  uint32_t number = 0;
  ASSERT_EQ(_AXUIElementGetWindow(behind, number), kAXErrorSuccess);
  EXPECT_EQ(number, 11u);
  // An application element is not a window, so asking it for a window number fails with an illegal
  // argument.
  EXPECT_EQ(_AXUIElementGetWindow(AXUIElementCreateApplication(1), number), kAXErrorIllegalArgument);
  ASSERT_EQ(AXUIElementPerformAction(behind, "AXRaise"), kAXErrorSuccess);
  std::vector<uint32_t> order;
  for (const auto& w : d->windowServer().windowList(kCGWindowListOptionAll)) order.push_back(w.number);
  // Raising moves 11 alone to the front; 10 and 20 keep their relative order behind it.
  EXPECT_EQ(order, (std::vector<uint32_t>{11, 10, 20}));
  AXValue main;
  ASSERT_EQ(AXUIElementCopyAttributeValue(behind, "AXMain", main), kAXErrorSuccess);
  EXPECT_TRUE(main.boolean);
  AXValue front;
  // After the raise, the window is both main and the application's focused window.
  ASSERT_EQ(AXUIElementCopyAttributeValue(AXUIElementCreateApplication(1), "AXFocusedWindow", front), kAXErrorSuccess);
  EXPECT_EQ(front.element, behind);
}
}  // namespace
