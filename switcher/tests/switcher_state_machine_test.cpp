// The switching state machine: Tab cycling, exact modifier matching, what is swallowed and what
// passes, the list-changing keys, window-key posting and the release.
#include <gtest/gtest.h>

#include "platform/exec/executor.h"
#include "platform/exec/run_loop.h"
#include "switcher_fixture.h"

using namespace platform;
using Kind = DesktopAction::Kind;

namespace {
// Short names for the CGEvent modifier masks so the case tables read as flag combinations; Caps is
// the Caps Lock bit, which the cases below expect the switcher to ignore when matching the
// activation modifier.
constexpr CGEventFlags Cmd = kCGEventFlagMaskCommand;
constexpr CGEventFlags Shift = kCGEventFlagMaskShift;
constexpr CGEventFlags Opt = kCGEventFlagMaskAlternate;
constexpr CGEventFlags Ctrl = kCGEventFlagMaskControl;
constexpr CGEventFlags Caps = kCGEventFlagMaskAlphaShift;
}  // namespace

// Adds nothing to SwitcherFixture; each test loads a desktop description, starts the switcher,
// then drives it through flags() for modifier changes and press() for a key's down and up.
class SwitcherStateMachineTest : public SwitcherFixture {};

// One cycling run: how many applications to load, which flags stay held, how many Tabs to press,
// and the selected index expected after each press.
struct CyclingCase {
  int apps;
  CGEventFlags held;
  int tabs;
  std::vector<int> selections;
};

// Worked cases: with 3 applications and Command, three Tabs give 1, 2, then wrap to 0; with one
// application every Tab stays on 0; Shift-Tab steps backwards, so as the first key it lands on the
// last index, 2, and three presses give 2, 1, 0.
TEST_F(SwitcherStateMachineTest, TabCyclesThroughTheListModuloItsLength) {
  const CyclingCase cases[] = {
      {3, Cmd, 3, {1, 2, 0}},         {1, Cmd, 2, {0, 0}},
      {3, Cmd | Shift, 1, {2}},                                    // Shift-Tab as the first key selects the last
      {3, Cmd | Shift, 3, {2, 1, 0}}, {4, Cmd | Caps, 2, {1, 2}},  // Caps Lock does not disturb the modifier
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("apps " + std::to_string(c.apps) + ", flags " + describeFlags(c.held));
    load(appsJSON(c.apps));
    Switcher& s = startSwitcher();
    flags(c.held);
    std::vector<int> seen;
    for (int i = 0; i < c.tabs; ++i) {
      press(vk::Tab, c.held);
      seen.push_back(s.selectedAppIndex());
      // After every press exactly one icon is highlighted, and it is the current selection.
      EXPECT_EQ(highlighted(), std::vector<int>{s.selectedAppIndex()});
    }
    EXPECT_EQ(seen, c.selections);
    // Drops this case's switcher before the next case loads its own desktop and starts another.
    switcher_.reset();
  }
}

// Two Tabs over 3 applications select index 2, pid 103; releasing the modifier must activate that
// one application only, bring it to the front and reset the switcher: no panel, switchedApp false,
// index back to 0.
TEST_F(SwitcherStateMachineTest, ReleaseActivatesExactlyTheSelection) {
  load(appsJSON(3));
  Switcher& s = startSwitcher();
  flags(Cmd);
  press(vk::Tab, Cmd);
  press(vk::Tab, Cmd);
  ASSERT_EQ(s.selectedApp()->processIdentifier(), 103);
  // Cleared so only actions caused by the release are counted and the first logged action can be
  // checked below.
  desktop_->actionLog().clearActions();
  flags(0);
  const auto activations = actionsOf(Kind::Activate);
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].pid, 103);
  EXPECT_EQ(activations[0].value, NSApplicationActivateAllWindows | NSApplicationActivateIgnoringOtherApps);
  ASSERT_EQ(actionsOf(Kind::SetFrontProcess).size(), 1u);
  EXPECT_EQ(actionsOf(Kind::SetFrontProcess)[0].value, 0u);
  EXPECT_EQ(desktop_->workspace().frontmostApplication()->processIdentifier(), 103);
  EXPECT_EQ(s.appWindow(), nullptr);
  EXPECT_FALSE(s.switchedApp());
  EXPECT_EQ(s.selectedAppIndex(), 0);
  // The panel went away before the activation.
  ASSERT_GE(desktop_->actionLog().actions().size(), 2u);
  // The panel's close is logged before anything else the release does.
  EXPECT_EQ(desktop_->actionLog().actions()[0].kind, Kind::WindowClosed);
}

