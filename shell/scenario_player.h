#pragma once
// Plays a scenario against the installed desktop on the main run loop: each step's events go to
// the desktop's hardware queue, the switcher's tap serves them from the run loop, and once they are
// through the player writes what happened to the transcript and takes the next step. After the
// last step it stops the main run loop.

#include <memory>
#include <ostream>
#include <string>

#include "platform/desktop/desktop.h"
#include "platform/desktop/image.h"
#include "shell/scenario.h"

class ScenarioPlayer {
 public:
  ScenarioPlayer(std::shared_ptr<platform::Desktop> desktop, Scenario scenario, std::ostream& transcript);

  // Queues the first step on the main run loop.
  void start();
  bool finished() const { return finished_; }
  // The panel as it looked last while it was up (invalid when it never showed).
  const platform::Image& lastPanel() const { return lastPanel_; }
  // With screen pictures on, the whole screen under the panel at that moment too.
  void setRecordsScreen(bool on) { recordsScreen_ = on; }
  const platform::Image& lastScreen() const { return lastScreen_; }
  // The window-switcher panel as it looked last while it was up (invalid when it never showed).
  const platform::Image& lastWindowPanel() const { return lastWindowPanel_; }
  // Plays every step at once without a run loop (tests): events are dispatched directly.
  void playSynchronously();

 private:
  void runStep(size_t index);
  void postStepEvents(const ScenarioStep& step);
  void reportStep(size_t index);
  void settleThenReport(size_t index, bool quietOnce = false);
  void reportWindowPanel();
  std::string panelSummary() const;

  std::shared_ptr<platform::Desktop> desktop_;
  Scenario scenario_;
  std::ostream& out_;
  platform::CGEventFlags held_ = 0;
  size_t actionMark_ = 0;
  bool panelWasUp_ = false;
  std::string lastPanelSummary_;
  int lastSelection_ = -1;
  bool finished_ = false;
  bool synchronous_ = false;
  platform::Image lastPanel_;
  bool recordsScreen_ = false;
  platform::Image lastScreen_;
  platform::Image lastWindowPanel_;
  bool windowPanelWasUp_ = false;
  int64_t lastWindowRow_ = -1;
};
