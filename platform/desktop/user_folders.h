#pragma once
// The user's folders as the desktop names them (the xdg-user-dirs settings in
// "$XDG_CONFIG_HOME/user-dirs.dirs"), read through GLib. The file is read again at every call, so
// a change made while the program runs is seen; where it lies (HOME, XDG_CONFIG_HOME) is fixed at
// GLib's first use in the process.

#include <filesystem>

namespace platform {

// The download folder the user's desktop uses (XDG_DOWNLOAD_DIR of user-dirs.dirs, often
// translated, e.g. "~/Téléchargements"); empty when the settings name none.
std::filesystem::path userDownloadFolder();

}  // namespace platform
