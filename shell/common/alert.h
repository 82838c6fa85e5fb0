#pragma once
// Modal alerts of the shell as models: what the alert says and offers, and who answers it. On the
// simulated desktop nobody sits in front of the screen, so an answerer is installed: tests script
// one, the program answers with the alert's last button (the one that declines or quits).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/geometry.h"
#include "platform/desktop/image.h"
#include "platform/desktop/own_windows.h"

// A picture an alert shows under its text (its accessory view), in a grey bezel of this size in
// points.
struct AlertPicture {
  std::string name;  // for transcripts and answerers
  platform::Image image;
  platform::Size size;
};

struct Alert {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // first is the default button
  bool showsSuppressionButton = false;
  std::optional<AlertPicture> picture = std::nullopt;
  // Alerts the user answers one at a time, by this name (the about panel, the update check's
  // alerts): while one waits for its answer, another of the name is not shown; the waiting one is
  // brought to the front instead. Empty: each alert is shown.
  std::string oneAtATime = "";
  // Nobody asked for it at that moment (what a check in the background found, a notice of the
  // launch): it comes up without taking the keys from the window the user types in.
  bool unasked = false;
};

struct AlertAnswer {
  int buttonIndex = 0;      // index into Alert::buttons
  bool suppressed = false;  // the suppression check box was on
};

using AlertAnswerer = std::function<AlertAnswer(const Alert&)>;

// Runs the alert modally through the installed answerer; every alert shown is also kept for
// transcripts (shownAlerts()). An alert whose one-at-a-time name is waiting already is not shown:
// the waiting one comes to the front, and the answer is the last button (the one that declines).
AlertAnswer runModal(const Alert& alert);
// Runs `work` in its turn: now when no alert waits for its answer and nothing waits for its turn,
// else from the main queue once every alert before it was answered, one at a time in the order
// they came. For alerts nobody waits on (what the launch finds, an update check's outcome, which
// arrive in any order): shown from another alert's modal loop, such an alert would hold up that
// alert's answer until its own, and stack above it as its dialog.
void afterWaitingAlerts(std::function<void()> work);
// Runs the alert modally in its turn (afterWaitingAlerts) and hands its answer to `answered`. While
// it waits for its turn its one-at-a-time name counts as waiting (bringWaitingAlertToFront is true
// and does nothing); one of a name already waiting is not shown and answered as runModal does.
void runModalInTurn(Alert alert, std::function<void(AlertAnswer)> answered);
// True while an alert of this one-at-a-time name waits for its answer, or for its turn
// (runModalInTurn); one that is up is brought to the front.
bool bringWaitingAlertToFront(const std::string& oneAtATime);
void setAlertAnswerer(AlertAnswerer answerer);  // empty: the built-in answerer (last button)
// The answerer of a real session: the person at the screen, through the alert as a dialog window
// in front of this process's front window among `windows` (centred when none), the main loop
// served meanwhile. The desktop outlives the answerer.
AlertAnswerer dialogAnswerer(const platform::OwnWindows& windows);
// A clause the program reports in its logs ("the keyboard has no key for Ctrl+Tab") as a sentence
// of an alert's text: a capital first letter and a full stop at the end, unless it has them.
std::string alertSentence(std::string clause);
const std::vector<Alert>& shownAlerts();
void clearShownAlerts();
