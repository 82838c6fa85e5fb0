/*
 * Builds the ordered list of running applications the switcher shows, then adds hidden
 * applications and can pin the file manager first. A show-apps index below 1 takes applications
 * that own visible windows on the current screen, taken from the window server's list. An index of
 * 1 or more takes the workspace's front-to-back order instead. Each source adds an application
 * only once, keeping the order of its first appearance, and the settings are read again on each
 * call.
 */
#include "switcher/app_list_manager.h"

#include <algorithm>

#include "switcher/global_sizes.h"
#include "switcher/extensions/screen_extension.h"
#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"

using platform::RunningApplicationRef;

namespace {
bool contains(const AppList& list, const RunningApplicationRef& app) {
  return std::find(list.begin(), list.end(), app) != list.end();
}
}  // namespace

AppList AppListManager::getAppList() {
  const bool showHidden = userDefaults().boolForKey(keys::ShowHiddenApps);
  const int64_t mode = userDefaults().integerForKey(keys::ShowAppsIndex);
  AppList list = getAppListShowAll(mode >= 1, showHidden, mode == 2);
  if (userDefaults().boolForKey(keys::AlwaysShowFinder)) {
    const auto found =
        workspace_ ? workspace_->runningApplicationsWithBundleIdentifier(kFileManagerBundleIdentifier) : AppList{};
    if (!found.empty()) {
      const auto& fileManager = found.front();
      auto it = std::find(list.begin(), list.end(), fileManager);
      if (it != list.end())
        moveObjectAtIndex(list, static_cast<size_t>(it - list.begin()), 0);
      else
        list.insert(list.begin(), fileManager);
    }
  }
  return list;
}

AppList AppListManager::tempListForPreview() { return getAppListShowAll(true, true, true); }

AppList AppListManager::getAppListShowAll(bool showAll, bool showHidden, bool withOutWindows) {
  AppList list;
  if (showAll)
    getAppListV3(list, withOutWindows);
  else
    getAppListV1(list);
  if (showHidden) getHidenApps(list);
  return list;
}

void AppListManager::getAppListV1(AppList& list) {
  if (!windowServer_ || !workspace_) return;
  const auto windows = windowServer_->windowList(platform::kCGWindowListOptionOnScreenOnly |
                                                 platform::kCGWindowListExcludeDesktopElements);
  for (const auto& w : windows) {
    // Only layer-0 windows of nonzero size that meet the current screen get through, each adding
    // its owner once, in window-list order.
    if (w.layer > 1000) continue;
    if (static_cast<int64_t>(w.alpha) < 1) continue;  // only fully opaque windows count
    if (w.layer != 0) continue;
    if (w.bounds.size.height == 0 || w.bounds.size.width == 0) continue;
    if (!checkScreen(w.bounds)) continue;
    auto app = workspace_->runningApplicationWithProcessIdentifier(w.ownerPid);
    if (app && !contains(list, app)) list.push_back(app);
  }
}

void AppListManager::getAppListV3(AppList& list, bool) {
  if (!workspace_) return;
  const auto order = copyApplicationsInFrontToBackOrder();
  // An empty order comes back as none, so nothing is added.
  if (!order) return;
  for (pid_t pid : *order) {
    auto app = workspace_->runningApplicationWithProcessIdentifier(pid);
    if (app && !contains(list, app)) list.push_back(app);
  }
}

// Candidate pids come from every layer-0 window, on screen or not. An application is added only if
// it is running, hidden and regular, and is not already in the list.
void AppListManager::getHidenApps(AppList& list) {
  const auto running = getRunningAppsDict();
  for (pid_t pid : getHiddenAppsPids()) {
    auto it = running.find(pid);
    if (it == running.end()) continue;
    const auto& app = it->second;
    if (app->isHidden() && app->activationPolicy() == platform::ActivationPolicy::Regular && !contains(list, app))
      list.push_back(app);
  }
}

// Without an actual screen this answers false, which drops every window.
bool AppListManager::checkScreen(const platform::Rect& bounds) {
  const auto screen = GlobalSizes::getActualScreen();
  if (!screen) return false;
  // Window bounds are top-left; compare with the screen's frame in the same coordinates.
  return bounds.intersects(ScreenPH::frameIncludingDockAndMenu(*screen));
}

std::vector<pid_t> AppListManager::getHiddenAppsPids() const {
  std::vector<pid_t> pids;
  if (!windowServer_) return pids;
  for (const auto& w : windowServer_->windowList(platform::kCGWindowListOptionAll))
    if (w.layer == 0 && std::find(pids.begin(), pids.end(), w.ownerPid) == pids.end()) pids.push_back(w.ownerPid);
  return pids;
}

std::map<pid_t, RunningApplicationRef> AppListManager::getRunningAppsDict() const {
  std::map<pid_t, RunningApplicationRef> out;
  if (workspace_)
    for (const auto& app : workspace_->runningApplications()) out[app->processIdentifier()] = app;
  return out;
}

std::optional<std::vector<pid_t>> AppListManager::copyApplicationsInFrontToBackOrder() const {
  if (!workspace_) return std::nullopt;
  // No cap on the number of applications: the desktop's record holds every running one.
  auto order = workspace_->applicationsInFrontToBackOrder();
  if (order.empty()) return std::nullopt;
  return order;
}

// A forward move lands one place short of "to", since the removal shifts later items down:
// [A,B,C,D] from 0 to 3 gives [B,C,A,D], and from 3 to 0 gives [D,A,B,C]. A "from" past the end
// does nothing, and the insert point is clamped to the list's end.
void moveObjectAtIndex(AppList& list, size_t from, size_t to) {
  if (from >= list.size()) return;
  auto item = list[from];
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  size_t at = from < to ? to - 1 : to;
  at = std::min(at, list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
}
