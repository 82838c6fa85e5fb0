#pragma once
// Whole-file reads and writes and folder creation with explicit permissions, for the parts that
// keep their own files (telemetry store folder, buffers, reports). Errors come back as text
// meant for logs; nothing here throws.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct FileResult {
  bool ok = false;
  std::string error;  // what failed, with the path and the system's reason, when !ok
  explicit operator bool() const { return ok; }
};

// Creates the folder and every missing parent with the given mode (subject to the umask).
// An existing folder is success; an existing non-folder is an error.
FileResult createDirectories(const std::filesystem::path& folder, mode_t mode = 0700);

// Writes the whole file. Atomically: into a temporary file "<name>.tmp-XXXXXX" in the same folder,
// flushed, then renamed over the target, so readers see the old or the new contents, never a mix;
// the folder is synced after the rename. The file gets `mode` when it is created (an existing file
// keeps its mode when not atomic).
// A writer holds a lock on its temporary file until the rename, so temporaries left by a writer
// that died (a kill mid-write) can be told from ones still being written: every atomic write first
// removes the stale temporaries of its own file.
FileResult writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                     bool atomically, mode_t mode = 0600);

// Removes the temporaries of `file` left by atomic writers that died before their rename; those of
// writers still at work are kept. Answers how many were removed. writeFile() calls it.
int removeStaleTemporaries(const std::filesystem::path& file);

// The whole file, or nullopt when it cannot be read (`error` says why; ENOENT reads as
// "missing" so callers can stay quiet about absent files). Opened without blocking: a FIFO or a
// device is refused as "not a regular file" instead of waiting for a writer.
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& file,
                                                  std::string* error = nullptr,
                                                  bool* missing = nullptr);

// Why readRegularFile() could not hand back a file's bytes.
enum class FileReadProblem {
  None,
  Missing,       // nothing at the path
  SymbolicLink,  // the path itself is a symbolic link (never followed)
  NotRegular,    // a folder, device, FIFO or socket
  TooLarge,      // larger than the limit given
  Unreadable,    // any other failure to open or read
};

// The whole of a regular file that the caller was handed by name: the last path component is
// never followed when it is a symbolic link, nothing but a regular file is read, opening never
// blocks, and a file above `maxBytes` is refused. `error` names the path and the problem.
std::optional<std::vector<std::uint8_t>> readRegularFile(const std::filesystem::path& file,
                                                         std::size_t maxBytes,
                                                         std::string* error = nullptr,
                                                         FileReadProblem* problem = nullptr);

}  // namespace platform
