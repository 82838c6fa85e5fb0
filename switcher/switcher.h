#pragma once
// The heart of the application switcher: a system-wide key-event tap that follows the activation
// modifier and Shift, the list of applications of the switch in progress with its selected
// position, the panel, and the activation of the selection when the modifier is released. While
// the panel is up, single keys act on the selected application.
//
// The switcher installs its tap on the main run loop and returns; the program's main runs that
// loop. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/desktop/event_input.h"
#include "platform/desktop/window_server.h"
#include "platform/desktop/workspace.h"
#include "platform/exec/run_loop.h"
#include "switcher/app_list_manager.h"
#include "switcher/app_list_window.h"

namespace platform {
class Desktop;
}

class Switcher {
 public:
  // What of the desktop the switcher touches: its key events and switch state, the applications,
  // and the window list its lists are ordered by. All null: no desktop (no tap, empty lists).
  struct Facets {
    platform::EventInput* input = nullptr;
    platform::Workspace* workspace = nullptr;
    const platform::WindowServer* windowServer = nullptr;
  };

  // A desktop's facets that the switcher uses, for whoever puts a switcher together.
  static Facets facetsOf(platform::Desktop& desktop);

  // The one switcher, created (and its tap installed) on the first call, on these facets.
  static Switcher* sharedInstance(const Facets& facets);
  // Drops the shared switcher (its tap goes with it); the next sharedInstance() makes a new one.
  static void resetSharedInstance();
  // The switcher the tap callback addresses: the one created last and still alive.
  static Switcher* current();

  // Creates the switcher and installs its tap on the facets' input (the desktop outlives the
  // switcher). With watchRunLoop the tap's source is served by the main run loop; without, whoever
  // drives the desktop dispatches its events.
  explicit Switcher(const Facets& facets, bool watchRunLoop = true);
  ~Switcher();
  Switcher(const Switcher&) = delete;
  Switcher& operator=(const Switcher&) = delete;

  // Creates and enables the event tap and adds its source to the main run loop. False when the
  // tap cannot be created (the process is not trusted for accessibility).
  bool setupEventLoop(bool watchRunLoop = true);
  bool isWatching() const { return tap_ != nullptr; }
  void stopWatching();

  void nextApp();
  void prevApp();
  void fillAppsLists();
  platform::RunningApplicationRef selectedApp() const;
  void selectAppOnPos(int32_t position);
  void switchApp();
  void switchApp1();
  void deminimizeApp(const platform::RunningApplicationRef& app);
  void hideAppWindow();
  // Draws a panel for the current list once, off screen, so what every switch reuses (fonts,
  // the cells' drawing, the reading of the screen's pixels) is ready before the first one.
  void prepareFirstSwitch();
  void hideAllWhitoutSelected();
  void hideSelectedApp(const platform::RunningApplicationRef& app);
  void quitApp();
  // Hands the key to the selected application as its own window-cycling shortcut; true when it
  // acted (and swallowed the event).
  bool switchWindow(platform::CGEvent& event);
  static int32_t indexOfCode(int64_t keyCode);
  // The activation modifier's flag bit in use: the one the desktop's trigger holds when that
  // differs from the setting, else the one "CommandKeyIndex" chooses.
  static platform::CGEventFlags activationModifierMask();
  // The one "CommandKeyIndex" chooses.
  static platform::CGEventFlags chosenActivationModifierMask();
  // Where the desktop must grab the trigger, the modifier of the trigger it holds: a choice the
  // desktop refused leaves the earlier trigger (and its modifier) in use. None: the setting's.
  static void setHeldActivationModifier(std::optional<platform::CGEventFlags> modifier);

  // The tap callback's body; always answers the event it was given.
  platform::CGEvent* handleEvent(platform::CGEventType type, platform::CGEvent* event);

  bool commandKeyDown() const { return commandKeyDown_; }
  bool shiftKeyDown() const { return shiftKeyDown_; }
  bool switchedApp() const { return switchedApp_; }
  bool deletePressed() const { return deletePressed_; }
  int32_t selectedAppIndex() const { return selectedAppIndex_; }
  const std::optional<AppList>& appsList() const { return appsList_; }
  AppListWindow* appWindow() const { return appWindow_.get(); }
  platform::RunningApplicationRef appForWindowsShitch() const { return appForWindowsSwitch_; }

 private:
  // What moving the selection either way starts with: the list filled, the switch marked as
  // under way and the panel shown (once); answers how many applications the list holds.
  int32_t beginSwitch();
  int32_t clampedSelection() const;
  void rehighlightSelection();

  platform::EventInput* input_;
  platform::Workspace* workspace_;
  AppListManager appLists_;
  bool commandKeyDown_ = false;
  bool shiftKeyDown_ = false;
  bool switchedApp_ = false;
  bool deletePressed_ = false;
  int32_t selectedAppIndex_ = 0;
  platform::RunningApplicationRef appForWindowsSwitch_;
  std::optional<AppList> appsList_;
  std::unique_ptr<AppListWindow> appWindow_;
  platform::EventTapRef tap_;
  platform::FdSource runLoopSource_;
};
