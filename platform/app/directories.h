#pragma once
// The per-user base folders of the XDG base-directory rules. Each is the environment variable
// when it holds an absolute path, else the standard default under $HOME:
//   data   $XDG_DATA_HOME   ~/.local/share
//   config $XDG_CONFIG_HOME ~/.config
//   cache  $XDG_CACHE_HOME  ~/.cache
// Read at every call (nothing is cached here), so tests can point them at a temporary folder.
// The folders are not created here.

#include <filesystem>

namespace platform {

std::filesystem::path userDataDirectory();
std::filesystem::path userConfigDirectory();
std::filesystem::path userCacheDirectory();

// $HOME, else the password database's home of the current user, else "/tmp" as a last resort.
std::filesystem::path userHomeDirectory();

}  // namespace platform
