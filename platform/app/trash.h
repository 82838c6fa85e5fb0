#pragma once
// The freedesktop.org Trash of the user's home ($XDG_DATA_HOME/Trash): an item moves to
// "files/<name>" and gets "info/<name>.trashinfo" with its original path and the deletion time,
// so a file manager can show and restore it.

#include <filesystem>
#include <string>

namespace platform {

struct TrashResult {
  bool trashed = false;
  std::filesystem::path trashedPath;  // where the item went
  std::string error;                  // why not, when not
};

// Moves the item to the home Trash. Items on another file system than the Trash are refused
// (they would have to be copied; their own file system's Trash is not used here).
TrashResult moveItemToTrash(const std::filesystem::path& path);

// The home Trash folder.
std::filesystem::path homeTrashDirectory();

}  // namespace platform
