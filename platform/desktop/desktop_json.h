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
// Unknown keys are refused, so a misspelt key is not silently ignored.

#include <memory>
#include <string>

#include "platform/desktop/desktop.h"

namespace platform {

struct DesktopLoadResult {
  std::shared_ptr<Desktop> desktop;  // none on failure
  std::string error;                 // "what: problem" on failure
};

// Parses JSON text; relative icon paths are taken from baseDirectory; `source` names the text
// in messages (a file name).
DesktopLoadResult loadDesktopJSON(const std::string& text, const std::string& source,
                                  const std::string& baseDirectory);
DesktopLoadResult loadDesktopFile(const std::string& path);

}  // namespace platform
