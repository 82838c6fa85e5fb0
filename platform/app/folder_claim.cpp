#include "platform/app/folder_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/app/name_without_replacing.h"

namespace platform {

namespace {

UniqueFd openFolder(const std::filesystem::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

constexpr int kCreateAttempts = 8;

bool lockNow(const UniqueFd& fd) {
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

std::optional<FolderClaim> FolderClaim::tryClaim(const std::filesystem::path& folder) {
  UniqueFd fd = openFolder(folder);
  if (!fd || !lockNow(fd)) return std::nullopt;
  return FolderClaim(std::move(fd), folder);
}

Result<FolderClaim> FolderClaim::createClaimed(const std::filesystem::path& final) {
  const std::filesystem::path hidden = final.parent_path() / ("." + final.filename().string());
  // Another process may take the hidden folder for one left by a process that died before its
  // rename, between the mkdir and the lock (see removeIfUnclaimed): then it is made again.
  for (int attempt = 0;; ++attempt) {
    if (::mkdir(hidden.c_str(), 0700) != 0) return fileError("Could not make the folder", hidden.string(), errno);
    UniqueFd fd = openFolder(hidden);
    if (!fd || !lockNow(fd)) {
      const int problem = errno;
      ::rmdir(hidden.c_str());
      if ((problem == ENOENT || problem == EWOULDBLOCK) && attempt < kCreateAttempts) continue;
      return fileError("Could not claim the folder", hidden.string(), problem);
    }
    // A folder of that name (another process's) is never replaced.
    auto named = nameWithoutReplacing(hidden, final);
    if (!named) {
      const int problem = static_cast<int>(named.error().code);
      ::rmdir(hidden.c_str());
      if ((problem == ENOENT || problem == EAGAIN) && attempt < kCreateAttempts) continue;
      return fileError("Could not name the folder", final.string(), problem);
    }
    // Made anew under its name (a file system that cannot rename it so): held from its making.
    return FolderClaim(named->valid() ? std::move(*named) : std::move(fd), final);
  }
}

bool FolderClaim::removeIfUnclaimed(const std::filesystem::path& folder) {
  auto claim = tryClaim(folder);
  return claim && ::rmdir(folder.c_str()) == 0;
}

}  // namespace platform
