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

// Writes the whole file. Atomically: into a temporary file in the same folder, flushed, then
// renamed over the target, so readers see the old or the new contents, never a mix. The file
// gets `mode` when it is created (an existing file keeps its mode when not atomic).
FileResult writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                     bool atomically, mode_t mode = 0600);

// The whole file, or nullopt when it cannot be read (`error` says why; ENOENT reads as
// "missing" so callers can stay quiet about absent files).
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& file,
                                                  std::string* error = nullptr,
                                                  bool* missing = nullptr);

}  // namespace platform

namespace platform {

// A file a person hands to a program (a desktop or scenario description): a regular file only,
// read whole when it holds at most `maxBytes`. Folders, devices, FIFOs and sockets are refused
// without being read (a FIFO is never waited on), and so is a larger file, before anything is
// read. On failure `problem` says what is wrong without naming the path ("no such file",
// "is a folder, not a file", "is larger than 8 MiB", ...), so callers can say "PATH: problem".
std::optional<std::string> readInputFile(const std::filesystem::path& file, std::size_t maxBytes,
                                         std::string* problem);

}  // namespace platform
