#include "shell/app_delegate.h"

#include "Beacon/BCBeacon.h"
#include "BeaconAnalytics/BCAnalytics.h"
#include "BeaconCrashes/BCCrashes.h"
#include "platform/app/app_identity.h"
#include "platform/app/localization.h"
#include "platform/desktop/accessibility.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/status_item.h"
#include "platform/desktop/web_page.h"
#include "platform/exec/executor.h"
#include "shell/common/alert.h"
#include "shell/app_settings.h"
#include "shell/cross_promo.h"
#include "shell/move_to_applications.h"
#include "shell/news_window.h"
#include "shell/shell_pictures.h"
#include "shell/preferences/panes.h"
#include "shell/preferences/preferences_window_controller.h"
#include "shell/common/shell_pages.h"
#include "shell/status_menu_entries.h"
#include "shell/update_checker.h"
#include "switcher/settings_keys.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/shortcuts/hk_shortcut_validator.h"
#include "switcher/shortcuts/hk_shortcut_view.h"
#include "switcher/switcher.h"
#include "platform/settings/user_defaults.h"
#include "switcher/window_switcher_manager.h"

using platform::localized;

namespace {
// The about panel's one-at-a-time name.
constexpr const char* kAboutPanel = "about";

// The gate's explanation is looked up under a key of its own, so translations can word it
// freely; without a translation for the current language it is shown in English, never as the key.
constexpr const char* kAuthorizationInformativeKey = "AUTHORIZATION_INFORMATIVE_TEXT_10_9";
constexpr const char* kAuthorizationInformativeText =
    "Kestrix needs the accessibility permission to see the windows of other applications and to "
    "switch between them. Grant it in your desktop's accessibility or privacy settings, then choose "
    "Recheck.";

std::string authorizationInformativeText() {
  std::string text = localized(kAuthorizationInformativeKey);
  return text == kAuthorizationInformativeKey ? std::string(kAuthorizationInformativeText) : text;
}

// A timer on the main queue that runs the action while the delegate lives.
platform::Timer mainTimer(const std::shared_ptr<bool>& alive, double seconds, std::function<void()> action) {
  std::weak_ptr<bool> weak = alive;
  auto& executor = platform::Executor::shared();
  return executor.after(executor.mainQueue(),
                        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)),
                        [weak, action = std::move(action)] {
                          if (auto a = weak.lock(); a && *a) action();
                        });
}
}  // namespace

// The program's composition root takes the desktop the program runs on.
AppDelegate::AppDelegate() : AppDelegate(platform::Desktop::current().get()) {}

AppDelegate::AppDelegate(platform::Desktop* desktop)
    : workspace_(desktop ? &desktop->workspace() : nullptr),
      windowServer_(desktop ? &desktop->windowServer() : nullptr),
      screens_(desktop ? &desktop->screenLayout() : nullptr),
      input_(desktop ? &desktop->input() : nullptr),
      moveOffer_([] { OfferMoveToApplicationsFolder(); }) {}

void AppDelegate::activateIgnoringOtherApps() {
  if (!workspace_) return;
  if (auto own = workspace_->runningApplicationWithProcessIdentifier(workspace_->ownProcessIdentifier()))
    own->activateWithOptions(platform::NSApplicationActivateIgnoringOtherApps);
}

AppDelegate::~AppDelegate() {
  *alive_ = false;
  recheckTimer_.cancel();
  updateTimer_.cancel();
  newsTimer_.cancel();
  if (defaults_)
    for (auto token : observations_) defaults_->removeObserver(token);
}

void AppDelegate::note(std::string step) {
  log_.push_back(std::move(step));
  if (stepObserver_) stepObserver_(log_.back());
}

