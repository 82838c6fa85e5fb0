#pragma once
// The window switcher's list: the window server's on-screen, fully opaque normal-layer windows of
// all applications, front to back (most recently active first), each matched to its
// accessibility element by window number; and raising one of them with its application brought
// to the front (its front window only). Main thread only.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/accessibility.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/image.h"

// The owner of a listed window.
class Application {
 public:
  std::string name;  // the owner name the window server reports
  pid_t pid = 0;
  platform::Image icon;  // invalid when the process is gone
};

// One row of the window switcher.
class Window {
 public:
  std::string name;  // the window's title; empty without an accessibility element
  std::shared_ptr<Application> application;
  std::optional<platform::AXUIElement> accessibilityElement;
};

class WindowManager {
 public:
  // What of the desktop the list reads (the windows and their owners) and asks (the owner brought
  // to the front); none of them: no desktop, an empty list.
  struct Facets {
    platform::Workspace* workspace = nullptr;
    const platform::WindowServer* windowServer = nullptr;
  };
  static Facets facetsOf(platform::Desktop* desktop);
  explicit WindowManager(Facets facets) : facets_(facets) {}

  void reloadWindowList();
  size_t windowsCount() const { return windowList_.size(); }
  const std::shared_ptr<::Window>& windowAtIndex(size_t index) const { return windowList_[index]; }
  const std::vector<std::shared_ptr<::Window>>& windowList() const { return windowList_; }
  // Raises the window and brings its application to the front with its front window only;
  // nothing with an empty list. An index past the end raises nothing.
  void switchToWindowAtIndex(size_t index);

  std::shared_ptr<::Window> createWindow(const platform::WindowInfo& description) const;
  // The accessibility window of the process with that window number; none when there is none.
  static std::optional<platform::AXUIElement> AXUIElementRefByWinId(uint32_t windowNumber, pid_t pid);
  // All windows (on screen or not) that have a matching accessibility window, front to back.
  std::vector<std::shared_ptr<::Window>> visibleWindowsMostRecentFirst() const;

 private:
  Facets facets_;
  std::vector<std::shared_ptr<::Window>> windowList_;
};
