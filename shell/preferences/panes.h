#pragma once
// The four panes of the preferences window: General (screen and launch at login), Appearance
// (with its live preview panel), Shortcuts (activation key, window key, global shortcuts) and
// Updates.

#include <functional>
#include <memory>

#include "platform/desktop/color.h"
#include "platform/desktop/screen_layout.h"
#include "platform/exec/timer.h"
#include "platform/notify/notification_center.h"
#include "shell/preferences/preferences_pane.h"
#include "switcher/app_list_manager.h"

class AppListWindow;
class HKShortcutView;
class LaunchAtLoginController;
class SettingBindings;
namespace platform {
class CheckBox;
class PopUpButton;
}  // namespace platform

class GeneralPrefsViewController : public PreferencesPane {
 public:
  GeneralPrefsViewController();
  ~GeneralPrefsViewController() override;
  std::string viewIdentifier() const override { return "GeneralPreferences"; }
  std::string toolbarItemLabel() const override;
  std::optional<std::string> toolbarItemImage() const override { return "NSImageNamePreferencesGeneral"; }
  std::vector<PaneRow> rows() const override;
  static const std::vector<std::string>& showOnScreenTitles();
  LaunchAtLoginController& launchAtLogin() { return *launchAtLogin_; }
  // The screen pop-up and the two check boxes.
  std::shared_ptr<platform::View> view() override;
  // The controls show the settings as they stand.
  void viewWillAppear() override;
  void syncDefaults();

 private:
  std::unique_ptr<LaunchAtLoginController> launchAtLogin_;
  std::shared_ptr<platform::View> view_;
  std::unique_ptr<SettingBindings> bindings_;
};

class AppearancePrefsViewController : public PreferencesPane {
 public:
  // The live preview lists the desktop's applications and goes beside the preferences window on
  // its screen (all null: no desktop, an empty preview left where it is).
  AppearancePrefsViewController(const platform::Workspace* workspace, const platform::WindowServer* windowServer,
                                const platform::ScreenLayout* screens);
  ~AppearancePrefsViewController() override;
  std::string viewIdentifier() const override { return "Appearance"; }
  std::string toolbarItemLabel() const override;
  std::optional<std::string> toolbarItemImage() const override { return "NSImageNameColorPanel"; }
  std::vector<PaneRow> rows() const override;
  // The badge size pop-up's titles, in the order of the setting's values.
  static const std::vector<std::string>& badgeSizeTitles();
  // Colours with their resets, border widths, spacing, transparency, icon size, the panel's
  // check boxes and the live preview's.
  std::shared_ptr<platform::View> view() override;
  // The controls show the settings; starts the one preview timer (a running one is replaced,
  // never doubled).
  void viewWillAppear() override;
  // Turns the live preview off, stops the timer and removes the panel.
  void viewWillDisappear() override;
  void setLivePreviewDefaults(bool on);
  void updatePreview();
  AppListWindow* previewWindow() const { return appWindow_.get(); }
  bool previewTimerRunning() const { return timer_.isValid(); }
  // Each writes its setting's launch default, synchronises, and shows it.
  void resetSelectionBorder();
  void resetWindowBorder();
  void resetIconSpacing();
  void resetWindowBorderColor();
  void resetCaptionColor();
  void resetBorderColor();
  void resetHighlightedColor();
  void resetWindowColor();
  void syncDefaults();

 private:
  void closePreview();
  // Moves the preview panel beside the preferences window, inside the screen's usable frame.
  void placePreviewBesideWindow();
  void resetNumber(const char* key, float value);
  void resetColor(const char* key, const platform::Color& color);
  // What of the desktop the pane touches: the applications and windows its preview lists, and
  // the screens it is placed on.
  AppListManager appLists_;
  const platform::ScreenLayout* screens_;
  std::shared_ptr<platform::View> view_;
  std::unique_ptr<SettingBindings> bindings_;
  platform::Timer timer_;
  std::unique_ptr<AppListWindow> appWindow_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> unobserve_;
};

