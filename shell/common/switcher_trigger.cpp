#include "shell/common/switcher_trigger.h"

#include "platform/app/localization.h"
#include "platform/desktop/key_text.h"
#include "platform/exec/executor.h"
#include "platform/settings/user_defaults.h"
#include "shell/common/alert.h"
#include "platform/log/system_log.h"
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
  if (currentTrigger() == this) currentTrigger() = nullptr;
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
    if (Switcher::activationModifierMask() != modifiers_ || !refusal_.empty()) apply(false);
  });
  apply(true);
  return refusal_.empty();
}

void SwitcherTrigger::apply(bool atLaunch) {
  started_ = true;
  modifiers_ = Switcher::activationModifierMask();
  const auto grabbed = grab_(modifiers_);
  refusal_ = grabbed ? std::string() : grabbed.errorMessage();
  if (refusal_.empty()) {
    printTranscriptLine("trigger: " + describe(modifiers_) + " switches applications");
  } else {
    platform::systemLog(platform::SystemLogPriority::Warning, "shell", refusal_);
    announce(atLaunch);
  }
}

void SwitcherTrigger::announce(bool atLaunch) {
  // From the main queue: the launch, or the pop-up's own click, ends first, and the alert runs
  // in the loop they return to.
  Alert alert{HKFormat(HKShortcutLocalizedString("The key combination %@ cannot be used"), describe(modifiers_)),
              refusal_,
              {platform::localized("OK")}};
  if (atLaunch && openPreferences_)
    alert.buttons = {platform::localized("Choose Another Key..."), platform::localized("Not Now")};
  std::weak_ptr<bool> alive = alive_;
  platform::Executor::shared().mainQueue()->async([this, alive, alert, atLaunch] {
    const auto a = alive.lock();
    if (!a || !*a) return;
    const AlertAnswer answer = runModal(alert);
    if (auto still = alive.lock(); still && *still && atLaunch && answer.buttonIndex == 0 && openPreferences_)
      openPreferences_();
  });
}