void AppDelegate::applicationDidFinishLaunching() {
  if (launched_) return;
  launched_ = true;
  // 1. The offer to move into the user's applications folder; it may relaunch and exit.
  if (moveOffer_) moveOffer_();
  note("move offer done");
  // 2. The settings store in use for the whole run.
  defaults_ = &userDefaults();
  // 3. The telemetry, before any setting is written.
  startTelemetry();
  // 4. Missing defaults, the colour migration and the activation-key migration.
  AppSettings::runLaunchDefaultsAndMigrations();
  note("defaults written and migrations run");
  // 5. The update checker and the launch check.
  configureUpdater();
  // 6. The accessibility gate.
  if (checkAccessibilityEnabled()) initSwitcher();
  if (!checkAccessibilityEnabled()) checkAccessibilityAndInitSwitcher();
  // 7. The periodic update timer.
  sheduleTimer();
  // 8. The window switcher and its hot key. The recorders refuse a combination that another of
  // these shortcuts already uses, naming it as the preferences do.
  HKShortcutValidator::sharedValidator().setProgramShortcuts(
      {{keys::WindowSwitchShortcutKey, localized("Switch windows")},
       {keys::ShowHiddenAppsKey, localized("Show hidden apps")},
       {keys::ShowAllAppsKey, localized("Show all apps")}});
  // The recorders' refusals are the shell's alerts: real dialogs on a real desktop.
  HKShortcutView::setAlertRunner([](const HKShortcutView::Alert& a) {
    runModal(Alert{a.messageText, a.informativeText, {a.button}});
  });
  WindowSwitcherManager::sharedInstance().initWindowSwitcher();
  note("window switcher set up");
  // 9. The shell's two global shortcuts.
  registerHotkeys(true);
  // 10. Both shortcut settings observed; the second observation registers once at once.
  observations_.push_back(defaults_->addObserver(
      keys::ShowHiddenAppsKey, [this](const std::string&, const platform::Value&) { registerHotkeys(true); }));
  observations_.push_back(defaults_->addObserver(
      keys::ShowAllAppsKey, [this](const std::string&, const platform::Value&) { registerHotkeys(true); }, true));
  // 11. The status-bar menu.
  setupMenuItem();
  // 12. The window switcher once more (it keeps its one registration).
  WindowSwitcherManager::sharedInstance().initWindowSwitcher();
  // 13. The late default.
  AppSettings::writeLateDefaults();
  // 14. The what's-new window, 2 seconds later.
  newsWC_ = std::make_unique<NewsWindowController>(screens_);
  newsTimer_ = mainTimer(alive_, 2.0, [this] { newsWC_->showWhatsNew(); });
  note("what's-new due in 2 s");
  note("launch finished");
}

void AppDelegate::startTelemetry() {
  if (auto url = AppSettings::telemetryLogUrl()) BCBeacon::sharedInstance()->setLogUrl(*url);
  BCBeacon::start(AppSettings::telemetryAppSecret(), {BCAnalytics::serviceClass(), BCCrashes::serviceClass()});
  // The crash service's delegate: every report of an earlier run is processed.
  static const auto crashesDelegate = std::make_shared<BCCrashesDelegate>();
  BCCrashes::setDelegate(crashesDelegate);
  // Verbose lines reach the system log; the terminal shows them only when KESTRIX_LOG_LEVEL asks.
  BCBeacon::setLogLevel(BCLogLevelVerbose);
  AppSettings::registerTelemetryDefaults();
  note(BCBeacon::sharedInstance()->isHoldingForEndpoint()
           ? "telemetry started (no endpoint configured: logs are kept, nothing is sent)"
           : "telemetry started");
}

// ----- Termination

bool AppDelegate::applicationShouldTerminate() {
  if (switcher_) switcher_->stopWatching();
  return true;
}

void AppDelegate::applicationWillTerminate() {
  if (defaults_)
    for (auto token : observations_) defaults_->removeObserver(token);
  observations_.clear();
  recheckTimer_.cancel();
  updateTimer_.cancel();
  newsTimer_.cancel();
  if (auto* manager = WindowSwitcherManager::current()) manager->onTerminate();
  if (auto* monitor = HKShortcutMonitor::sharedMonitor())
    for (const auto& [owner, s] : shellShortcuts_) monitor->unregisterShortcut(s.get(), owner);
  shellShortcuts_.clear();
  if (switcher_) {
    switcher_ = nullptr;
    Switcher::resetSharedInstance();
  }
  // A short run of the program would otherwise end before its first batch is due.
  BCBeacon::sharedInstance()->flushBeforeExit(std::chrono::seconds(5));
}

