#pragma once
// The switcher's trigger (its activation modifier with Tab) where the desktop must be asked for
// it (X11: a passive grab): taken as "CommandKeyIndex" stands at launch, and again as soon as the
// setting changes, the old combination let go once the new one is held. A combination another
// program holds never keeps the program from running: a refused change leaves the earlier trigger
// switching applications, at launch the switcher waits without one while the status item and the
// preferences stay in reach; the user hears in an alert which combination is taken, and the
// Shortcuts pane shows that choice in red until a free one is chosen (a refused change made there
// is not kept: the setting goes back to the trigger held). Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/data/result.h"
#include "platform/desktop/event.h"
#include "platform/settings/settings.h"

class SwitcherTrigger {
 public:
  // Takes Tab with these modifier flags in place of the combination held before, which stays held
  // when this one is refused; the error says which combination is taken.
  using Grab = std::function<platform::Result<void>(platform::CGEventFlags modifiers)>;
  // grab and release reach the desktop; openPreferences is offered by the alert of the launch.
  SwitcherTrigger(Grab grab, std::function<void()> release, std::function<void()> openPreferences);
  // Stops following the setting and lets the trigger go.
  ~SwitcherTrigger();
  SwitcherTrigger(const SwitcherTrigger&) = delete;
  SwitcherTrigger& operator=(const SwitcherTrigger&) = delete;

  // Posted, with the trigger as sender, whenever what is held or refused may have changed.
  static constexpr const char* kDidChangeNotification = "SwitcherTriggerDidChange";

  // Takes the trigger as the setting stands and follows the setting from now on. False when the
  // trigger is taken; the alert that says so comes from the main queue, after the launch.
  bool start();
  // The person chose the setting's trigger again (the same pop-up item): a refused one is tried
  // again, since its holder may have let it go, and told again if still refused.
  void retry();
  // The chosen trigger is held.
  bool held() const { return refusal_.empty() && started_; }
  // The chosen modifiers.
  platform::CGEventFlags modifiers() const { return modifiers_; }
  // The modifiers of the trigger held now: the chosen ones, or while those are refused the ones
  // held before; none while no trigger is held.
  std::optional<platform::CGEventFlags> heldModifiers() const { return held_; }
  // Why the chosen trigger is not held; empty while it is.
  const std::string& refusal() const { return refusal_; }
  // "Super + Tab" as this desktop names it.
  static std::string describe(platform::CGEventFlags modifiers);

  // The one of this process, if any: the Shortcuts pane shows what it says.
  static SwitcherTrigger* current();

 private:
  void apply(bool atLaunch);
  void announce(bool atLaunch);
  void tell(bool atLaunch);  // the alert of the last refusal

  Grab grab_;
  std::function<void()> release_, openPreferences_;
  platform::Settings* defaults_ = nullptr;
  platform::Settings::ObserverToken observation_ = 0;
  platform::CGEventFlags modifiers_ = 0;
  std::optional<platform::CGEventFlags> held_;
  std::string refusal_;
  bool started_ = false;
  bool announcing_ = false;  // an alert is on its way: the same refusal is not queued twice
  // The refusal the alert on its way is to say.
  struct Untold {
    platform::CGEventFlags modifiers;
    std::string refusal;
  };
  std::optional<Untold> untold_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
