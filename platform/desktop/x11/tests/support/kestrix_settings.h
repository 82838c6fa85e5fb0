#pragma once
// The settings file a test launch of the built program starts from: the first-launch offers (the
// move out of a download folder, What's New) already answered, so the program goes straight to
// running; `more` adds the test's own before the file is written.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/settings/settings.h"

namespace kx_test {

inline bool writeLaunchSettings(const std::filesystem::path& path,
                                const std::function<void(platform::Settings&)>& more = {}) {
  platform::Settings seen(path);
  seen.setBool(true, "moveToApplicationsFolderAlertSuppress");
  seen.setBool(true, "whatNewIsPresented1");
  if (more) more(seen);
  return seen.synchronize();
}

// What a launch needs to check this update feed at once, in the background: the update alert comes
// up when the feed lists a newer version.
inline void checkUpdatesAtLaunch(platform::Settings& seen, const std::string& feedURL) {
  seen.setBool(true, "KSXEnableAutomaticChecks");
  seen.setBool(true, "KSCheckForUpdatesInBackground");
  seen.setObject(platform::Value(feedURL), "UpdateFeedURL");
}

}  // namespace kx_test
