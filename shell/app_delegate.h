#pragma once
// The application delegate: the launch sequence and the answer to termination.

#include <functional>
#include <string>
#include <vector>

class Switcher;

class AppDelegate {
 public:
  AppDelegate() = default;

  void applicationWillFinishLaunching() {}
  // Runs every start-up step in order.
  void applicationDidFinishLaunching();
  // Makes the switcher stop watching; the answer is always "terminate now".
  bool applicationShouldTerminate();
  // Sends what the telemetry holds and waits briefly for the replies.
  void applicationWillTerminate();

  Switcher* switcher() const { return switcher_; }
  // The launch steps as they ran, for transcripts and tests ("switcher created", ...).
  const std::vector<std::string>& launchLog() const { return log_; }

  // Creates the shared switcher; its tap goes onto the main run loop and the call returns.
  void initSwitcher();

 private:
  // The telemetry start: secret and log URL from the settings, then the services.
  void startTelemetry();
  void note(std::string step) { log_.push_back(std::move(step)); }
  Switcher* switcher_ = nullptr;
  std::vector<std::string> log_;
};
