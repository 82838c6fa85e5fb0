// The switcher's keys are places on the keyboard, as on a US keyboard, whatever the layout prints
// on them: keys go in through XTest by the XKB name of their place, on layouts whose letters are
// not Latin (Russian), stand elsewhere (French AZERTY: the Q place types "a", the number row
// "&é\"'(") or that have no Latin group at all (Thai: even the number row types Thai), and across
// layout changes while the switcher runs.
#include <xcb/xcb.h>

#include <string>
#include <vector>

#include "platform/desktop/hot_keys.h"
#include "platform/desktop/x11/tests/x11_switcher_fixture.h"
#include "platform/exec/manual_executor.h"
#include "switcher/shortcuts/hk_hot_key.h"

using namespace platform;

namespace {

// fr: AZERTY; ru: Cyrillic letters; th: no Latin group, no digits on the number row.
const char* const kLayouts[] = {"fr", "ru", "th"};

class X11KeyPlaces : public X11SwitcherFixture {
 protected:
  // Three clients, activated Alpha, Beta, Gamma: Gamma is in front, then Beta, then Alpha.
  void startThree() {
    a_ = client("Alpha");
    b_ = client("Beta");
    c_ = client("Gamma");
    ASSERT_TRUE(a_ && b_ && c_);
    for (auto* c : {a_, b_, c_}) ASSERT_TRUE(x_.activateAndWait(c->windows[0]));
    open();
    startSwitcher();
  }
  void setLayout(const std::string& layout) {
    ASSERT_TRUE(x_.setLayout(layout)) << "setxkbmap " << layout;
    // Every layout keeps the places: the keys the tests press are there.
    for (const char* place : {"LWIN", "TAB", "AE03", "AC06", "AD01", "AD02", "ESC"})
      ASSERT_NE(x_.keycodeAt(place), 0) << place << " on " << layout;
  }
  bool panelUp() { return panel() != nullptr; }
  // Super (its left key) held and Tab pressed, both by place: the panel comes up on the second
  // application.
  void holdTrigger() {
    x_.keyAt("LWIN", true);
    x_.tapAt("TAB");
    ASSERT_TRUE(pump([&] { return panelUp(); })) << "the trigger brought no panel up";
  }
  void releaseTrigger() {
    x_.keyAt("LWIN", false);
    ASSERT_TRUE(pump([&] { return !panelUp() && !session_->keyboardGrabbed(); }));
  }

  kx_test::XSession::Client *a_ = nullptr, *b_ = nullptr, *c_ = nullptr;
};

// The key in 3's place picks the third application, though the layout types '"', "3" or "ๅ" there.
TEST_F(X11KeyPlaces, TheNumberRowPicksByPlace) {
  ASSERT_NO_FATAL_FAILURE(startThree());
  std::vector<kx_test::XSession::Client*> order{c_, b_, a_};  // front to back
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    ASSERT_NO_FATAL_FAILURE(setLayout(layout));
    ASSERT_NO_FATAL_FAILURE(holdTrigger());
    x_.tapAt("AE03");
    ASSERT_TRUE(pump([&] { return switcher_->selectedAppIndex() == 2; })) << switcher_->selectedAppIndex();
    ASSERT_NO_FATAL_FAILURE(releaseTrigger());
    EXPECT_TRUE(pump([&] { return x_.activeWindow() == order[2]->windows[0]; }));
    order = {order[2], order[0], order[1]};
  }
}

