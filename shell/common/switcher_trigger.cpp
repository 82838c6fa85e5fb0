#include "shell/common/switcher_trigger.h"

#include <utility>

#include "platform/app/localization.h"
#include "platform/desktop/key_text.h"
#include "platform/exec/executor.h"
#include "platform/log/system_log.h"
#include "platform/notify/notification_center.h"
#include "platform/settings/user_defaults.h"
#include "shell/common/alert.h"
#include "shell/common/transcript.h"
#include "switcher/settings_keys.h"
#include "switcher/shortcuts/hk_localized.h"
#include "switcher/shortcuts/hk_shortcut.h"
#include "switcher/switcher.h"

namespace {
SwitcherTrigger*& currentTrigger() {
  static SwitcherTrigger* trigger = nullptr;
  return trigger;
}
}  // namespace

SwitcherTrigger::SwitcherTrigger(Grab grab, std::function<void()> release, std::function<void()> openPreferences)
    : grab_(std::move(grab)), release_(std::move(release)), openPreferences_(std::move(openPreferences)) {
  currentTrigger() = this;
}

SwitcherTrigger::~SwitcherTrigger() {
  *alive_ = false;
  if (defaults_) defaults_->removeObserver(observation_);
  if (started_ && release_) release_();
  if (currentTrigger() == this) {
    currentTrigger() = nullptr;
    Switcher::setHeldActivationModifier(std::nullopt);
  }
}

SwitcherTrigger* SwitcherTrigger::current() { return currentTrigger(); }

std::string SwitcherTrigger::describe(platform::CGEventFlags modifiers) {
  return platform::shownKeyText(HKShortcut(platform::vk::Tab, modifiers).description());
}

bool SwitcherTrigger::start() {
  defaults_ = &userDefaults();
  // A change made in this process (the Shortcuts pane) is heard at once; one made by another
  // process from the main queue.
  observation_ = defaults_->addObserver(keys::CommandKeyIndex, [this](const std::string&, const platform::Value&) {
    if (Switcher::chosenActivationModifierMask() != modifiers_ || !refusal_.empty()) apply(false);
  });
  apply(true);
  return refusal_.empty();
}

void SwitcherTrigger::retry() {
  if (started_ && !refusal_.empty()) apply(false);
}

void SwitcherTrigger::apply(bool atLaunch) {
  started_ = true;
  modifiers_ = Switcher::chosenActivationModifierMask();
  const auto grabbed = grab_(modifiers_);
  refusal_ = grabbed ? std::string() : grabbed.errorMessage();
  if (refusal_.empty()) {
    held_ = modifiers_;
    printTranscriptLine("trigger: " + describe(modifiers_) + " switches applications");
  } else {
    platform::systemLog(platform::SystemLogPriority::Warning, "shell", refusal_);
    untold_ = Untold{modifiers_, refusal_};
    if (held_)
      printTranscriptLine("trigger: " + describe(*held_) + " still switches applications (" + describe(modifiers_) +
                          " is taken)");
    announce(atLaunch);
  }
  // The switch follows the modifier of the trigger that brings it.
  Switcher::setHeldActivationModifier(held_ && *held_ != modifiers_ ? held_ : std::nullopt);
  platform::NotificationCenter::defaultCenter().post(kDidChangeNotification, this);
}

void SwitcherTrigger::announce(bool atLaunch) {
  // From the main queue: the launch, or the pop-up's own click, ends first, and the alert runs
  // in the loop they return to, saying how things stand then (once for refusals on the way). An
  // alert that waits for its answer then (the update alert, say) is answered first: the switcher
  // runs on meanwhile, and nothing waits on this one.
  if (announcing_) return;
  announcing_ = true;
  std::weak_ptr<bool> alive = alive_;
  platform::Executor::shared().mainQueue()->async([this, alive, atLaunch] {
    if (const auto a = alive.lock(); !a || !*a) return;
    afterWaitingAlerts([this, alive, atLaunch] {
      if (const auto a = alive.lock(); a && *a) tell(atLaunch);
    });
  });
}

void SwitcherTrigger::tell(bool atLaunch) {
  announcing_ = false;
  // The last refusal is said though the setting went back to the trigger held meanwhile (the
  // Shortcuts pane keeps no refused choice); not once that combination is held after all.
  const auto untold = std::exchange(untold_, std::nullopt);
  if (!untold || (refusal_.empty() && held_ == untold->modifiers)) return;
  std::string explanation = alertSentence(untold->refusal);
  if (held_) explanation += "\n\n" + HKFormat(platform::localized("%@ still switches applications."), describe(*held_));
  Alert alert{HKFormat(HKShortcutLocalizedString("The key combination %@ cannot be used"), describe(untold->modifiers)),
              explanation,
              {platform::localized("OK")}};
  if (atLaunch && openPreferences_)
    alert.buttons = {platform::localized("Choose Another Key..."), platform::localized("Not Now")};
  alert.unasked = atLaunch;
  std::weak_ptr<bool> alive = alive_;
  const AlertAnswer answer = runModal(alert);
  if (auto still = alive.lock(); still && *still && atLaunch && answer.buttonIndex == 0 && openPreferences_)
    openPreferences_();
}
