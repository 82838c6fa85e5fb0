#include "shell/alert.h"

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
  return {alert.buttons.empty() ? 0 : static_cast<int>(alert.buttons.size()) - 1, false};
}

void setAlertAnswerer(AlertAnswerer a) { answerer() = std::move(a); }
const std::vector<Alert>& shownAlerts() { return shown(); }
void clearShownAlerts() { shown().clear(); }
