#pragma once
// Whole-file reads and writes and folder creation with explicit permissions, for the parts that
// keep their own files (telemetry store folder, buffers, reports). Errors come back as text
// meant for logs; nothing here throws.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/data/result.h"

namespace platform {

// Errors are platform::Error of kFileErrorDomain: what failed, the path and the system's reason,
// with errno as the code.

// Creates the folder and every missing parent with exactly the given mode, whatever the umask
// (the folders this program makes are its own; a permissive umask must not open them to others).
// An existing folder is success and keeps its mode; an existing non-folder is an error.
Result<void> createDirectories(const std::filesystem::path& folder, mode_t mode = 0700);

// Writes the whole file. Atomically: into a temporary file in the same folder, flushed, then
// renamed over the target, so readers see the old or the new contents, never a mix. The file
// gets `mode` when it is created (an existing file keeps its mode when not atomic).
Result<void> writeFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                     bool atomically, mode_t mode = 0600);

// The whole file, or the error saying why it cannot be read (a missing file fails with code
// ENOENT, so callers can stay quiet about absent files).
Result<std::vector<std::uint8_t>> readFile(const std::filesystem::path& file);

}  // namespace platform
