#include "shell/app_delegate.h"

#include "Beacon/BCBeacon.h"
#include "Beacon/BCServiceStandIns.h"
#include "platform/desktop/accessibility.h"
#include "shell/app_settings.h"
#include "switcher/switcher.h"
#include "platform/settings/user_defaults.h"

void AppDelegate::applicationDidFinishLaunching() {
  // 1. The offer to move into the Applications folder: not built yet (no-op).
  note("move-to-Applications offer: not built yet");
  // 2. The settings store in use (read at every use through userDefaults()).
  // 3. The telemetry start with its services (stand-ins until the services are built).
  startTelemetry();
  // 4. Missing defaults, the colour migration and the activation-key migration.
  AppSettings::runLaunchDefaultsAndMigrations();
  note("defaults written and migrations run");
  // 5. The update checker's configuration and launch check: not built yet (no-op).
  note("update checker: not built yet");
  // 6. The accessibility gate: a trusted process gets its switcher now. Waiting for the
  //    permission (the recheck timer and its alert) is not built yet.
  if (platform::AXIsProcessTrusted()) {
    initSwitcher();
  } else {
    note("accessibility not granted: switcher waits (recheck not built yet)");
  }
  // 7. The periodic update timer: not built yet (no-op).
  // 8. The window switcher and its hot key: not built yet (no-op).
  // 9. The two global shortcuts: not built yet (no-op).
  // 10. Observation of the two shortcut settings: not built yet (no-op).
  // 11. The status-bar menu: not built yet (no-op).
  // 12. The window switcher once more: not built yet (no-op).
  note("update timer, window switcher, global shortcuts, status menu: not built yet");
  // 13. The late default.
  AppSettings::writeLateDefaults();
  // 14. The what's-new window after 2 seconds: not built yet (no-op).
  note("launch finished");
}

void AppDelegate::initSwitcher() {
  switcher_ = Switcher::sharedInstance();
  note(switcher_->isWatching() ? "switcher created, key-event tap on the main run loop"
                               : "switcher created without a tap (the tap could not be created)");
}

void AppDelegate::startTelemetry() {
  if (auto url = AppSettings::telemetryLogUrl()) BCBeacon::sharedInstance()->setLogUrl(*url);
  BCBeacon::start(AppSettings::telemetryAppSecret(),
                  {BCAnalyticsStandIn::serviceClass(), BCCrashesStandIn::serviceClass()});
  // The crash service's delegate (this object, answering yes to every report) waits for the
  // crash service itself.
  BCBeacon::setLogLevel(BCLogLevelVerbose);
  AppSettings::registerTelemetryDefaults();
  note(BCBeacon::sharedInstance()->isHoldingForEndpoint()
           ? "telemetry started (no endpoint configured: logs are kept, nothing is sent)"
           : "telemetry started");
}

void AppDelegate::applicationWillTerminate() {
  // A short run of the program would otherwise end before its first batch is due.
  BCBeacon::sharedInstance()->flushBeforeExit(std::chrono::seconds(5));
}

bool AppDelegate::applicationShouldTerminate() {
  if (switcher_) switcher_->stopWatching();
  return true;
}
