/*
 * Drives a scenario's steps through the desktop's input queue and writes a transcript of what each
 * step caused. In run-loop mode, start queues runStep, which posts one step's events and hands
 * over to settleThenReport; that re-queues itself on the main queue until the input queue has
 * stayed empty across two turns, then reports the step and runs the next one, stopping the main
 * loop after the last. playSynchronously posts, dispatches and reports the steps in a plain loop
 * instead. The held modifier mask, the action-log mark and the last seen panel state persist
 * across steps, so each report shows only what changed.
 */
#include "shell/scenario_player.h"

#include "platform/exec/executor.h"
#include "platform/exec/run_loop.h"
#include "shell/common/printable.h"
#include "switcher/switcher.h"
#include "switcher/window_switcher_manager.h"

using namespace platform;

ScenarioPlayer::ScenarioPlayer(std::shared_ptr<Desktop> desktop, Scenario scenario, std::ostream& transcript)
    : desktop_(std::move(desktop)), scenario_(std::move(scenario)), out_(transcript) {}

void ScenarioPlayer::start() {
  // Starting the mark at the log's current size keeps actions logged before the scenario out of
  // the first step's report.
  actionMark_ = desktop_->actionLog().actions().size();
  if (auto front = desktop_->workspace().frontmostApplication())
    out_ << "front: " << printable(front->localizedName()) << "\n";
  // The first step runs on a later main-queue turn, so nothing is posted until the main run loop
  // is serving that queue.
  Executor::shared().mainQueue()->async([this] { runStep(0); });
}

void ScenarioPlayer::playSynchronously() {
  synchronous_ = true;
  actionMark_ = desktop_->actionLog().actions().size();
  if (auto front = desktop_->workspace().frontmostApplication())
    out_ << "front: " << printable(front->localizedName()) << "\n";
  for (size_t i = 0; i < scenario_.steps.size(); ++i) {
    // Each step's events are dispatched before its report, so the report sees their effects.
    postStepEvents(scenario_.steps[i]);
    desktop_->input().dispatchPendingEvents();
    reportStep(i);
  }
  finished_ = true;
  if (auto front = desktop_->workspace().frontmostApplication())
    out_ << "front: " << printable(front->localizedName()) << "\n";
}

void ScenarioPlayer::runStep(size_t index) {
  // Running past the last step writes the final frontmost application, marks the run finished and
  // stops the main loop.
  if (index >= scenario_.steps.size()) {
    if (auto front = desktop_->workspace().frontmostApplication())
      out_ << "front: " << printable(front->localizedName()) << "\n";
    finished_ = true;
    Executor::shared().stopMain();
    return;
  }
  postStepEvents(scenario_.steps[index]);
  settleThenReport(index);
}

void ScenarioPlayer::settleThenReport(size_t index, bool quietOnce) {
  // The tap's run-loop source serves the queued events; wait for the queue to drain, then one
  // more turn so that work the events posted to the main queue (hot-key actions) runs first.
  Executor::shared().mainQueue()->async([this, index, quietOnce] {
    // Trace: on the first turn 2 events are pending, so it re-queues with quietOnce false; on the
    // next turn 0 are pending but quietOnce is still false, so it re-queues with quietOnce true;
    // on the turn after that it reports. A step is therefore reported only after the queue has
    // been seen empty on two turns in a row.
    if (desktop_->input().pendingEventCount() > 0 || !quietOnce) {
      settleThenReport(index, desktop_->input().pendingEventCount() == 0);
      return;
    }
    reportStep(index);
    runStep(index + 1);
  });
}

