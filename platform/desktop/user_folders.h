#pragma once
// The user's folders as the desktop names them (the xdg-user-dirs settings in
// "$XDG_CONFIG_HOME/user-dirs.dirs"), read through GLib. GLib reads them once per process; they
// are read again at every call here, so a change made while the program runs is seen.

#include <filesystem>

namespace platform {

// The download folder the user's desktop uses (XDG_DOWNLOAD_DIR of user-dirs.dirs, often
// translated, e.g. "~/Téléchargements"); empty when the settings name none.
std::filesystem::path userDownloadFolder();

}  // namespace platform
