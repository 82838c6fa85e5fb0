#pragma once
// Which running applications the switcher panel shows, and in which order: most recently used
// first, from the window server's front-to-back window list (mode 0) or from the desktop's
// front-to-back record of activations (modes 1 and 2).

#include <sys/types.h>

#include <map>
#include <optional>
#include <vector>

#include "platform/desktop/geometry.h"
#include "platform/desktop/window_server.h"
#include "platform/desktop/workspace.h"

using AppList = std::vector<platform::RunningApplicationRef>;

class AppListManager {
 public:
  // Reads the desktop's applications and its window list (none: no desktop, empty lists).
  AppListManager(const platform::Workspace* workspace, const platform::WindowServer* windowServer)
      : workspace_(workspace), windowServer_(windowServer) {}

  // The list for a switch, by "ShowAppsIndex", "ShowHiddenApps" and "AlwaysShowFinder".
  AppList getAppList();
  // Everything, hidden applications included, in front-to-back order (the preferences preview).
  AppList tempListForPreview();
  AppList getAppListShowAll(bool showAll, bool showHidden, bool withOutWindows);
  // Appends applications in the order of their frontmost qualifying window.
  void getAppListV1(AppList& list);
  // Appends applications in front-to-back order; withOutWindows has no effect.
  void getAppListV3(AppList& list, bool withOutWindows);
  // Appends hidden regular applications that own a layer-0 window.
  void getHidenApps(AppList& list);
  // Whether window bounds (top-left coordinates, as the window list gives them) intersect the
  // chosen screen.
  bool checkScreen(const platform::Rect& windowBounds);

  std::vector<pid_t> getHiddenAppsPids() const;
  std::map<pid_t, platform::RunningApplicationRef> getRunningAppsDict() const;
  // The process ids of running applications, front to back; none when the desktop has no record.
  std::optional<std::vector<pid_t>> copyApplicationsInFrontToBackOrder() const;

 private:
  // What of the desktop the lists touch.
  const platform::Workspace* workspace_;
  const platform::WindowServer* windowServer_;
};

// Moves the element at `from` to `to` (to − 1 when moving down), as the list's reordering does.
void moveObjectAtIndex(AppList& list, size_t from, size_t to);

// The file manager's bundle identifier; "AlwaysShowFinder" puts it first.
inline constexpr const char* kFileManagerBundleIdentifier = "com.apple.finder";
