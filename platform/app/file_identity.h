#pragma once
// Which file a path names right now: two looks at one path tell whether the file was replaced (or
// deleted) in between, by this process or another.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>

namespace platform {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  timespec modified{};  // a change in place that keeps the size shows here

  // The same file (its size aside).
  bool sameFileAs(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

// The entry the path names (a link itself, not what it points to); none when there is nothing.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

}  // namespace platform
