#pragma once
// The window-switcher panel: a table of the windows of all applications, most recently active
// first. Its hot key opens it and moves the selection down; arrows move it; releasing the hot
// key's modifiers (or Return) raises the selected window and brings its application to the front.
// BaseWindow is the panel's window: it takes the key events while it is up. Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/screen_layout.h"
#include "platform/desktop/window.h"
#include "switcher/shortcuts/hk_shortcut.h"
#include "switcher/window_switcher_windows.h"

class WindowSwitcherController;

// The table of windows: rows of 34 points with the columns "Icon", "AppName" and "WindowName".
class WindowTableView : public platform::View {
 public:
  static constexpr double kRowHeight = 34;
  static constexpr const char* kColumns[3] = {"Icon", "AppName", "WindowName"};

  explicit WindowTableView(WindowSwitcherController& controller) : controller_(controller) {}
  void reloadData();
  size_t numberOfRows() const { return rows_; }
  // -1 for none.
  int64_t selectedRow() const { return selectedRow_; }
  void selectRow(int64_t row) {
    selectedRow_ = row;
    setNeedsDisplay(true);
  }
  void scrollRowToVisible(int64_t row);
  double scrollOffset() const { return scroll_; }
  bool isColumnHidden(size_t index) const { return hidden_[index]; }
  void setColumnHidden(size_t index, bool hidden) { hidden_[index] = hidden; }
  void drawRect(platform::Canvas& canvas, const platform::Rect& dirty) override;

 private:
  WindowSwitcherController& controller_;
  size_t rows_ = 0;
  int64_t selectedRow_ = -1;
  double scroll_ = 0;
  bool hidden_[3] = {false, false, false};
};

class BaseWindow : public platform::Window {
 public:
  BaseWindow(WindowSwitcherController& controller, std::optional<platform::Screen> screen);
  ~BaseWindow() override;
  bool canBecomeKeyWindow() const override { return true; }
  bool acceptsFirstResponder() const override { return true; }
  // Key-down, key-up and flags-changed go to the controller; none is passed on.
  bool handleKeyEvent(const platform::CGEvent& event) override;

 private:
  WindowSwitcherController& controller_;
};

class WindowSwitcherController {
 public:
  // The panel comes up on the main screen of `screens` (none: no desktop, the first screen) and
  // lists the windows `windows` reads.
  WindowSwitcherController(const platform::ScreenLayout* screens, WindowManager::Facets windows);
  ~WindowSwitcherController();
  WindowSwitcherController(const WindowSwitcherController&) = delete;
  WindowSwitcherController& operator=(const WindowSwitcherController&) = delete;

  BaseWindow& window() { return *window_; }
  WindowTableView& tableView() { return *tableView_; }
  WindowManager& windowManager() { return windowManager_; }
  bool isDark() const { return isDark_; }
  uint64_t eventModifier() const { return shortCutModifierFlags_; }

  bool accessibilityEnabled() const;
  void openAccessibility();
  size_t accessibilityPromptCount() const { return prompts_; }

  void hotKeyActivatedWithShortcut(const HKShortcut& shortcut);
  void hotKeyActivated();
  void showWindowSwitcher();
  platform::Size getContentSize();
  void performSwitch();
  void closeWithoutSwitching();
  void hideWindowSwitcher();
  void closeWindow();
  void windowDidResignKey() { closeWindow(); }
  void reloadView();
  void moveCursorToRow(int64_t row);
  void moveCursorDown();
  void moveCursorUp();
  void handleKeyDown(const platform::CGEvent& event);
  void handleKeyUp(const platform::CGEvent& event);
  void handleFlagsChanged(const platform::CGEvent& event);
  void setupWindowAppearance();

  // The table's data source: the cell text of a row and column ("Icon" answers the empty text).
  std::string objectValue(const std::string& column, size_t row) const;

 private:
  void layoutContent();
  uint64_t shortCutModifierFlags_ = 0;
  bool isDark_ = false;
  size_t prompts_ = 0;
  WindowManager windowManager_;
  std::unique_ptr<BaseWindow> window_;
  std::shared_ptr<platform::View> visualEffectView_;
  std::shared_ptr<WindowTableView> tableView_;
};
