#pragma once
// The four panes of the preferences window: General (screen and launch at login), Appearance
// (with its live preview panel), Shortcuts (activation key, window key, global shortcuts) and
// Updates.

#include <functional>
#include <memory>

#include "platform/exec/timer.h"
#include "shell/preferences/preferences_pane.h"

class AppListWindow;
class LaunchAtLoginController;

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

 private:
  std::unique_ptr<LaunchAtLoginController> launchAtLogin_;
};

class AppearancePrefsViewController : public PreferencesPane {
 public:
  AppearancePrefsViewController();
  ~AppearancePrefsViewController() override;
  std::string viewIdentifier() const override { return "Appearance"; }
  std::string toolbarItemLabel() const override;
  std::optional<std::string> toolbarItemImage() const override { return "NSImageNameColorPanel"; }
  std::vector<PaneRow> rows() const override;
  // Starts the one preview timer (a running one is replaced, never doubled).
  void viewWillAppear() override;
  // Turns the live preview off, stops the timer and removes the panel.
  void viewWillDisappear() override;
  void setLivePreviewDefaults(bool on);
  void updatePreview();
  AppListWindow* previewWindow() const { return appWindow_.get(); }
  bool previewTimerRunning() const { return timer_.isValid(); }
  void resetWindowColor();

 private:
  void closePreview();
  platform::Timer timer_;
  std::unique_ptr<AppListWindow> appWindow_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void()> unobserve_;
};

class ShortcutsViewController : public PreferencesPane {
 public:
  // onDisappear re-registers the shell's global shortcuts.
  explicit ShortcutsViewController(std::function<void()> onDisappear) : onDisappear_(std::move(onDisappear)) {}
  std::string viewIdentifier() const override { return "Shortcuts"; }
  std::string toolbarItemLabel() const override;
  std::optional<std::string> toolbarItemImage() const override { return "shortcuts"; }
  std::vector<PaneRow> rows() const override;
  void viewWillDisappear() override {
    if (onDisappear_) onDisappear_();
  }
  static const std::vector<std::string>& commandKeyTitles();
  static const std::vector<std::string>& windowKeyTitles();
  // The state setState() computes: which titles are red and which controls are enabled.
  struct State {
    bool conflict = false;
    bool customRecorderEnabled = false;
    bool windowKeyPopupEnabled = false;
    bool windowSwitchChecked = false;
  };
  static State setState();

 private:
  std::function<void()> onDisappear_;
};

class UpdatePrefsViewController : public PreferencesPane {
 public:
  explicit UpdatePrefsViewController(std::function<void()> checkNow) : checkNow_(std::move(checkNow)) {}
  std::string viewIdentifier() const override { return "Updates"; }
  std::string toolbarItemLabel() const override;
  std::optional<std::string> toolbarItemImage() const override { return "update"; }
  std::vector<PaneRow> rows() const override;
  void checkUpates() {
    if (checkNow_) checkNow_();
  }

 private:
  std::function<void()> checkNow_;
};
