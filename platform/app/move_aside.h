#pragma once
// A file that must never be read again (a damaged database, something that cannot be a report) is
// kept beside itself as "<name>.corrupt-<UTC time>" for whoever looks into it, rather than
// deleted.

#include <filesystem>
#include <string_view>

#include "platform/data/result.h"

namespace platform {

// Renames the entry itself (a link stays a link, a FIFO is never opened) to the first free
// "<file>.corrupt-<YYYYmmddTHHMMSSZ>[-<n>]" (n = 2, 3, ... without end: however many files are
// moved aside at one name within one second, each gets a name), never over an existing entry;
// answers the new path. Fails only when the entry cannot be renamed at all (gone, a read-only
// folder).
Result<std::filesystem::path> moveAside(const std::filesystem::path& file);

// Whether a file name is one moveAside gave.
bool isMovedAside(std::string_view name);

}  // namespace platform
