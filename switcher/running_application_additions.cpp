/*
 * Answers the switcher's questions about one running application: its bundle name and badge text,
 * whether it is an agent, and which on-screen windows it owns. bundleName and isAgent both work
 * from the bundle location that bundleURL gives. The window queries read the window server's
 * on-screen list with desktop elements excluded, and only windowsList filters it further.
 */
#include "switcher/running_application_additions.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "switcher/badge_utils.h"
#include "switcher/file_system_node.h"

namespace running_app {

std::optional<std::string> bundleName(const platform::RunningApplication& app) {
  if (app.bundleURL().empty()) return std::nullopt;
  // The bundle's own name, read from its location; the simulated desktop's bundles need not exist
  // on disk, so the path's last component stands in when the file system has none.
  FileSystemNode node(app.bundleURL());
  std::string name = node.executableName().value_or(std::filesystem::path(app.bundleURL()).filename().string());
  if (name.empty()) return std::nullopt;
  // stem drops only the last extension, so "Mail.app" gives "Mail".
  return std::filesystem::path(name).stem().string();
}

std::string badgeText(const platform::RunningApplication& app) {
  std::string value;
  if (auto name = bundleName(app)) value = BadgeUtils::badgeValueByName(*name);
  // Reached when the bundle name is absent or has no badge value.
  if (value.empty()) value = BadgeUtils::badgeValueByName(app.localizedName());
  return value;
}

void reopen(platform::Workspace& workspace, platform::RunningApplication& app) {
  workspace.reopenApplication(app.processIdentifier());
  app.activateWithOptions(platform::NSApplicationActivateIgnoringOtherApps);
}

bool isAgent(const platform::RunningApplication& app) {
  if (app.bundleURL().empty()) return false;
  // The plist is searched as text for an XML entry. So a true value is found only as <true/>, the
  // string 1, YES or true, or the integer 1. A file that cannot be opened reads as not an agent.
  std::ifstream in(std::filesystem::path(app.bundleURL()) / "Contents" / "Info.plist");
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  static const std::regex entry(
      R"(<key>\s*LSUIElement\s*</key>\s*(<true\s*/>|<string>\s*(1|YES|true)\s*</string>|<integer>\s*1\s*</integer>))");
  return std::regex_search(ss.str(), entry);
}

std::vector<platform::WindowInfo> windowsList(const platform::WindowServer& windows,
                                              const platform::Workspace& workspace,
                                              const platform::RunningApplication& app) {
  std::vector<platform::WindowInfo> out;
  for (const auto& w :
       windows.windowList(platform::kCGWindowListOptionOnScreenOnly | platform::kCGWindowListExcludeDesktopElements)) {
    // A window is kept only when this application owns it, it sits on layer 0, its alpha truncated
    // to an integer is above 0 (so 0.5 counts as 0 and is dropped), it is not this process's own,
    // and it has a name.
    if (w.ownerPid != app.processIdentifier() || w.layer > 1000 || static_cast<int64_t>(w.alpha) <= 0 || w.layer != 0 ||
        w.ownerPid == workspace.ownProcessIdentifier() || w.name.empty())
      continue;
    out.push_back(w);
  }
  return out;
}

std::vector<uint32_t> allWindowsList(const platform::WindowServer& windows) {
  std::vector<uint32_t> out;
  for (const auto& w :
       windows.windowList(platform::kCGWindowListOptionOnScreenOnly | platform::kCGWindowListExcludeDesktopElements))
    out.push_back(w.number);
  return out;
}

bool hasWindows(const platform::WindowServer& windows) { return !allWindowsList(windows).empty(); }

}  // namespace running_app
