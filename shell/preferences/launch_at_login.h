#pragma once
// Launch at login: an autostart entry of the freedesktop rules, "$XDG_CONFIG_HOME/autostart/
// <bundle identifier>.desktop", whose Exec line starts this program. An entry counts for a program
// when it is an application entry that is neither hidden nor turned off and its command's program
// is that program's path: an entry left behind by a copy that has moved away does not count.
// Changes made by anyone to the autostart folder are seen through a folder watch and announced.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class FolderWatch;
}

// The Exec value's quoting: an argument with a reserved character is put in double quotes with
// '"', '`', '$' and '\' escaped; then the desktop-entry string escapes ('\\', '\n', '\t', '\r')
// and '%' as "%%". A path with any other control character has no written form: see below.
std::string execLineForProgram(const std::string& programPath);
// Whether the path can be written in an Exec value at all (no control character but newline,
// tab and carriage return, which have escapes).
bool execLineCanHold(const std::string& programPath);
// The first argument of an Exec value (escapes undone); none for a malformed value.
std::optional<std::string> programOfExecLine(const std::string& execValue);

class LaunchAtLoginController {
 public:
  // Watches the autostart folder; onChange runs on the main run loop after an outside change.
  explicit LaunchAtLoginController(std::function<void()> onChange = {});
  ~LaunchAtLoginController();

  static std::filesystem::path autostartDirectory();
  std::filesystem::path entryPath() const;
  // This program's path (the running executable).
  std::string appPath() const;

  bool launchAtLogin() const { return willLaunchAtLogin(appPath()); }
  void setLaunchAtLogin(bool on) { setLaunchAtLogin(on, appPath()); }
  bool willLaunchAtLogin(const std::string& programPath) const;
  // On: writes the entry when none counts for the program. Off: removes every entry of the
  // user's autostart folder that counts for it. False when a file could not be written or removed.
  bool setLaunchAtLogin(bool on, const std::string& programPath);
  // The entries that count for the program.
  std::vector<std::filesystem::path> entriesFor(const std::string& programPath) const;

 private:
  std::function<void()> onChange_;
  std::unique_ptr<platform::FolderWatch> watch_;
};
