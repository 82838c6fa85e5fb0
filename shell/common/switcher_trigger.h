#pragma once
// The switcher's trigger (its activation modifier with Tab) where the desktop must be asked for
// it (X11: a passive grab): taken as "CommandKeyIndex" stands at launch, and again as soon as the
// setting changes, the old combination let go at once. A combination another program holds never
// keeps the program from running: the switcher waits without a trigger while the status item and
// the preferences stay in reach, the user hears in an alert which combination is taken and by
// whom, and the Shortcuts pane shows that choice in red until a free one is chosen.
// Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "platform/data/result.h"
#include "platform/desktop/event.h"
#include "platform/settings/settings.h"

class SwitcherTrigger {
 public:
  // Takes Tab with these modifier flags, letting any earlier combination go first; the error says
  // which combination is taken and what is known of who holds it.
  using Grab = std::function<platform::Result<void>(platform::CGEventFlags modifiers)>;
  // grab and release reach the desktop; openPreferences is offered by the alert of the launch.
  SwitcherTrigger(Grab grab, std::function<void()> release, std::function<void()> openPreferences);
  // Stops following the setting and lets the trigger go.
  ~SwitcherTrigger();
  SwitcherTrigger(const SwitcherTrigger&) = delete;
  SwitcherTrigger& operator=(const SwitcherTrigger&) = delete;

  // Takes the trigger as the setting stands and follows the setting from now on. False when the
  // trigger is taken; the alert that says so comes from the main queue, after the launch.
  bool start();
  bool held() const { return refusal_.empty() && started_; }
  platform::CGEventFlags modifiers() const { return modifiers_; }
  // Why the chosen trigger is not held; empty while it is.
  const std::string& refusal() const { return refusal_; }
  // "Super + Tab" as this desktop names it.
  static std::string describe(platform::CGEventFlags modifiers);

  // The one of this process, if any: the Shortcuts pane shows what it says.
  static SwitcherTrigger* current();

 private:
  void apply(bool atLaunch);
  void announce(bool atLaunch);

  Grab grab_;
  std::function<void()> release_, openPreferences_;
  platform::Settings* defaults_ = nullptr;
  platform::Settings::ObserverToken observation_ = 0;
  platform::CGEventFlags modifiers_ = 0;
  std::string refusal_;
  bool started_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
