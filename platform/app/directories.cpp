/*
 * Finds the user's home folder and the XDG data, config and cache folders, reading the environment
 * at each call. A variable is used only when it holds an absolute path. Otherwise home falls back
 * to the password database entry, and each XDG folder to a fixed subfolder of home. When there is
 * no home, that subfolder is an empty path.
 */
#include "platform/app/directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {
namespace {

std::filesystem::path fromEnvironment(const char* variable, const char* defaultUnderHome) {
  // The base-directory rules ignore relative values.
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  const std::filesystem::path home = userHomeDirectory();
  // An empty home gives an empty path, never a relative one such as .config resolved against the
  // working folder.
  return home.empty() ? home : home / defaultUnderHome;
}

}  // namespace

std::filesystem::path userHomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home);
  // Never a shared folder such as /tmp: another user could have prepared it.
  return accountHomeDirectory();
}

std::filesystem::path accountHomeDirectory() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system sets no limit; a 16384-byte buffer is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return {};
}

std::optional<std::string> homeDirectoryProblem() {
  if (!userHomeDirectory().empty()) return std::nullopt;
  return "no home folder: HOME does not name one and user id " + std::to_string(::getuid()) +
         " has no entry with a home folder in the password database; set HOME to a folder of your own";
}

std::filesystem::path userDataDirectory() { return fromEnvironment("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path userConfigDirectory() { return fromEnvironment("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path userCacheDirectory() { return fromEnvironment("XDG_CACHE_HOME", ".cache"); }

}  // namespace platform
