#pragma once
// The crash service's three directories under the telemetry directory, each created on the first
// call that names it.

#include <filesystem>
#include <optional>
#include <string>

class BCCrashesUtil {
 public:
  static std::string crashesDir();            // "crashes": report files and the analyzer marker
  static std::string logBufferDir();          // "crasheslogbuffer": the crash-time log buffer
  static std::string wrapperExceptionsDir();  // "crasheswrapperexceptions"
  // The next call of each creates its directory again.
  static void resetDirectory();

  // Files of these directories that must never be met again (a damaged report, something that
  // cannot be a report or a buffer file) are kept beside themselves as "<name>.corrupt-<UTC
  // time>" (platform::moveAside), as the damaged log store is; the new name, or none when the
  // rename failed.
  static std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file);
  static bool isMovedAside(const std::string& name);
};
