// The copies in "crashes" that this launch is dealing with. Two copies of the program launching at
// once (two displays) share the folder: each copy is held by one launch, from its take-over or its
// claim until the launch is done with it (its log stored, or the report declined or kept aside),
// and the other launch passes it by. A hold is a lock on the open file, so a launch that ends,
// however it ends, lets its copies go.
#include <cerrno>

#include "Beacon/Internals/Util/BCLogger.h"
#include "BeaconCrashes/BCCrashes.h"
#include "platform/app/file_io.h"
#include "platform/crash/pm_report_file.h"

bool BCCrashes::holdCrashFile(const std::string& path) {
  std::lock_guard hold(lock());
  if (heldCrashFiles_.count(path) != 0) return true;
  platform::UniqueFd claim(pm_report_file_claim(path.c_str()));
  if (!claim) {
    const int problem = errno;
    if (problem == EWOULDBLOCK) {
      BCLogDebug(kLogTag, "Crash report " + path + " is processed by another launch; it is left to it.");
      return false;
    }
    if (problem == ENOENT) return false;  // sent by another launch meanwhile
    // Anything else (an open that fails): the read says what it is.
    return true;
  }
  heldCrashFiles_[path] = HeldCrashFile{std::move(claim), std::nullopt};
  return true;
}

platform::Result<std::vector<std::uint8_t>> BCCrashes::readHeldCrashFile(const std::string& path) {
  std::lock_guard hold(lock());
  const auto held = heldCrashFiles_.find(path);
  if (held == heldCrashFiles_.end() || !held->second.claim) return BCCrashReportFiles::read(path);
  return platform::readOpenRegularFile(held->second.claim.get(), path, BCCrashReportFiles::kMaxReportFileBytes);
}

std::optional<BCCrashReportFiles::Decoded> BCCrashes::takeDecodedCrashFile(const std::string& path) {
  std::lock_guard hold(lock());
  const auto held = heldCrashFiles_.find(path);
  if (held == heldCrashFiles_.end()) return std::nullopt;
  return std::exchange(held->second.decoded, std::nullopt);
}

void BCCrashes::releaseCrashFile(const std::string& path) {
  std::lock_guard hold(lock());
  heldCrashFiles_.erase(path);
}
