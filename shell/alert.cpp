/*
 * Records every alert in a list that lives for the whole run. An installed answerer then decides
 * the reply. Without one, the question and its last button are printed and that button is
 * returned. The record can be read back and cleared.
 */
#include "shell/alert.h"

#include <cstdio>

#include "shell/printable.h"

namespace {
AlertAnswerer& answerer() {
  static AlertAnswerer a;
  return a;
}
std::vector<Alert>& shown() {
  static std::vector<Alert> s;
  return s;
}
}  // namespace

AlertAnswer runModal(const Alert& alert) {
  shown().push_back(alert);
  if (answerer()) return answerer()(alert);
  // Example: three buttons answer index 2. No buttons answer 0.
  const int last = alert.buttons.empty() ? 0 : static_cast<int>(alert.buttons.size()) - 1;
  // Nobody answers on the simulated desktop: the transcript says what was asked and taken.
  std::printf("alert: %s -> %s\n", printable(alert.messageText).c_str(),
              alert.buttons.empty() ? "(no buttons)" : printable(alert.buttons[static_cast<size_t>(last)]).c_str());
  std::fflush(stdout);
  return {last, false};
}

void setAlertAnswerer(AlertAnswerer a) { answerer() = std::move(a); }
const std::vector<Alert>& shownAlerts() { return shown(); }
void clearShownAlerts() { shown().clear(); }
