#pragma once
// The running application's identity: what a bundle's information dictionary says on macOS.
// Filled once from the build-time record; tests may install another identity.

#include <map>
#include <string>

namespace platform {

struct AppIdentity {
  std::string bundleIdentifier;  // reverse-DNS identifier, names the data and settings folders
  std::string name;
  std::string version;                      // short, user-facing version ("0.1.0")
  std::string build;                        // build number
  std::map<std::string, std::string> info;  // the information dictionary (string entries)
  std::string executablePath;               // the running executable (/proc/self/exe), empty if unknown

  // The information dictionary's entry, or an empty string.
  std::string infoString(const std::string& key) const;

  // The identity of this process; the build-time record unless replaced.
  static const AppIdentity& main();
  // Replaces the identity answered by main() (tests). Not thread-safe against concurrent main().
  static void setMain(AppIdentity identity);
};

}  // namespace platform
