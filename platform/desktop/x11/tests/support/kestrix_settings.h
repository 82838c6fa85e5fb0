#pragma once
// The settings file a test launch of the built program starts from: the first-launch offers (the
// move out of a download folder, What's New) already answered, so the program goes straight to
// running; `more` adds the test's own before the file is written.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/net/testing/loopback_http_server.h"
#include "platform/settings/settings.h"
#include "switcher/settings_keys.h"

namespace kx_test {

inline bool writeLaunchSettings(const std::filesystem::path& path,
                                const std::function<void(platform::Settings&)>& more = {}) {
  platform::Settings seen(path);
  seen.setBool(true, "moveToApplicationsFolderAlertSuppress");
  seen.setBool(true, "whatNewIsPresented1");
  if (more) more(seen);
  return seen.synchronize();
}

// An update feed served by a test's loopback server: it offers Kestrix 99, newer than any build,
// so the launch's check brings up the update alert.
inline void offerAnUpdate(platform::testing::LoopbackHttpServer& feed) {
  feed.script({platform::testing::ScriptedReply::status_(
      200,
      "<feed><item><title>Kestrix 99</title><version>99.0.0</version>"
      "<link>https://kestrix.invalid/releases/99.0.0</link></item></feed>")});
  feed.start();
}

// What a launch needs to check this update feed at once, in the background: the update alert comes
// up when the feed lists a newer version.
inline void checkUpdatesAtLaunch(platform::Settings& seen, const std::string& feedURL) {
  seen.setBool(true, keys::KSXEnableAutomaticChecks);
  seen.setBool(true, keys::KSCheckForUpdatesInBackground);
  seen.setObject(platform::Value(feedURL), "UpdateFeedURL");
}

// The launch checks this loopback feed at once for updates, silently.
inline void checkFeedAtLaunch(platform::Settings& seen, const platform::testing::LoopbackHttpServer& feed) {
  checkUpdatesAtLaunch(seen, "http://127.0.0.1:" + std::to_string(feed.port()) + "/feed.xml");
}

}  // namespace kx_test