void AppDelegate::terminate() {
  if (terminated_) return;
  if (!applicationShouldTerminate()) return;
  terminated_ = true;
  applicationWillTerminate();
  platform::Executor::shared().stopMain();
}

bool AppDelegate::applicationShouldHandleReopen() {
  // Opened again while the launch waits for the answer to the move offer (the preferences are not
  // set up yet): the user is shown that alert, wherever it was.
  if (bringWaitingAlertToFront(kMoveOfferAlert)) {
    shownOnReopen_ = "alert";
    const auto& shown = shownAlerts();
    for (auto it = shown.rbegin(); it != shown.rend(); ++it)
      if (it->oneAtATime == kMoveOfferAlert) {
        shownOnReopen_ += " \"" + it->messageText + "\"";
        break;
      }
    return false;
  }
  showPreferecensPane();
  shownOnReopen_ = "preferences window";
  return false;
}

// ----- Accessibility gate

bool AppDelegate::checkAccessibilityEnabled() const { return platform::AXIsProcessTrusted(); }

void AppDelegate::checkAccessibilityAndInitSwitcher() {
  activateIgnoringOtherApps();
  if (checkAccessibilityEnabled()) {
    initSwitcher();
    return;
  }
  if (recheckTimer_.isValid()) return;  // one recheck at a time
  recheckTimer_ = mainTimer(alive_, 5.0, [this] { addionalCheck(); });
  note("accessibility not granted: recheck in 5 s");
}

void AppDelegate::addionalCheck() {
  recheckTimer_ = {};
  if (checkAccessibilityEnabled() || checkAccessibilityEnabled() || checkAccessibilityEnabled()) {
    initSwitcher();
    return;
  }
  showAuthorizationAlert();
}

void AppDelegate::showAuthorizationAlert() {
  if (switcher_ || terminated_) return;
  Alert alert{localized("Authorization Required"),
              authorizationInformativeText(),
              {localized("Recheck"), localized("Open System Preferences"), localized("Quit")}};
  const int answer = runModal(alert).buttonIndex;
  if (answer == 0 && checkAccessibilityEnabled()) {
    initSwitcher();
    return;
  }
  if (answer == 1) {
    // The desktop's own accessibility settings have no common address here; the alert comes
    // back so that "Recheck" can follow.
  }
  if (answer == 2) {
    terminate();
    if (terminated_) return;
  }
  // Shown again on the next turn of the main run loop, which keeps serving meanwhile.
  std::weak_ptr<bool> weak = alive_;
  platform::Executor::shared().mainQueue()->async([this, weak] {
    if (auto a = weak.lock(); a && *a) showAuthorizationAlert();
  });
}

void AppDelegate::initSwitcher() {
  if (switcher_) return;  // one switcher, one tap
  recheckTimer_.cancel();
  switcher_ = Switcher::sharedInstance({input_, workspace_, windowServer_});
  note(switcher_->isWatching() ? "switcher created, key-event tap on the main run loop"
                               : "switcher created without a tap (the tap could not be created)");
}

// ----- Global shortcuts

std::shared_ptr<HKShortcut> AppDelegate::shortCutWithKey(const std::string& key) { return shortcutForKey(key); }

void AppDelegate::createShotcutsDefaultsForKey(const std::string& key, const HKShortcut& shortcut, bool reset) {
  if (!reset && userDefaults().containsKey(key)) return;
  setShortcutForKey(shortcut.copy(), key);
  userDefaults().synchronize();
}

void AppDelegate::showHiddenAction() {
  userDefaults().setBool(!userDefaults().boolForKey(keys::ShowHiddenApps), keys::ShowHiddenApps);
  userDefaults().synchronize();
}

void AppDelegate::showAllAction() {
  userDefaults().setInteger(userDefaults().integerForKey(keys::ShowAppsIndex) < 1 ? 1 : 0, keys::ShowAppsIndex);
  userDefaults().synchronize();
}