// The key right of G hides the selected application; on AZERTY it types "h", on a Russian layout
// "р", on a Thai one "้".
TEST_F(X11KeyPlaces, TheHPlaceHidesTheSelectedApplication) {
  ASSERT_NO_FATAL_FAILURE(startThree());
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    ASSERT_NO_FATAL_FAILURE(setLayout(layout));
    ASSERT_NO_FATAL_FAILURE(holdTrigger());
    x_.tapAt("AC06");
    EXPECT_TRUE(pump([&] { return x_.wmState(b_->windows[0]) == 3; })) << "Beta was not hidden";
    EXPECT_NE(x_.wmState(a_->windows[0]), 3u);
    EXPECT_NE(x_.wmState(c_->windows[0]), 3u);
    x_.tapAt("ESC");
    ASSERT_NO_FATAL_FAILURE(releaseTrigger());
    // Back as it was: Beta shown, Gamma in front.
    ASSERT_TRUE(x_.activateAndWait(b_->windows[0]));
    ASSERT_TRUE(x_.activateAndWait(c_->windows[0]));
    ASSERT_TRUE(pump([&] { return x_.wmState(b_->windows[0]) == 1; }));
  }
}

// The key in Q's place quits the selected application: on AZERTY it types "a", whose own place
// (A) hides every other application instead.
TEST_F(X11KeyPlaces, TheQPlaceQuitsTheSelectedApplication) {
  ASSERT_NO_FATAL_FAILURE(startThree());
  for (const char* layout : kLayouts) {
    SCOPED_TRACE(layout);
    ASSERT_NO_FATAL_FAILURE(setLayout(layout));
    // A client of its own for each round, second from the front: the one the trigger selects.
    auto* victim = client(std::string("Victim-") + layout);
    ASSERT_NE(victim, nullptr);
    ASSERT_TRUE(x_.activateAndWait(victim->windows[0]));
    ASSERT_TRUE(x_.activateAndWait(c_->windows[0]));
    ASSERT_TRUE(pump([&] { return app(victim->pid) != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(holdTrigger());
    x_.tapAt("AD01");
    x_.sync();
    std::optional<std::string> line;
    ASSERT_TRUE(pump([&] { return (line = x_.readLine(*victim, std::chrono::milliseconds(1))).has_value(); }));
    EXPECT_EQ(*line, "close " + std::to_string(victim->windows[0]));
    EXPECT_TRUE(x_.waitExit(*victim, std::chrono::seconds(5)));
    for (auto* other : {a_, b_, c_}) EXPECT_NE(x_.wmState(other->windows[0]), 3u);
    x_.tapAt("ESC");
    ASSERT_NO_FATAL_FAILURE(releaseTrigger());
  }
}

// us → de → ru → fr → us while the switcher runs: after each change the trigger, the number row
// and a hot key on a letter (Ctrl+Alt with W's place) still work where they were.
TEST_F(X11KeyPlaces, ALayoutChangeWhileRunningKeepsTriggerAndShortcuts) {
  ASSERT_NO_FATAL_FAILURE(startThree());
  int hotKeyRuns = 0;
  const HKShortcut shortcut(vk::W, kCGEventFlagMaskControl | kCGEventFlagMaskAlternate);
  ASSERT_TRUE(HKShortcutMonitor::sharedMonitor()->registerShortcut(shortcut, [&] { ++hotKeyRuns; }));
  std::vector<kx_test::XSession::Client*> order{c_, b_, a_};
  for (const char* layout : {"de", "ru", "fr", "us"}) {
    SCOPED_TRACE(layout);
    ASSERT_NO_FATAL_FAILURE(setLayout(layout));
    ASSERT_NO_FATAL_FAILURE(holdTrigger());
    x_.tapAt("AE03");
    ASSERT_TRUE(pump([&] { return switcher_->selectedAppIndex() == 2; })) << switcher_->selectedAppIndex();
    ASSERT_NO_FATAL_FAILURE(releaseTrigger());
    EXPECT_TRUE(pump([&] { return x_.activeWindow() == order[2]->windows[0]; }));
    order = {order[2], order[0], order[1]};

    const int before = hotKeyRuns;
    x_.keyAt("LCTL", true);
    x_.keyAt("LALT", true);
    x_.tapAt("AD02");
    x_.keyAt("LALT", false);
    x_.keyAt("LCTL", false);
    EXPECT_TRUE(pump([&] { return hotKeyRuns == before + 1; })) << "the hot key did not fire";
  }
}

}  // namespace