void ScenarioPlayer::postStepEvents(const ScenarioStep& step) {
  switch (step.kind) {
    case ScenarioStep::Kind::Hold:
      // Hold ORs its bits into held_ and posts one flagsChanged carrying the whole mask, so
      // holding Command and then Shift leaves both bits set. Release clears only its own bits, and
      // every later key and mouse event carries held_.
      held_ |= step.flags;
      desktop_->input().postEvent(CGEvent::flagsChanged(held_, step.key));
      break;
    case ScenarioStep::Kind::Release:
      held_ &= ~step.flags;
      desktop_->input().postEvent(CGEvent::flagsChanged(held_, step.key));
      break;
    case ScenarioStep::Kind::Key:
      // Key posts the press and the release within one step, so both are served before the report;
      // KeyDown and KeyUp split them so a key can stay down across steps.
      desktop_->input().postEvent(CGEvent::keyboard(step.key, true, held_));
      desktop_->input().postEvent(CGEvent::keyboard(step.key, false, held_));
      break;
    case ScenarioStep::Kind::KeyDown: desktop_->input().postEvent(CGEvent::keyboard(step.key, true, held_)); break;
    case ScenarioStep::Kind::KeyUp: desktop_->input().postEvent(CGEvent::keyboard(step.key, false, held_)); break;
    case ScenarioStep::Kind::Hover:
    case ScenarioStep::Kind::Click: {
      Switcher* s = Switcher::current();
      AppListWindow* panel = s ? s->appWindow() : nullptr;
      // When there is no panel, the panel is hidden, or the position is past the last cell, a note
      // is written and no event is posted.
      if (!panel || !panel->isVisible() ||
          step.position >= static_cast<int>(panel->appListView()->iconViews().size())) {
        out_ << "  (no panel cell " << step.position << " to point at)\n";
        break;
      }
      // The cell's centre in global top-left coordinates, as mouse events carry them.
      const Rect cell = panel->appListView()->iconViews()[static_cast<size_t>(step.position)]->frame();
      const Rect win = panel->frame();
      double originHeight = 0;
      // The panel and cell frames are bottom-up, so y is flipped against the height of the screen
      // whose origin is (0,0); if no screen is there, originHeight stays 0. Example: screen height
      // 900, window minY 300 and cell midY 40 give y = 900 − 340 = 560.
      for (const auto& sc : desktop_->screenLayout().screens())
        if (sc.frame.origin.x == 0 && sc.frame.origin.y == 0) originHeight = sc.frame.height();
      const Point p{win.minX() + cell.midX(), originHeight - (win.minY() + cell.midY())};
      if (step.kind == ScenarioStep::Kind::Hover) {
        desktop_->input().postEvent(CGEvent::mouse(kCGEventMouseMoved, p, held_));
      } else {
        desktop_->input().postEvent(CGEvent::mouse(kCGEventLeftMouseDown, p, held_));
        desktop_->input().postEvent(CGEvent::mouse(kCGEventLeftMouseUp, p, held_));
      }
      break;
    }
    case ScenarioStep::Kind::Mouse:
      desktop_->input().postEvent(CGEvent::mouse(kCGEventMouseMoved, step.point, held_));
      break;
    case ScenarioStep::Kind::ClickAt:
      // Whatever window of this process lies there (a preferences window, a panel) gets it.
      desktop_->input().postEvent(CGEvent::mouse(kCGEventMouseMoved, step.point, held_));
      desktop_->input().postEvent(CGEvent::mouse(kCGEventLeftMouseDown, step.point, held_));
      desktop_->input().postEvent(CGEvent::mouse(kCGEventLeftMouseUp, step.point, held_));
      break;
  }
}

// A failed render leaves the earlier picture in place, and only the first failure's text is kept,
// with a fallback wording when the image carries none.
void ScenarioPlayer::keepPicture(Image picture, Image& into) {
  if (picture.isValid()) {
    into = std::move(picture);
  } else if (drawingError_.empty()) {
    drawingError_ = picture.error().empty() ? "the picture could not be drawn" : picture.error();
  }
}

// Produces text such as "[0] Finder  [1] Mail (hidden)", with two spaces between entries. It is
// empty when there is no switcher or no list.
std::string ScenarioPlayer::panelSummary() const {
  Switcher* s = Switcher::current();
  if (!s || !s->appsList()) return "";
  std::string text;
  int n = 0;
  for (const auto& app : *s->appsList()) {
    if (!text.empty()) text += "  ";
    text += "[" + std::to_string(n++) + "] " + printable(app->localizedName()) + (app->isHidden() ? " (hidden)" : "");
  }
  return text;
}

