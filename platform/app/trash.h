#pragma once
// The freedesktop.org Trash of the user's home ($XDG_DATA_HOME/Trash): an item moves to
// "files/<name>" and gets "info/<name>.trashinfo" with its original path and the deletion time,
// so a file manager can show and restore it.

#include <filesystem>

#include "platform/data/result.h"

namespace platform {

// Moves the item to the home Trash and answers where it went. Items on another file system than
// the Trash are refused (they would have to be copied; their own file system's Trash is not used
// here). Errors are of kFileErrorDomain with the errno as the code.
Result<std::filesystem::path> moveItemToTrash(const std::filesystem::path& path);

// The home Trash folder.
std::filesystem::path homeTrashDirectory();

}  // namespace platform
