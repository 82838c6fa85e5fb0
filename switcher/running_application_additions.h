#pragma once
// What the switcher needs of a running application beyond the platform's object: its Dock badge
// text, reopening its minimised windows, and window queries.

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"

namespace running_app {
// The Dock badge: looked up by the bundle's file name without extension, then by the localised
// name; the empty string when neither has one.
std::string badgeText(const platform::RunningApplication& app);
// Asks the application, by its process id, to reopen (its minimised windows come back) and
// activates it.
void reopen(platform::Workspace& workspace, platform::RunningApplication& app);
// Whether the bundle's "Contents/Info.plist" declares a true "LSUIElement".
bool isAgent(const platform::RunningApplication& app);
// The application's named, opaque, layer-0 on-screen windows.
std::vector<platform::WindowInfo> windowsList(const platform::WindowServer& windows,
                                              const platform::Workspace& workspace,
                                              const platform::RunningApplication& app);
// The numbers of all on-screen windows of all applications (not only the receiver's).
std::vector<uint32_t> allWindowsList(const platform::WindowServer& windows);
bool hasWindows(const platform::WindowServer& windows);
// The bundle's file name without extension; none when the bundle cannot be read.
std::optional<std::string> bundleName(const platform::RunningApplication& app);
}  // namespace running_app