void ScenarioPlayer::reportStep(size_t index) {
  const ScenarioStep& step = scenario_.steps[index];
  out_ << "step " << index + 1 << ": " << printable(step.text) << "\n";
  const auto& actions = desktop_->actionLog().actions();
  // Only actions logged since the mark are written, and the mark then moves to the end, so each
  // action appears under exactly one step. Shown and closed windows reduce to a panel line, and
  // the window titled "Window switcher panel" reads as "window panel".
  for (size_t i = actionMark_; i < actions.size(); ++i) {
    const auto& a = actions[i];
    switch (a.kind) {
      case DesktopAction::Kind::WindowShown:
      case DesktopAction::Kind::WindowClosed:
        out_ << (a.text == "Window switcher panel" ? "  window panel " : "  panel ")
             << (a.kind == DesktopAction::Kind::WindowShown ? "shown\n" : "closed\n");
        break;
      default: out_ << "  " << printable(describe(a, desktop_.get())) << "\n"; break;
    }
  }
  actionMark_ = actions.size();

  Switcher* s = Switcher::current();
  AppListWindow* panel = s ? s->appWindow() : nullptr;
  const bool up = panel && panel->isVisible();
  if (up) {
    const std::string summary = panelSummary();
    // The list is written when the panel has just come up or its contents changed since the
    // previous step.
    if (!panelWasUp_ || summary != lastPanelSummary_) out_ << "  panel: " << summary << "\n";
    lastPanelSummary_ = summary;
    const auto selected = s->selectedApp();
    const int position = s->selectedAppIndex();
    // The key joins position and process id: position 2 with pid 12345 gives 212345. Keeping the
    // same app at the same cell writes nothing, while a different app or a different position
    // writes a new selected line.
    const int key = selected ? position * 100000 + selected->processIdentifier() % 100000 : -1;
    if (selected && key != lastSelection_) {
      out_ << "  selected: [" << position << "] " << printable(selected->localizedName()) << "\n";
    }
    lastSelection_ = key;
    // Pictures are retaken on every step while the panel is up, so they hold its latest drawn
    // state.
    keepPicture(panel->render(), lastPanel_);
    if (recordsScreen_ && panel->screen())
      keepPicture(desktop_->pictures().renderScreenWithWindows(*panel->screen()), lastScreen_);
  } else {
    // Clearing these while the panel is down makes its next appearance report the list and
    // selection again, even if they are unchanged.
    lastSelection_ = -1;
    lastPanelSummary_.clear();
  }
  panelWasUp_ = up;
  reportWindowPanel();
}

void ScenarioPlayer::reportWindowPanel() {
  WindowSwitcherManager* manager = WindowSwitcherManager::current();
  // Without a manager or controller, nothing is written and the window-panel state fields keep
  // their values.
  if (!manager || !manager->hasController()) return;
  WindowSwitcherController& panel = manager->windowSwitcherController();
  const bool up = panel.window().isVisible();
  if (up) {
    const size_t rows = panel.tableView().numberOfRows();
    auto row = [&](size_t i) {
      return "[" + std::to_string(i) + "] " + printable(panel.objectValue("AppName", i)) + " \u2014 " +
             printable(panel.objectValue("WindowName", i));
    };
    // The full row list is written only on the step where the window panel appears; after that,
    // only changes of selection are written.
    if (!windowPanelWasUp_) {
      out_ << "  window panel:";
      for (size_t i = 0; i < rows; ++i) out_ << "  " << row(i);
      out_ << "\n";
    }
    const int64_t selected = panel.tableView().selectedRow();
    // A negative selectedRow means no row is selected, and it writes nothing.
    if (selected >= 0 && selected != lastWindowRow_)
      out_ << "  window selected: " << row(static_cast<size_t>(selected)) << "\n";
    lastWindowRow_ = selected;
    keepPicture(panel.window().render(), lastWindowPanel_);
  } else {
    lastWindowRow_ = -1;
  }
  windowPanelWasUp_ = up;
}