void AppDelegate::registerHotkeys(bool) {
  auto* monitor = HKShortcutMonitor::sharedMonitor();
  if (!monitor) return;
  // Only the shell's own two change; the window switcher's hot key stays registered.
  // Each is registered under its settings key: a combination another shortcut of the program
  // holds (the window switcher's, or the other of the two) stays with it. A new shortcut is
  // registered before the earlier one goes, so a refused one leaves the earlier one working.
  const std::pair<const char*, void (*)()> own[] = {{keys::ShowHiddenAppsKey, &AppDelegate::showHiddenAction},
                                                    {keys::ShowAllAppsKey, &AppDelegate::showAllAction}};
  std::vector<std::pair<std::string, std::shared_ptr<HKShortcut>>> registered;
  for (const auto& [key, action] : own) {
    std::shared_ptr<HKShortcut> earlier;
    for (const auto& [owner, s] : shellShortcuts_)
      if (owner == key) earlier = s;
    const auto wanted = shortCutWithKey(key);
    if (!wanted) {
      if (earlier) monitor->unregisterShortcut(earlier.get(), key);
      monitor->forgetRefusal(key);
    } else if (monitor->registerShortcut(*wanted, action, key)) {
      if (earlier && !(*earlier == *wanted)) monitor->unregisterShortcut(earlier.get(), key);
      registered.emplace_back(key, wanted);
    } else {
      if (earlier) registered.emplace_back(key, earlier);
      note(std::string("the shortcut of ") + key + " is not registered: " +
           (monitor->ownerOfShortcut(*wanted) ? "another of the program's shortcuts holds it"
                                              : "the system refused it"));
    }
  }
  shellShortcuts_ = std::move(registered);
}

// ----- Status-bar menu

void AppDelegate::setupMenuItem() {
  if (userDefaults().boolForKey(keys::HideMenuBarIcon)) {
    statusItem_ = false;
    shownStatusItem_.reset();
    statusMenu_.reset();
    return;
  }
  if (statusItem_) return;
  auto menu = std::make_shared<ShellMenu>();
  auto add = [&](const std::string& title, const std::string& action) {
    return menu->addItem(std::make_shared<ShellMenuItem>(localized(title), action));
  };
  auto separator = [&] { menu->addItem(ShellMenuItem::separatorItem()); };
  add("About Kestrix", "showAboutPane");
  separator();
  enableWindowSwitchItem_ = add("Enable Windows Switch", "enableWindowSwitch:");
  validateMenuItem(*enableWindowSwitchItem_);
  showHidenViewItem_ = add("Set 'Show Hidden Apps'", "setShowHiden:");
  validateMenuItem(*showHidenViewItem_);
  showAllViewItem_ = add("Set 'Show All Apps'", "setShowAll:");
  validateMenuItem(*showAllViewItem_);
  separator();
  add("Preferences...", "showPreferecensPane")->setImageName("settings-icon");
  separator();
  add("Contact Support", "showFeedbackDialog:")->setImageName("support");
  add("Check for Updates...", "checkUpates:");
  separator();
  CrossPromo::addOtherAppsSubMenuTo(*menu, true);
  CrossPromo::addNewsletterItemToMenu(*menu);
  separator();
  add("Get Kestrix 2 Beta", "getBeta");
  separator();
  add("Quit", "terminate:");
  statusMenu_ = menu;
  statusItem_ = true;
  showStatusItem();
}

void AppDelegate::showStatusItem() {
  platform::StatusItemModel model;
  model.id = "kestrix";
  model.title = platform::AppIdentity::main().name;
  model.icon = applicationIcon(22);
  // Each opening of the menu validates its items first.
  model.menu = [this] {
    if (!statusMenu_) return std::vector<platform::StatusMenuEntry>{};
    for (const auto& item : statusMenu_->items())
      if (!item->isSeparator()) validateMenuItem(*item);
    return statusMenuEntries(*statusMenu_);
  };
  model.chosen = [this, alive = std::weak_ptr<bool>(alive_)](int id) {
    if (alive.expired() || !statusMenu_) return;
    if (auto item = statusMenuItemWithId(*statusMenu_, id)) {
      const auto keep = statusMenu_;
      performAction(*item);
      if (!alive.expired() && shownStatusItem_) shownStatusItem_->menuChanged();
    }
  };
  shownStatusItem_ = platform::makeStatusItem(std::move(model));
}