// The table shows CommandKeyIndex 0 expecting Command, 1 and 5 Control, and 2 Option.
struct ModifierCase {
  int64_t commandKeyIndex;
  CGEventFlags held;
  bool switches;
};

// A switch starts only when the held flags equal the chosen modifier exactly, with Caps Lock as
// the one bit allowed besides it; an added Option, Control or Fn stops it. A switch shows the
// panel and swallows the Tab once, otherwise nothing is swallowed.
TEST_F(SwitcherStateMachineTest, OnlyTheExactActivationModifierStartsASwitch) {
  const ModifierCase cases[] = {
      {0, Cmd, true},
      {0, Cmd | Caps, true},
      {0, Cmd | Opt, false},
      {0, Cmd | Ctrl, false},
      {0, Cmd | kCGEventFlagMaskSecondaryFn, false},
      {0, Ctrl, false},
      {1, Ctrl, true},
      {1, Cmd, false},
      {2, Opt, true},
      {2, Cmd, false},
      {5, Ctrl, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CommandKeyIndex " + std::to_string(c.commandKeyIndex) + ", flags " + describeFlags(c.held));
    load(appsJSON(3));
    set("CommandKeyIndex", c.commandKeyIndex);
    Switcher& s = startSwitcher();
    flags(c.held);
    press(vk::Tab, c.held);
    EXPECT_EQ(s.appWindow() != nullptr, c.switches);
    EXPECT_EQ(actionsOf(Kind::EventSwallowed).size(), c.switches ? 1u : 0u);
    switcher_.reset();
  }
}

// The first Tab selects index 1, pid 102; pressing Option while Command is still held ends the
// switch as a release would, closing the panel and activating 102 once.
TEST_F(SwitcherStateMachineTest, AnExtraModifierEndsTheSwitchAndActivatesTheSelection) {
  load(appsJSON(3));
  Switcher& s = startSwitcher();
  flags(Cmd);
  press(vk::Tab, Cmd);
  desktop_->actionLog().clearActions();
  flags(Cmd | Opt);
  EXPECT_EQ(s.appWindow(), nullptr);
  ASSERT_EQ(actionsOf(Kind::Activate).size(), 1u);
  EXPECT_EQ(actionsOf(Kind::Activate)[0].pid, 102);
}

// One event case: whether a Cmd-Tab opened the panel first, the type, key and flags of the single
// event then sent, and whether it should be swallowed.
struct PassCase {
  const char* what;
  bool panelUp;
  CGEventType type;
  CGKeyCode key;
  CGEventFlags flags;
  bool swallowed;
};

// Each event must be either swallowed or delivered, exactly once. The table shows key-ups, keys
// sent with no panel up, unbound keys, and E or W while their settings are off all passing, while
// arrows, number keys and grave are swallowed when the panel is up.
TEST_F(SwitcherStateMachineTest, WhatIsSwallowedAndWhatPasses) {
  const PassCase cases[] = {
      {"Tab key-up with the modifier", true, kCGEventKeyUp, vk::Tab, Cmd, false},
      {"Tab without the modifier", false, kCGEventKeyDown, vk::Tab, 0, false},
      {"right arrow without a panel", false, kCGEventKeyDown, vk::RightArrow, Cmd, false},
      {"right arrow with the panel", true, kCGEventKeyDown, vk::RightArrow, Cmd, true},
      {"left arrow with the panel", true, kCGEventKeyDown, vk::LeftArrow, Cmd, true},
      {"Escape without a panel", false, kCGEventKeyDown, vk::Escape, Cmd, false},
      {"H without a panel", false, kCGEventKeyDown, vk::H, Cmd, false},
      {"an unbound key with the panel", true, kCGEventKeyDown, vk::Z, Cmd, false},
      {"a number key with the panel", true, kCGEventKeyDown, vk::Three, Cmd, true},
      {"E with window switching off", true, kCGEventKeyDown, vk::E, Cmd, false},
      {"W with W switching off", true, kCGEventKeyDown, vk::W, Cmd, false},
      {"grave with the panel (steps back)", true, kCGEventKeyDown, vk::Grave, Cmd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load(appsJSON(4));
    Switcher& s = startSwitcher();
    flags(Cmd);
    if (c.panelUp) press(vk::Tab, Cmd);
    ASSERT_EQ(s.appWindow() != nullptr, c.panelUp);
    desktop_->actionLog().clearActions();
    flags(c.flags);
    // Cleared a second time so the flags change above leaves nothing in the counts, which cover
    // only the event sent next.
    desktop_->actionLog().clearActions();
    // Sent directly rather than through press() so that only the one event of the given type goes
    // in, not a down and up pair.
    desktop_->input().sendEvent(CGEvent(c.type, c.flags, c.key));
    EXPECT_EQ(actionsOf(Kind::EventSwallowed).size(), c.swallowed ? 1u : 0u);
    EXPECT_EQ(actionsOf(Kind::KeyDelivered).size(), c.swallowed ? 0u : 1u);
    switcher_.reset();
  }
}

// Escape closes the panel mid-switch, and the later release activates nothing; the next Cmd-Tab
// starts a fresh switch at index 1 instead of continuing from index 2.
TEST_F(SwitcherStateMachineTest, EscapeClosesWithoutActivatingAndTheNextTabStartsAgain) {
  load(appsJSON(3));
  Switcher& s = startSwitcher();
  flags(Cmd);
  press(vk::Tab, Cmd);
  press(vk::Tab, Cmd);
  press(vk::Escape, Cmd);
  EXPECT_EQ(s.appWindow(), nullptr);
  flags(0);
  EXPECT_TRUE(actionsOf(Kind::Activate).empty());
  flags(Cmd);
  press(vk::Tab, Cmd);
  EXPECT_EQ(s.selectedAppIndex(), 1);
}

// A number key, the selected index it should leave, and the pid the release should then activate.
struct NumberCase {
  CGKeyCode key;
  int position;
  pid_t activated;  // with 3 applications, positions past the end clamp to the last
};

// One to Three select indexes 0 to 2 among 3 applications; Five and Zero lie past the list, so the
// stored index is 2 and the release activates pid 103; nothing is activated until the release.
TEST_F(SwitcherStateMachineTest, NumberKeysSelectAndClampAtRelease) {
  const NumberCase cases[] = {{vk::One, 0, 101},
                              {vk::Two, 1, 102},
                              {vk::Three, 2, 103},
                              {vk::Five, 2, 103},
                              {vk::Zero, 2, 103}};  // past the list: the last, stored so
  for (const auto& c : cases) {
    SCOPED_TRACE(keyCodeName(c.key));
    load(appsJSON(3));
    Switcher& s = startSwitcher();
    flags(Cmd);
    press(vk::Tab, Cmd);
    press(c.key, Cmd);
    EXPECT_EQ(s.selectedAppIndex(), c.position);
    EXPECT_EQ(highlighted(), std::vector<int>{std::min(c.position, 2)});
    EXPECT_TRUE(actionsOf(Kind::Activate).empty());  // nothing before the release
    flags(0);
    ASSERT_EQ(actionsOf(Kind::Activate).size(), 1u);
    EXPECT_EQ(actionsOf(Kind::Activate)[0].pid, c.activated);
    switcher_.reset();
  }
}

// A number key past the list, the key pressed after it, and the index expected after that second
// key.
struct BeyondListCase {
  CGKeyCode number;
  CGKeyCode then;
  int selectedAfter;
};

// A number key past the list selects the last entry and the selection moves on from there.
TEST_F(SwitcherStateMachineTest, NumberKeyBeyondTheListMovesOnFromTheLast) {
  // With 5 applications the number key leaves index 4; then Left steps back to 3, Tab and Right
  // wrap forward to 0, and grave steps back to 3.
  const BeyondListCase cases[] = {
      {vk::Nine, vk::LeftArrow, 3}, {vk::Seven, vk::Tab, 0}, {vk::Zero, vk::RightArrow, 0}, {vk::Six, vk::Grave, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(keyCodeName(c.number)) + " then " + keyCodeName(c.then));
    load(appsJSON(5));
    Switcher& s = startSwitcher();
    flags(Cmd);
    press(vk::Tab, Cmd);
    press(c.number, Cmd);
    EXPECT_EQ(s.selectedAppIndex(), 4);
    EXPECT_EQ(highlighted(), std::vector<int>{4});
    press(c.then, Cmd);
    EXPECT_EQ(s.selectedAppIndex(), c.selectedAfter);
    EXPECT_EQ(highlighted(), std::vector<int>{c.selectedAfter});
    switcher_.reset();
  }
}

// One list-changing run: the keys pressed after the opening Cmd-Tab, whether hidden applications
// are listed, the pid order and selection expected afterwards, and which action kind should hit
// which pids.
struct ListKeyCase {
  const char* what;
  int apps;
  std::vector<CGKeyCode> keys;  // after Cmd-Tab (selection 1)
  bool showHidden;
  std::vector<pid_t> listAfter;
  int selectionAfter;
  Kind action;
  std::vector<pid_t> actedOn;
};

// Worked case: after Cmd-Tab the selection is 102 at index 1; H hides it, drops it from {101, 102,
// 103} and steps back to 0. With hidden applications shown it stays listed but moves last. Nine
// then Q quits the clamped last entry, 103, leaving selection 1. A and O hide 101 and 103 and put
// 102 first.
TEST_F(SwitcherStateMachineTest, ListChangingKeys) {
  const ListKeyCase cases[] = {
      {"H hides the selection and steps back", 3, {vk::H}, false, {101, 103}, 0, Kind::Hide, {102}},
      {"H on the first keeps a highlighted selection", 3, {vk::One, vk::H}, false, {102, 103}, 0, Kind::Hide, {101}},
      {"H with hidden apps shown moves it last", 3, {vk::H}, true, {101, 103, 102}, 0, Kind::Hide, {102}},
      {"Q quits the selection", 3, {vk::Q}, false, {101, 103}, 0, Kind::Terminate, {102}},
      {"Q on the first keeps a highlighted selection",
       3,
       {vk::One, vk::Q},
       false,
       {102, 103},
       0,
       Kind::Terminate,
       {101}},
      {"Q past the end quits the last", 3, {vk::Nine, vk::Q}, false, {101, 102}, 1, Kind::Terminate, {103}},
      {"A hides all others", 3, {vk::A}, false, {102, 101, 103}, 0, Kind::Hide, {101, 103}},
      {"O hides all others", 3, {vk::O}, false, {102, 101, 103}, 0, Kind::Hide, {101, 103}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load(appsJSON(c.apps));
    set("ShowHiddenApps", c.showHidden);
    Switcher& s = startSwitcher();
    flags(Cmd);
    press(vk::Tab, Cmd);
    for (CGKeyCode k : c.keys) press(k, Cmd);
    ASSERT_TRUE(s.appsList());
    std::vector<pid_t> list;
    for (const auto& app : *s.appsList()) list.push_back(app->processIdentifier());
    EXPECT_EQ(list, c.listAfter);
    EXPECT_EQ(s.selectedAppIndex(), c.selectionAfter);
    // The switch is still in progress after the list changes, so the panel stays armed for a later
    // release.
    EXPECT_TRUE(s.switchedApp());
    // The rebuilt panel shows the armed selection.
    EXPECT_EQ(highlighted(), std::vector<int>{c.selectionAfter});
    // The rebuilt panel has one icon per remaining list entry.
    EXPECT_EQ(s.appWindow()->appListView()->iconViews().size(), c.listAfter.size());
    std::vector<pid_t> acted;
    for (const auto& a : actionsOf(c.action)) acted.push_back(a.pid);
    EXPECT_EQ(acted, c.actedOn);
    switcher_.reset();
  }
}

// With a single application, hiding or quitting it empties the list, which closes the panel at
// once; the later release then has nothing to activate.
TEST_F(SwitcherStateMachineTest, HidingOrQuittingTheOnlyApplicationClosesWithoutActivating) {
  for (CGKeyCode k : {vk::H, vk::Q}) {
    load(appsJSON(1));
    Switcher& s = startSwitcher();
    flags(Cmd);
    press(vk::Tab, Cmd);
    press(k, Cmd);
    EXPECT_EQ(s.appWindow(), nullptr);
    flags(0);
    EXPECT_TRUE(actionsOf(Kind::Activate).empty());
    switcher_.reset();
  }
}

// Two plain applications plus a hidden one, pid 150, with its own window; with hidden applications
// shown it is listed third, so two Tabs reach it. H on an application already hidden unhides it
// instead, keeps all three entries and draws its icon fully opaque.
TEST_F(SwitcherStateMachineTest, HOnAHiddenApplicationUnhidesItAndKeepsTheList) {
  load(appsJSON(2, R"(, {"pid": 150, "name": "Hidden", "hidden": true})",
                R"(, {"number": 50, "owner": 150, "title": "H", "bounds": [10, 10, 300, 300]})"));
  set("ShowHiddenApps", true);
  Switcher& s = startSwitcher();
  flags(Cmd);
  press(vk::Tab, Cmd);
  press(vk::Tab, Cmd);
  ASSERT_EQ(s.selectedApp()->processIdentifier(), 150);
  press(vk::H, Cmd);
  EXPECT_EQ(s.appsList()->size(), 3u);
  ASSERT_EQ(actionsOf(Kind::Unhide).size(), 1u);
  EXPECT_FALSE(desktop_->workspace().runningApplicationWithProcessIdentifier(150)->isHidden());
  EXPECT_DOUBLE_EQ(s.appWindow()->appListView()->iconViews()[2]->alphaValue(), 1.0);
}

// Each E press, once window switching is on, posts that application's own Command-grave down and
// up to pid 102, so two presses give four posts alternating down and up, while the application is
// activated only on the first.
TEST_F(SwitcherStateMachineTest, WindowKeyPostsTheApplicationsOwnShortcutPressedAndReleased) {
  load(appsJSON(3));
  Switcher& s = startSwitcher();
  flags(Cmd);
  press(vk::Tab, Cmd);
  press(vk::E, Cmd);  // window switching off: passes to the frontmost application
  EXPECT_TRUE(actionsOf(Kind::PostToPid).empty());
  EXPECT_EQ(actionsOf(Kind::KeyDelivered).size(), 3u);  // Tab up, E down, E up

  set("EnableWindowSwitching", true);
  desktop_->actionLog().clearActions();
  press(vk::E, Cmd);
  press(vk::E, Cmd);
  ASSERT_EQ(actionsOf(Kind::Activate).size(), 1u);  // activated once
  EXPECT_EQ(actionsOf(Kind::Activate)[0].pid, 102);
  const auto posts = actionsOf(Kind::PostToPid);
  ASSERT_EQ(posts.size(), 4u);
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].pid, 102);
    EXPECT_EQ(posts[i].keyCode, vk::Grave);
    EXPECT_EQ(posts[i].flags, Cmd);
    EXPECT_EQ(posts[i].down, i % 2 == 0);
  }
  // One swallow per E press; the panel stays up because a window key does not end the switch.
  EXPECT_EQ(actionsOf(Kind::EventSwallowed).size(), 2u);
  EXPECT_NE(s.appWindow(), nullptr);  // the panel stays up

  // The key left of 1 switches windows only when so set; W likewise.
  set("UseTildeToWindowSwitch", true);
  set("UseWToWindowSwitch", true);
  desktop_->actionLog().clearActions();
  // With both settings on, grave and W each post a down and up pair as E does, and neither moves
  // the application selection off index 1.
  press(vk::Grave, Cmd);
  press(vk::W, Cmd);
  EXPECT_EQ(actionsOf(Kind::PostToPid).size(), 4u);
  EXPECT_EQ(s.selectedAppIndex(), 1);
}

