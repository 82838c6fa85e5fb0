#pragma once
// The application delegate: the launch sequence, the accessibility gate, the shell's two global
// shortcuts, the status-bar menu, update scheduling, the preferences window and termination.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/exec/timer.h"
#include "platform/notify/notification_center.h"
#include "platform/settings/settings.h"
#include "shell/menu_model.h"

class HKPreferencesWindowController;
class HKShortcut;
class NewsWindowController;
class Switcher;
namespace platform {
class Desktop;
class EventInput;
class ScreenLayout;
class StatusItem;
class WindowServer;
class Workspace;
}  // namespace platform

class AppDelegate {
 public:
  static constexpr const char* kUpdateFeedURLKey = "UpdateFeedURL";
  static constexpr const char* kBetaFeedURLKey = "UpdateBetaFeedURL";
  static constexpr const char* kDefaultFeedURL = "https://updates.kestrix.invalid/kestrix/feed.xml";
  static constexpr const char* kDefaultBetaFeedURL = "https://updates.kestrix.invalid/downloads/betas/Kestrix.xml";

  // On the current desktop, or on none (nothing is shown or activated then).
  AppDelegate();
  explicit AppDelegate(platform::Desktop* desktop);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationWillFinishLaunching() {}
  // Runs every start-up step in order.
  void applicationDidFinishLaunching();
  // Makes the switcher stop watching; the answer is always "terminate now".
  bool applicationShouldTerminate();
  // Removes both settings observations, ends the window switcher, releases the switcher and the
  // shell's hot keys, and sends what the telemetry holds.
  void applicationWillTerminate();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  // The user opened the running program again: the preferences window comes up.
  bool applicationShouldHandleReopen();
  // What the last reopen brought to the user ("preferences window", or an alert that waits for its
  // answer: "alert \"<its message>\""); empty before any.
  const std::string& shownOnReopen() const { return shownOnReopen_; }
  // Quits as the application does: asks, tells, then stops the main run loop. Runs once.
  void terminate();
  bool terminated() const { return terminated_; }

  Switcher* switcher() const { return switcher_; }
  // The launch steps as they ran, for transcripts and tests ("switcher created", ...).
  const std::vector<std::string>& launchLog() const { return log_; }
  // Called with each launch step as it is noted (tests look at the world at that moment).
  void setStepObserver(std::function<void(const std::string&)> observer) { stepObserver_ = std::move(observer); }
  // The move offer of the first launch step (the real one by default).
  void setMoveOffer(std::function<void()> offer) { moveOffer_ = std::move(offer); }

  // ----- Accessibility gate
  bool checkAccessibilityEnabled() const;
  void checkAccessibilityAndInitSwitcher();
  void addionalCheck();
  // Creates the one switcher; a second call while one exists does nothing.
  void initSwitcher();
  bool recheckPending() const { return recheckTimer_.isValid(); }

  // ----- Global shortcuts
  void registerHotkeys(bool);
  static std::shared_ptr<HKShortcut> shortCutWithKey(const std::string& key);
  void createShotcutsDefaultsForKey(const std::string& key, const HKShortcut& shortcut, bool reset);
  static void showHiddenAction();
  static void showAllAction();

  // ----- Status-bar menu
  void setupMenuItem();
  bool validateMenuItem(ShellMenuItem& item);
  // Runs the item's action as a click on it does.
  void performAction(ShellMenuItem& item);
  const std::shared_ptr<ShellMenu>& statusMenu() const { return statusMenu_; }
  bool hasStatusItem() const { return statusItem_; }
  // The item as the desktop shows it in its tray; none on a desktop that shows no tray items.
  platform::StatusItem* shownStatusItem() const { return shownStatusItem_.get(); }

  // ----- Updates
  std::string feedURLString() const;
  void sheduleTimer();
  void onTimer();
  void checkUpates();
  const platform::Timer& updateTimer() const { return updateTimer_; }
  // The interval of the timer armed last; 0 when none was armed.
  double updateTimerInterval() const { return updateTimerInterval_; }

  // ----- Preferences
  HKPreferencesWindowController& preferencesWindowController();
  bool hasPreferencesWindowController() const { return prefs_ != nullptr; }
  void showPreferecensPane();
  void windowWillClose();

  NewsWindowController* newsWC() const { return newsWC_.get(); }
  bool whatsNewPending() const { return newsTimer_.isValid(); }

 private:
  void startTelemetry();
  void configureUpdater();
  void showAuthorizationAlert();
  void note(std::string step);
  void setKeyEquivalentForMenuItem(ShellMenuItem& item, const std::string& key);
  void showStatusItem();
  // Brings this program to the front, as its own windows and alerts want.
  void activateIgnoringOtherApps();

  // What of the desktop the shell touches (none without a desktop): the applications (its own
  // activation), the window list and the keys the switcher and the preview it makes read, and the
  // screens its windows go on.
  platform::Workspace* workspace_;
  const platform::WindowServer* windowServer_;
  const platform::ScreenLayout* screens_;
  platform::EventInput* input_;
  Switcher* switcher_ = nullptr;
  std::vector<std::string> log_;
  std::function<void(const std::string&)> stepObserver_;
  std::function<void()> moveOffer_;
  platform::Settings* defaults_ = nullptr;
  std::vector<platform::Settings::ObserverToken> observations_;
  // The two registered by the shell, each with its settings key (its owner in the monitor).
  std::vector<std::pair<std::string, std::shared_ptr<HKShortcut>>> shellShortcuts_;
  platform::Timer recheckTimer_;
  platform::Timer updateTimer_;
  double updateTimerInterval_ = 0;
  platform::Timer newsTimer_;
  std::shared_ptr<ShellMenu> statusMenu_;
  bool statusItem_ = false;
  std::unique_ptr<platform::StatusItem> shownStatusItem_;
  ShellMenuItemRef enableWindowSwitchItem_, showHidenViewItem_, showAllViewItem_;
  std::unique_ptr<HKPreferencesWindowController> prefs_;
  std::vector<platform::ObserverRegistration> prefsObservations_;
  std::unique_ptr<NewsWindowController> newsWC_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool launched_ = false;
  bool terminated_ = false;
  std::string shownOnReopen_;
};
