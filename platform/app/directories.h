#pragma once
// The per-user base folders of the XDG base-directory rules. Each is the environment variable
// when it holds an absolute path, else the standard default under $HOME:
//   data   $XDG_DATA_HOME   ~/.local/share
//   config $XDG_CONFIG_HOME ~/.config
//   cache  $XDG_CACHE_HOME  ~/.cache
// Read at every call (nothing is cached here), so tests can point them at a temporary folder.
// The folders are not created here.

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

std::filesystem::path userDataDirectory();
std::filesystem::path userConfigDirectory();
std::filesystem::path userCacheDirectory();

// $HOME, else the password database's home of the current user, else empty: never a shared
// folder in its place. The folders above are then empty too unless their variable is set; a
// program checks homeDirectoryProblem() at start and refuses to run without a home.
std::filesystem::path userHomeDirectory();
// The password database's home of the current user, whatever $HOME says; empty when it names none.
std::filesystem::path accountHomeDirectory();
// Why there is no home folder ("no home folder: ..."), or nullopt when there is one.
std::optional<std::string> homeDirectoryProblem();

}  // namespace platform