// With ShiftEnabled, pressing Shift alone while Command is held steps the selection back from 2 to
// 1, swallows that flags change and keeps the panel up.
TEST_F(SwitcherStateMachineTest, ShiftAloneStepsBackWhenSoSet) {
  load(appsJSON(3));
  set("ShiftEnabled", true);
  Switcher& s = startSwitcher();
  flags(Cmd);
  press(vk::Tab, Cmd);
  press(vk::Tab, Cmd);
  desktop_->actionLog().clearActions();
  flags(Cmd | Shift);
  EXPECT_EQ(s.selectedAppIndex(), 1);
  EXPECT_EQ(actionsOf(Kind::EventSwallowed).size(), 1u);
  EXPECT_NE(s.appWindow(), nullptr);
}

// Both calls return the same instance; the single swallow for one Tab shows only one tap is
// active. After stopWatching, both the down and the up of the next Tab reach the applications.
TEST_F(SwitcherStateMachineTest, CreatingTheSwitcherReturnsWithOneTapAndStopWatchingReleasesIt) {
  load(appsJSON(2));
  Switcher* first = Switcher::sharedInstance(Switcher::facetsOf(*desktop_));  // returns: the tap goes onto the run loop
  Switcher* second = Switcher::sharedInstance(Switcher::facetsOf(*desktop_));
  EXPECT_EQ(first, second);
  EXPECT_TRUE(first->isWatching());
  flags(Cmd);
  press(vk::Tab, Cmd);
  EXPECT_EQ(actionsOf(Kind::EventSwallowed).size(), 1u);  // one tap, one swallow
  first->hideAppWindow();
  first->stopWatching();
  desktop_->actionLog().clearActions();
  press(vk::Tab, Cmd);
  EXPECT_TRUE(actionsOf(Kind::EventSwallowed).empty());
  EXPECT_EQ(actionsOf(Kind::KeyDelivered).size(), 2u);
}