void AppDelegate::setKeyEquivalentForMenuItem(ShellMenuItem& item, const std::string& key) {
  if (auto shortcut = shortCutWithKey(key)) {
    item.setKeyEquivalent(shortcut->keyCodeStringForKeyEquivalent());
    item.setKeyEquivalentModifierMask(shortcut->modifierFlags());
  } else {
    // A removed shortcut takes its key equivalent with it.
    item.setKeyEquivalent("");
    item.setKeyEquivalentModifierMask(0);
  }
}

bool AppDelegate::validateMenuItem(ShellMenuItem& item) {
  if (&item == enableWindowSwitchItem_.get()) {
    item.setState(WindowSwitcherManager::sharedInstance().windowSwitchEnabled() ? ShellMenuItem::On
                                                                                : ShellMenuItem::Off);
  } else if (&item == showHidenViewItem_.get()) {
    item.setState(userDefaults().boolForKey(keys::ShowHiddenApps) ? ShellMenuItem::On : ShellMenuItem::Off);
    setKeyEquivalentForMenuItem(item, keys::ShowHiddenAppsKey);
  } else if (&item == showAllViewItem_.get()) {
    item.setState(userDefaults().integerForKey(keys::ShowAppsIndex) > 0 ? ShellMenuItem::On : ShellMenuItem::Off);
    setKeyEquivalentForMenuItem(item, keys::ShowAllAppsKey);
  }
  return true;
}

void AppDelegate::performAction(ShellMenuItem& item) {
  if (item.blockAction()) {
    item.blockAction()(item);
    return;
  }
  const std::string& a = item.action();
  if (a == "showAboutPane") {
    // The about panel is one: asked for again while it is up, it comes to the front.
    const auto& id = platform::AppIdentity::main();
    Alert about{id.name, localized("Version ") + id.version + " (" + id.build + ")", {localized("OK")}};
    about.oneAtATime = kAboutPanel;
    runModal(about);
    activateIgnoringOtherApps();
  } else if (a == "enableWindowSwitch:") {
    auto& manager = WindowSwitcherManager::sharedInstance();
    manager.setEnabbleDisable();
    item.setState(manager.windowSwitchEnabled() ? ShellMenuItem::On : ShellMenuItem::Off);
  } else if (a == "setShowHiden:") {
    showHiddenAction();
    item.setState(userDefaults().boolForKey(keys::ShowHiddenApps) ? ShellMenuItem::On : ShellMenuItem::Off);
  } else if (a == "setShowAll:") {
    showAllAction();
    item.setState(userDefaults().integerForKey(keys::ShowAppsIndex) == 1 ? ShellMenuItem::On : ShellMenuItem::Off);
  } else if (a == "showPreferecensPane") {
    showPreferecensPane();
  } else if (a == "showFeedbackDialog:") {
    activateIgnoringOtherApps();
    platform::openWebPage(shell_pages::kContact);
  } else if (a == "checkUpates:") {
    checkUpates();
  } else if (a == "getBeta") {
    platform::openWebPage(shell_pages::kBetaSignUp);
  } else if (a == "terminate:") {
    terminate();
  }
}

// ----- Updates

std::string AppDelegate::feedURLString() const {
  auto& d = userDefaults();
  if (d.boolForKey(keys::UKUpdaterChecksForBetaUpdates))
    return d.stringForKey(kBetaFeedURLKey).value_or(kDefaultBetaFeedURL);
  if (auto url = d.stringForKey(kUpdateFeedURLKey)) return *url;
  const std::string fromInfo = platform::AppIdentity::main().infoString("UKFeedURL");
  return fromInfo.empty() ? kDefaultFeedURL : fromInfo;
}

