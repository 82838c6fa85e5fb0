#pragma once
// The preferences window: one toolbar item per pane (a null entry is a flexible space), the
// selected pane's view as content, the window resized around it. The selected pane, the window's
// top-left corner and each pane's size are kept in the settings. Main thread only.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/screen_layout.h"
#include "platform/desktop/window.h"
#include "shell/preferences/preferences_pane.h"

namespace platform {
class Toolbar;
}

inline constexpr const char* kPrefsSelectedIdentifierKey = "HKPreferences Selected Identifier View";
inline constexpr const char* kPrefsFrameTopLeftKey = "HKPreferences Frame Top Left";
inline constexpr const char* kPrefsDidChangeViewNotification = "HKPreferencesWindowControllerDidChangeViewNotification";
inline constexpr const char* kWindowWillCloseNotification = "NSWindowWillCloseNotification";
inline constexpr const char* kWindowDidResignMainNotification = "NSWindowDidResignMainNotification";
inline constexpr const char* kFlexibleSpaceIdentifier = "NSToolbarFlexibleSpaceItem";

// "HKPreferences <identifier> Frame"
std::string preferencesFrameKey(const std::string& identifier);

class PreferencesWindow : public platform::Window {
 public:
  using platform::Window::Window;
  bool canBecomeKeyWindow() const override { return true; }
  platform::Size contentMinSize, contentMaxSize;
  bool showsResizeIndicator = false;
  bool zoomEnabled = false;
  std::string selectedToolbarItem;
  bool labelOnlyToolbar = false;
};

class HKPreferencesWindowController : private platform::WindowDelegate {
 public:
  using PanePtr = std::shared_ptr<PreferencesPane>;
  // The window comes up on the main screen of `screens`; without a desktop (none) it is never shown.
  HKPreferencesWindowController(std::vector<PanePtr> panes, std::string title, const platform::ScreenLayout* screens);
  ~HKPreferencesWindowController() override;

  PreferencesWindow& window() { return *window_; }
  // The toolbar at the top of the window's content, one item per pane.
  platform::Toolbar& toolbar() { return *toolbar_; }
  // The selected pane's view in the window (its controls, or its rows).
  const std::shared_ptr<platform::View>& paneView() const { return paneView_; }
  void toolbarItemDidClick(const std::string& identifier) { selectControllerWithIdentifier(identifier); }
  void windowDidLoad();
  void showWindow();
  // The user closes the window (or it stops being the main window): the notifications go out.
  void close();
  void resignMain();
  bool windowShouldClose();
  void windowDidMove();
  void windowDidResize();

  std::vector<std::string> toolbarItemIdentifiers() const;
  PanePtr viewControllerForIdentifier(const std::string& identifier) const;
  PanePtr firstViewController() const;
  int indexOfSelectedController() const;
  void selectControllerAtIndex(size_t index);
  void selectControllerWithIdentifier(const std::string& identifier);
  void goNextTab();
  void goPreviousTab();
  void setSelectedViewController(PanePtr pane);
  const PanePtr& selectedViewController() const { return selected_; }
  void addViewController(PanePtr pane);

 private:
  void step(int direction);
  void updateToolbarItems();
  // Lays the toolbar and the pane's view out in a content area of this size.
  void layoutContent(platform::Size size);
  // The window's own close button and moves go through the same paths as the calls above.
  bool windowShouldClose(platform::Window&) override { return windowShouldClose(); }
  void windowWillClose(platform::Window&) override;
  void windowDidMove(platform::Window&) override { windowDidMove(); }
  void windowDidResize(platform::Window&) override { windowDidResize(); }
  const platform::ScreenLayout* screens_;  // what of the desktop the window touches
  std::vector<PanePtr> panes_;
  std::map<std::string, platform::Rect> minimumViewRects_;
  std::string title_;
  PanePtr selected_;
  std::unique_ptr<PreferencesWindow> window_;
  std::shared_ptr<platform::Toolbar> toolbar_;
  std::shared_ptr<platform::View> paneView_;
};