// After the tap is disabled for timing out, the next Cmd-Tab is still swallowed, so the tap is
// working again.
TEST_F(SwitcherStateMachineTest, ATapDisabledBySlownessIsEnabledAgain) {
  load(appsJSON(2));
  startSwitcher();
  desktop_->input().disableTaps(kCGEventTapDisabledByTimeout);
  flags(Cmd);
  press(vk::Tab, Cmd);
  EXPECT_EQ(actionsOf(Kind::EventSwallowed).size(), 1u);
}

// With accessibility access refused the switcher does not watch keys, and a Cmd-Tab opens no
// panel.
TEST_F(SwitcherStateMachineTest, WithoutAccessibilityNoTapIsMade) {
  load(appsJSON(2));
  desktop_->setProcessTrusted(false);
  Switcher& s = startSwitcher();
  EXPECT_FALSE(s.isWatching());
  flags(Cmd);
  press(vk::Tab, Cmd);
  EXPECT_EQ(s.appWindow(), nullptr);
}

// One screen and no applications: the Tab still creates a panel, which stays hidden; the release
// removes it and activates nothing.
TEST_F(SwitcherStateMachineTest, AnEmptyListMakesAPanelThatIsNeverShown) {
  load(R"({"screens": [{"frame": [0, 0, 800, 600]}]})");
  Switcher& s = startSwitcher();
  flags(Cmd);
  press(vk::Tab, Cmd);
  ASSERT_NE(s.appWindow(), nullptr);
  EXPECT_FALSE(s.appWindow()->isVisible());
  flags(0);
  EXPECT_EQ(s.appWindow(), nullptr);
  EXPECT_TRUE(actionsOf(Kind::Activate).empty());
}