void AppDelegate::configureUpdater() {
  auto& updater = UpdateChecker::sharedUpdater();
  auto& d = userDefaults();
  updater.setFeedURL(feedURLString());
  if (!d.containsKey(keys::KSXEnableAutomaticChecks)) {
    d.setBool(true, keys::KSXEnableAutomaticChecks);
    d.synchronize();
  }
  if (!d.containsKey(keys::KSCheckForUpdatesInBackground)) {
    d.setBool(true, keys::KSCheckForUpdatesInBackground);
    d.synchronize();
  }
  const bool automatic = d.boolForKey(keys::KSXEnableAutomaticChecks);
  updater.setAutomaticallyChecksForUpdates(automatic);
  if (!automatic) {
    note("update checker set up; automatic checks off: no launch check");
    return;
  }
  if (d.boolForKey(keys::KSCheckForUpdatesInBackground)) {
    updater.checkForUpdatesInBackground();
  } else {
    activateIgnoringOtherApps();
    updater.checkForUpdates();
  }
  note("update checker set up, launch check started");
}

void AppDelegate::sheduleTimer() {
  auto& d = userDefaults();
  const bool automatic = d.boolForKey(keys::KSXEnableAutomaticChecks);
  const bool beta = d.boolForKey(keys::UKUpdaterChecksForBetaUpdates);
  updateTimer_.cancel();
  updateTimerInterval_ = 0;
  if (!automatic && !beta) return;
  updateTimerInterval_ = beta ? 3600 : 43200;
  updateTimer_ = mainTimer(alive_, updateTimerInterval_, [this] { onTimer(); });
  note("update timer armed: " + std::to_string(static_cast<int>(updateTimerInterval_)) + " s");
}

void AppDelegate::onTimer() {
  auto& d = userDefaults();
  const bool background = d.boolForKey(keys::KSCheckForUpdatesInBackground);
  updateTimer_ = {};
  updateTimerInterval_ = 0;
  if (!d.boolForKey(keys::KSXEnableAutomaticChecks)) return;
  auto& updater = UpdateChecker::sharedUpdater();
  updater.setFeedURL(feedURLString());
  if (background) {
    updater.checkForUpdatesInBackground();
  } else {
    activateIgnoringOtherApps();
    updater.checkForUpdates();
  }
  sheduleTimer();
}

void AppDelegate::checkUpates() {
  activateIgnoringOtherApps();
  auto& updater = UpdateChecker::sharedUpdater();
  updater.setFeedURL(feedURLString());
  updater.checkForUpdates();
}

// ----- Preferences

HKPreferencesWindowController& AppDelegate::preferencesWindowController() {
  if (!prefs_) {
    std::vector<std::shared_ptr<PreferencesPane>> panes = {
        std::make_shared<GeneralPrefsViewController>(),
        std::make_shared<AppearancePrefsViewController>(workspace_, windowServer_, screens_),
        std::make_shared<ShortcutsViewController>([this] { registerHotkeys(true); }), nullptr,
        std::make_shared<UpdatePrefsViewController>([this] { checkUpates(); })};
    prefs_ = std::make_unique<HKPreferencesWindowController>(std::move(panes), localized("Preferences"), screens_);
    prefs_->window().setIcon(applicationIcon(64));
    // One observation of each, tied to this window alone.
    auto& center = platform::NotificationCenter::defaultCenter();
    const void* window = &prefs_->window();
    for (const char* name : {kWindowWillCloseNotification, kWindowDidResignMainNotification})
      prefsObservations_.emplace_back(
          center, center.addObserver(name, window, [this](const platform::Notification&) { windowWillClose(); }));
  }
  return *prefs_;
}

void AppDelegate::showPreferecensPane() {
  auto& controller = preferencesWindowController();
  controller.window().setTitle(platform::AppIdentity::main().name);
  activateIgnoringOtherApps();
  controller.showWindow();
  checkAccessibilityAndInitSwitcher();
}

void AppDelegate::windowWillClose() {
  userDefaults().setBool(false, keys::LivePreview);
  userDefaults().synchronize();
  // The window-switch flag is applied again as it stands: its hot key comes back if it is on.
  auto& manager = WindowSwitcherManager::sharedInstance();
  manager.setEnabbleDisableValue(manager.windowSwitchEnabled());
  platform::NotificationCenter::defaultCenter().post("ClosePreview");
  setupMenuItem();
}
