#pragma once
// What `--settings PATH` may name: nothing yet (the store creates the file), or a regular file
// that is a settings file of ours (a keyed archive, damaged or not: the store itself deals with
// a damaged one). Anything else the user has there (a folder, a device, a FIFO, a socket, a
// symbolic link, a file in another format) is refused before the store could rename or replace
// it. A bare name means the current folder.

#include <filesystem>
#include <string>

struct SettingsPathCheck {
  std::filesystem::path path;  // absolute, when accepted
  std::string problem;         // what is wrong, when refused ("is a folder, not a settings file")
};

SettingsPathCheck checkSettingsPath(const std::string& path);