// Window 90 of pid 102 starts minimised; with DeminimizeWindows on, switching to 102 reopens it by
// process id once and the window ends up no longer minimised.
TEST_F(SwitcherStateMachineTest, DeminimizeReopensByProcessIdAfterTheSwitch) {
  load(appsJSON(2, "",
                R"(, {"number": 90, "owner": 102, "title": "Min", "bounds": [0, 0, 100, 100], "minimized": true})"));
  set("DeminimizeWindows", true);
  startSwitcher();
  flags(Cmd);
  press(vk::Tab, Cmd);
  flags(0);
  ASSERT_EQ(actionsOf(Kind::Reopen).size(), 1u);
  EXPECT_EQ(actionsOf(Kind::Reopen)[0].pid, 102);
  EXPECT_FALSE(desktop_->windowServer().window(90)->minimized);
}

TEST_F(SwitcherStateMachineTest, TheRunLoopServesTheTap) {
  load(appsJSON(3));
  auto& executor = platform::Executor::shared();
  (void)executor;
  // Events are posted, not sent, so they wait in the queue until the main run loop runs; one pass
  // handles both, opening the panel and leaving no events pending.
  Switcher s(Switcher::facetsOf(*desktop_), true);  // watches the main run loop through the executor
  desktop_->input().postEvent(CGEvent::flagsChanged(Cmd));
  desktop_->input().postEvent(CGEvent::keyboard(vk::Tab, true, Cmd));
  EXPECT_EQ(s.appWindow(), nullptr);  // nothing happens until the loop runs
  platform::RunLoop::main().runOnce(std::chrono::milliseconds(100));
  EXPECT_NE(s.appWindow(), nullptr);
  EXPECT_EQ(desktop_->input().pendingEventCount(), 0u);
}

// With 5 applications Tab selects 1, Right moves to 2 and Left back to 1; each press steps once,
// and three deliveries are counted.
TEST_F(SwitcherStateMachineTest, ArrowKeysStepOncePerPress) {
  load(appsJSON(5));
  Switcher& s = startSwitcher();
  flags(Cmd);
  press(vk::Tab, Cmd);
  press(vk::RightArrow, Cmd);  // the key-up of the arrow does not step again
  EXPECT_EQ(s.selectedAppIndex(), 2);
  press(vk::LeftArrow, Cmd);
  EXPECT_EQ(s.selectedAppIndex(), 1);
  EXPECT_EQ(actionsOf(Kind::KeyDelivered).size(), 3u);  // the key-ups of Tab and both arrows pass
}
