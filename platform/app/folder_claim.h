#pragma once
// A folder that one live process at a time may call its own: an advisory lock (flock) on the
// folder itself, held as long as the claim lives and dropped by the kernel however the process
// ends (a crash or a kill -9 included). Processes that share a folder of files each work in a
// folder they claim, and take over a folder only once no live process holds it.

#include <filesystem>
#include <optional>

#include "platform/app/unique_fd.h"
#include "platform/data/result.h"

namespace platform {

class FolderClaim {
 public:
  // Claims `folder` (a directory, not a link to one) unless a live process holds it; none when it
  // is held, missing or not a directory.
  static std::optional<FolderClaim> tryClaim(const std::filesystem::path& folder);
  // Makes a fresh folder `final` (which must not exist) already claimed: it is made and claimed
  // under the hidden name ".<final name>" and then renamed, so no other process ever sees it
  // unclaimed under its real name. Where the file system cannot rename without replacing, it is
  // made anew under its real name and claimed at once; should another process take it in that
  // instant, the making starts again.
  static Result<FolderClaim> createClaimed(const std::filesystem::path& final);
  // Removes an empty folder that no live process holds (a hidden one left by a process killed
  // before its rename); one a live process holds, or one with anything in it, stays. Whether it
  // was removed.
  static bool removeIfUnclaimed(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }

 private:
  FolderClaim(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace platform
