#pragma once
// Reading what clients put on their windows, which any client may fill with anything: icons whose
// sizes do not add up, names that are not UTF-8, desktop entries that do not parse. Each reader
// answers what is sound, or nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/image.h"

namespace platform::x11 {

// Icons larger than this on either side are refused (no real icon is; a hostile one could ask
// for gigabytes).
inline constexpr uint32_t kMaxIconSide = 1024;

// Whether an icon of `side` pixels (its larger side) serves a cell of `wanted` pixels better than
// one of `current` (0: none yet): the smallest that is at least the cell's size, as it only ever
// shrinks, else the largest.
bool betterIconSide(uint32_t side, uint32_t current, int wanted);
// The icon of a _NET_WM_ICON value (width, height, then width×height ARGB words, repeated) that
// betterIconSide chooses for `wanted` pixels; none when no entry is sound.
std::optional<Image> iconFromNetWmIcon(const uint32_t* words, size_t count, int wanted);

// A window name as text: valid UTF-8 as it stands, anything else with its bad bytes replaced,
// control characters dropped, cut at 256 bytes.
std::string windowText(std::string_view bytes);

// The bytes of a property of type STRING as UTF-8. ICCCM makes them Latin-1; bytes that already
// are valid UTF-8 stay as they are, as many clients write UTF-8 under that type.
std::string stringPropertyText(std::string_view bytes);

// WM_CLASS: "instance\0class\0".
struct WindowClass {
  std::string instance, className;
};
WindowClass parseWindowClass(std::string_view bytes);

// A freedesktop desktop entry that names an application.
struct DesktopEntry {
  std::string id;    // the file name without ".desktop", e.g. "org.example.Editor"
  std::string name;  // Name=
  std::string icon;  // Icon=
};
// Looks for the entry of a window class: StartupWMClass equal to the class or instance, else a file
// named after either (case-insensitive), in $XDG_DATA_HOME/applications then each of
// $XDG_DATA_DIRS/applications. Hidden and NoDisplay-only entries still name the application.
std::optional<DesktopEntry> findDesktopEntry(const WindowClass& wmClass);
// The picture of an entry's Icon=: an absolute PNG path as it stands, else the name looked up as
// PNG in the hicolor icon theme (the size nearest 128 first) and in pixmaps, under
// $XDG_DATA_HOME and $XDG_DATA_DIRS. Files over 4 MiB are not read.
std::optional<Image> themeIcon(const std::string& icon);
// Reads one entry file; none when it has no [Desktop Entry] group with a Name.
std::optional<DesktopEntry> readDesktopEntry(const std::string& path);

}  // namespace platform::x11
