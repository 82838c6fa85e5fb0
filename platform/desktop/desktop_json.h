#pragma once
// Builds a desktop from a JSON file that lays it out:
//   {
//     "screens": [{"frame": [x, y, w, h], "visibleFrame": [x, y, w, h]}],   bottom-left, y up
//     "mainScreen": 0, "mouse": [x, y], "trusted": true,
//     "wallpaper": ["#rrggbb", "#rrggbb"],                                  top, bottom
//     "applications": [{"pid": 101, "bundleIdentifier": "...", "name": "...",
//                       "bundlePath": "/Applications/X.app", "icon": "x.png" or
//                       {"color": "#rrggbb", "glyph": "X"}, "hidden": false,
//                       "activationPolicy": "regular" | "accessory" | "prohibited",
//                       "agent": false}],
//     "windows": [{"number": 1, "owner": 101, "title": "...", "layer": 0, "alpha": 1.0,
//                  "bounds": [x, y, w, h], "onScreen": true, "minimized": false}],  front first,
//                                                                  bounds top-left, y down
//     "order": [101, 102],                         applications front to back, most recent first
//     "dock": [{"title": "Mail", "bundleIdentifier": "...", "statusLabel": "3"}]
//   }
// Unknown keys are refused, so a misspelt key is not silently ignored. Integers outside their
// type's range are refused with the path of the value; window bounds and the mouse are pulled in
// to kMaxWindowCoordinate; the file, its texts and its lists have the limits below. An icon file
// named by several applications is decoded once and shared.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/data/result.h"
#include "platform/desktop/desktop.h"

namespace platform {

inline constexpr size_t kMaxDesktopFileBytes = 8u << 20;
inline constexpr size_t kMaxDesktopTextBytes = 1024;  // names, titles, identifiers, labels
inline constexpr size_t kMaxDesktopPathBytes = 4096;  // bundle paths, icon files
inline constexpr size_t kMaxScreens = 16;
inline constexpr size_t kMaxApplications = 1000;
inline constexpr size_t kMaxWindows = 10000;
inline constexpr double kMaxScreenSide = 8192;
inline constexpr double kMaxScreenCoordinate = 1e6;
inline constexpr double kMaxWindowCoordinate = 1e7;
// All icon files of one desktop together (each counted once): four of the largest PNG size, or
// a thousand icons of 256 x 256.
inline constexpr uint64_t kMaxDesktopIconPixels = 64u << 20;

// Parses JSON text; relative icon paths are taken from baseDirectory; `source` names the text
// in messages (a file name). The desktop, never null; or an error whose description reads
// "what: problem".
Result<std::shared_ptr<Desktop>> loadDesktopJSON(const std::string& text, const std::string& source,
                                                 const std::string& baseDirectory);
Result<std::shared_ptr<Desktop>> loadDesktopFile(const std::string& path);

}  // namespace platform