class ShortcutsViewController : public PreferencesPane {
 public:
  // onDisappear re-registers the shell's global shortcuts.
  explicit ShortcutsViewController(std::function<void()> onDisappear);
  ~ShortcutsViewController() override;
  std::string viewIdentifier() const override { return "Shortcuts"; }
  std::string toolbarItemLabel() const override;
  std::optional<std::string> toolbarItemImage() const override { return "shortcuts"; }
  std::vector<PaneRow> rows() const override;
  // The activation-key and window-key pop-ups, the window-switching check boxes and the three
  // shortcut recorders, each bound to its setting.
  std::shared_ptr<platform::View> view() override;
  // The controls show the settings as they stand.
  void viewWillAppear() override;
  void viewWillDisappear() override;
  static const std::vector<std::string>& commandKeyTitles();
  static const std::vector<std::string>& windowKeyTitles();
  // Which titles are red and which controls are enabled, as the settings and the desktop's grabs
  // stand.
  struct State {
    bool conflict = false;
    // The chosen activation key's combination is held by another program (the switcher's trigger
    // could not be taken): its title is red too.
    bool triggerTaken = false;
    // The same for the global shortcuts: the window switcher's hot key (the pop-up's choice, and
    // the custom recorder when that is the choice) and the two shell shortcuts' recorders. Red
    // while the desktop refuses the choice, whatever else changes.
    bool windowKeyTaken = false;
    bool customShortcutTaken = false;
    bool showHiddenAppsShortcutTaken = false;
    bool showAllAppsShortcutTaken = false;
    bool customRecorderEnabled = false;
    bool windowKeyPopupEnabled = false;
    bool windowSwitchChecked = false;
  };
  static State stateFromSettings();
  // Shows that state in the controls (when they exist) and answers it.
  State setState();
  static bool customWindowShortcutEnabled();
  // Why the desktop refused the shortcut chosen under this settings key (the window switcher's
  // under "WindowSwitchShortcutKey", whichever way it is chosen); none while the choice is
  // registered, or nothing is chosen.
  static std::optional<std::string> refusalOfShortcut(const char* key);

  // The pane's actions. A choice the desktop refuses is told at once, in the recorders' alert
  // for a combination that cannot be used; the earlier hot key stays.
  void windowSwitcherPopupClick();
  void commandKeyPopupClick();
  void windowKeyPopupClick();
  void setWindowsSwitchEnabled(bool on);
  void setWindowSwithing(bool on);
  // The information alert: how to free a shortcut the desktop itself already takes.
  void showInfo();
  void syncDefaults();

  // The controls, once view() made them.
  platform::PopUpButton* commandKeyPopup() const { return commandKeyPopup_.get(); }
  platform::PopUpButton* windowKeyPopup() const { return windowKeyPopup_.get(); }
  HKShortcutView* customWindowShortCut() const { return customWindowShortCut_.get(); }
  HKShortcutView* showHidenAppsShortCut() const { return showHidenAppsShortCut_.get(); }
  HKShortcutView* showAllAppShortCut() const { return showAllAppShortCut_.get(); }
  platform::CheckBox* tildeOutlet() const { return tildeOutlet_.get(); }
  platform::CheckBox* windowSwitchingCheckbox() const { return windowSwitchingCheckbox_.get(); }
  platform::CheckBox* enableWindowSwitchCheckbox() const { return enableWindowSwitchCheckbox_.get(); }

 private:
  // A choice the desktop refused is not kept: the setting under indexKey (a pop-up's) and the pane
  // go back to the item of the key in force, when there is one.
  void goBackToKeyInForce(const char* indexKey, std::optional<int64_t> inForce);

  std::function<void()> onDisappear_;
  std::shared_ptr<platform::View> view_;
  std::unique_ptr<SettingBindings> bindings_;
  std::shared_ptr<platform::PopUpButton> commandKeyPopup_, windowKeyPopup_;
  std::shared_ptr<HKShortcutView> customWindowShortCut_, showHidenAppsShortCut_, showAllAppShortCut_;
  std::shared_ptr<platform::CheckBox> tildeOutlet_, windowSwitchingCheckbox_, enableWindowSwitchCheckbox_;
  // The hot keys' registrations and the trigger's grab, followed while the pane lives.
  std::vector<platform::ObserverRegistration> grabObservations_;
};

class UpdatePrefsViewController : public PreferencesPane {
 public:
  explicit UpdatePrefsViewController(std::function<void()> checkNow);
  ~UpdatePrefsViewController() override;
  std::string viewIdentifier() const override { return "Updates"; }
  std::string toolbarItemLabel() const override;
  std::optional<std::string> toolbarItemImage() const override { return "update"; }
  std::vector<PaneRow> rows() const override;
  // The three update settings, "Check Now" and the beta sign-up.
  std::shared_ptr<platform::View> view() override;
  void viewWillAppear() override;
  void checkUpates() {
    if (checkNow_) checkNow_();
  }
  // Opens the beta sign-up form in the browser.
  void joinToBeta();
  void syncDefaults();

 private:
  std::function<void()> checkNow_;
  std::shared_ptr<platform::View> view_;
  std::unique_ptr<SettingBindings> bindings_;
};
