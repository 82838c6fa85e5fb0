/*
 * Captures the device, inode, size and modification time of the path's own entry through lstat, or
 * nothing when lstat fails.
 */
#include "platform/app/file_identity.h"

#include <sys/stat.h>

namespace platform {

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

}  // namespace platform
