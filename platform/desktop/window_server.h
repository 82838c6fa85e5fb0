#pragma once
// Other processes' windows as the window server lists them, front to back, and the requests that
// move, raise or minimise one.
//
// Window bounds are in global top-left coordinates (y down, origin at the top left of the origin
// screen). Callers use WindowServer; a backend carries the requests out through WindowControl.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/geometry.h"

namespace platform {

// Window-list options
inline constexpr unsigned kCGWindowListOptionAll = 0;
inline constexpr unsigned kCGWindowListOptionOnScreenOnly = 1;
inline constexpr unsigned kCGWindowListExcludeDesktopElements = 16;
inline constexpr uint32_t kCGNullWindowID = 0;
// Windows at or below this layer are desktop elements (wallpaper, desktop icons).
inline constexpr int kCGDesktopIconWindowLevel = -2147483603;
// The layers of windows that are not an application's own (layer 0): the desktop behind
// everything, palettes and torn-off menus, utility panels, the Dock, status items and
// notifications, pop-up menus.
inline constexpr int kCGDesktopWindowLevel = -2147483628;
inline constexpr int kCGFloatingWindowLevel = 3;
inline constexpr int kCGUtilityWindowLevel = 19;
inline constexpr int kCGDockWindowLevel = 20;
inline constexpr int kCGStatusWindowLevel = 25;
inline constexpr int kCGPopUpMenuWindowLevel = 101;

struct WindowEntry {
  uint32_t number = 0;
  pid_t owner = 0;
  std::string title;
  int layer = 0;
  double alpha = 1.0;
  Rect bounds;  // global top-left coordinates
  bool onScreen = true;
  bool minimized = false;
};

// One entry of the window server's window list.
struct WindowInfo {
  uint32_t number = 0;
  pid_t ownerPid = 0;
  std::string ownerName;
  std::string name;
  int layer = 0;
  double alpha = 1.0;
  Rect bounds;
  bool onScreen = true;
};

class WindowServer {
 public:
  virtual std::vector<WindowInfo> windowList(unsigned options, uint32_t relativeToWindow = kCGNullWindowID) const = 0;
  virtual std::optional<WindowEntry> window(uint32_t number) const = 0;
  // Front to back, without copying: for callers that look through every window once per question.
  virtual const std::vector<WindowEntry>& windowEntries() const = 0;
  // Brings the window to the front of the window list (its application's order is unchanged).
  virtual bool raiseWindow(uint32_t number) = 0;
  virtual bool setWindowMinimized(uint32_t number, bool minimized) = 0;
  virtual bool setWindowBounds(uint32_t number, const Rect& topLeftBounds) = 0;

 protected:
  ~WindowServer() = default;
};

// What a backend does when another process's window is asked to change.
class WindowControl {
 public:
  virtual bool raiseWindow(uint32_t number) = 0;
  virtual bool setWindowMinimized(uint32_t number, bool minimized) = 0;
  virtual bool setWindowBounds(uint32_t number, const Rect& topLeftBounds) = 0;

 protected:
  ~WindowControl() = default;
};

}  // namespace platform
