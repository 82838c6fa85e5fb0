#include "shell/common/alert.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/app/localization.h"
#include "platform/desktop/alert_dialog.h"
#include "platform/desktop/view.h"
#include "platform/desktop/window.h"
#include "platform/exec/executor.h"
#include "shell/common/transcript.h"

namespace {
AlertAnswerer& answerer() {
  static AlertAnswerer a;
  return a;
}
std::vector<Alert>& shown() {
  static std::vector<Alert> s;
  return s;
}
// The one-at-a-time alerts waiting for their answer, each with what brings it to the front (nothing
// while an answerer that shows no window answers it).
std::map<std::string, std::function<void()>>& waiting() {
  static std::map<std::string, std::function<void()>> w;
  return w;
}
// How many alerts wait for their answer (each one's modal loop runs inside the one before), and
// what waits for them all to be answered.
int& alertsWaiting() {
  static int n = 0;
  return n;
}
// What waits for its turn, in the order it came.
std::deque<std::function<void()>>& inTurn() {
  static std::deque<std::function<void()>> w;
  return w;
}
// Runs what waits, one at a time: each may show an alert, and what comes meanwhile (from that
// alert's modal loop) queues behind it instead of coming up over it. Never two runs at once: the
// next turn waits for the one running to return, its answer handled.
void runTurns() {
  static bool running = false;
  if (running) return;
  running = true;
  while (alertsWaiting() == 0 && !inTurn().empty()) {
    auto work = std::move(inTurn().front());
    inTurn().pop_front();
    work();
  }
  running = false;
}
// Notes an alert as waiting for the time of its answer (by its name, when it is one-at-a-time).
class Waiting {
 public:
  explicit Waiting(const std::string& name) : name_(name) {
    ++alertsWaiting();
    if (!name_.empty()) waiting()[name_] = nullptr;
  }
  ~Waiting() {
    if (!name_.empty()) waiting().erase(name_);
    if (--alertsWaiting() > 0 || inTurn().empty()) return;
    // From the main queue: the last alert's caller hears its answer first. A turn asked for twice
    // finds nothing left to run the second time.
    platform::Executor::shared().mainQueue()->async(runTurns);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::string name_;
};
}  // namespace

bool bringWaitingAlertToFront(const std::string& oneAtATime) {
  const auto it = waiting().find(oneAtATime);
  if (it == waiting().end()) return false;
  if (it->second) it->second();
  return true;
}

void afterWaitingAlerts(std::function<void()> work) {
  // Behind whatever waits for its turn already, so that turns keep the order of arrival.
  inTurn().push_back(std::move(work));
  runTurns();
}

void runModalInTurn(Alert alert, std::function<void(AlertAnswer)> answered) {
  // Its name counts as waiting from now on: asked for again meanwhile, it is not queued twice.
  const std::string name = alert.oneAtATime;
  if (!name.empty()) {
    if (bringWaitingAlertToFront(name)) {
      // As runModal answers one of a name that waits: with the last button, the one that declines.
      if (answered) answered({alert.buttons.empty() ? 0 : static_cast<int>(alert.buttons.size()) - 1, false});
      return;
    }
    waiting()[name] = nullptr;
  }
  afterWaitingAlerts([alert = std::move(alert), answered = std::move(answered)] {
    if (!alert.oneAtATime.empty()) waiting().erase(alert.oneAtATime);
    const AlertAnswer answer = runModal(alert);
    if (answered) answered(answer);
  });
}

AlertAnswer runModal(const Alert& alert) {
  const int last = alert.buttons.empty() ? 0 : static_cast<int>(alert.buttons.size()) - 1;
  // Asked again while it waits (a second click on the item that shows it): one is enough.
  if (!alert.oneAtATime.empty() && bringWaitingAlertToFront(alert.oneAtATime)) return {last, false};
  const Waiting noted(alert.oneAtATime);
  shown().push_back(alert);
  if (answerer()) return answerer()(alert);
  // Nobody answers on the simulated desktop: the transcript says what was asked and taken.
  printTranscriptLine("alert: " + alert.messageText + " -> " +
                      (alert.buttons.empty() ? std::string("(no buttons)") : alert.buttons[static_cast<size_t>(last)]));
  return {last, false};
}

namespace {
AlertAnswer answerWithDialog(const platform::OwnWindows& windows, const Alert& alert) {
  platform::AlertContent content{alert.messageText, alert.informativeText, alert.buttons, alert.showsSuppressionButton};
  content.suppressionTitle = platform::localized("Do not show this message again");
  content.cancelTitle = platform::localized("Cancel");
  if (alert.picture) {
    auto view = std::make_shared<platform::ImageView>(
        platform::Rect(0, 0, alert.picture->size.width, alert.picture->size.height));
    view->setImage(alert.picture->image);
    view->setImageFrameStyle(platform::NSImageFrameGrayBezel);
    content.accessoryView = std::move(view);
  }
  // The alert is about the window the user works in: the front one of ours that is not a panel
  // or a menu.
  platform::Window* parent = nullptr;
  for (platform::Window* w : windows.visibleWindows())
    if (w->kind() == platform::WindowKind::Ordinary || w->kind() == platform::WindowKind::Dialog) {
      parent = w;
      break;
    }
  platform::AlertDialog dialog(std::move(content), parent);
  dialog.window().setComesUnasked(alert.unasked);
  if (!alert.oneAtATime.empty()) waiting()[alert.oneAtATime] = [&dialog] { dialog.window().makeKeyAndOrderFront(); };
  const platform::AlertChoice choice = dialog.runModal();
  if (!alert.oneAtATime.empty()) waiting()[alert.oneAtATime] = nullptr;
  // The transcript says what was asked and answered, as on the simulated desktop.
  const std::string& title = dialog.content().buttons[size_t(choice.buttonIndex)];
  printTranscriptLine("alert: " + alert.messageText + " -> " + title);
  // An alert of no buttons shows one "OK", which answers as the first index.
  return {alert.buttons.empty() ? 0 : choice.buttonIndex, choice.suppressed};
}
}  // namespace

AlertAnswerer dialogAnswerer(const platform::OwnWindows& windows) {
  return [&windows](const Alert& alert) { return answerWithDialog(windows, alert); };
}

std::string alertSentence(std::string clause) {
  if (clause.empty()) return clause;
  if (clause.front() >= 'a' && clause.front() <= 'z') clause.front() = char(clause.front() - 'a' + 'A');
  if (const char last = clause.back(); last != '.' && last != '!' && last != '?') clause += '.';
  return clause;
}

void setAlertAnswerer(AlertAnswerer a) { answerer() = std::move(a); }
const std::vector<Alert>& shownAlerts() { return shown(); }
void clearShownAlerts() { shown().clear(); }
