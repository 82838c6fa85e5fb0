/*
 * Holds two JSON documents as raw string literals: a desktop of one screen, eight applications and
 * nine windows, and a scenario of settings plus key steps.
 */
#include "shell/builtin.h"

// Windows name their application by pid in owner, so Editor (104) owns two, one of them on layer
// 3. The mouse sits at the screen's centre, half of 1440 by 900. The order list has six pids,
// leaving out 107 and 108, the accessory and the prohibited application; dock entries name
// applications by title, and only the first adds a bundle identifier.
const char* const kBuiltinDesktopJSON = R"json({
  "screens": [{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 70, 1440, 808]}],
  "mouse": [720, 450],
  "wallpaper": ["#2b4162", "#6a8caf"],
  "applications": [
    {"pid": 101, "bundleIdentifier": "com.apple.finder", "name": "Files",
     "bundlePath": "/System/Applications/Files.app", "icon": {"color": "#3d8bfd", "glyph": "F"}},
    {"pid": 102, "bundleIdentifier": "org.kestrix.demo.mail", "name": "Mail",
     "bundlePath": "/Applications/Mail.app", "icon": {"color": "#2f9e44", "glyph": "M"}},
    {"pid": 103, "bundleIdentifier": "org.kestrix.demo.browser", "name": "Browser",
     "bundlePath": "/Applications/Browser.app", "icon": {"color": "#f08c00", "glyph": "B"}},
    {"pid": 104, "bundleIdentifier": "org.kestrix.demo.editor", "name": "Editor",
     "bundlePath": "/Applications/Editor.app", "icon": {"color": "#7048e8", "glyph": "E"}},
    {"pid": 105, "bundleIdentifier": "org.kestrix.demo.terminal", "name": "Terminal",
     "bundlePath": "/Applications/Terminal.app", "icon": {"color": "#343a40", "glyph": ">"}},
    {"pid": 106, "bundleIdentifier": "org.kestrix.demo.music", "name": "Music",
     "bundlePath": "/Applications/Music.app", "icon": {"color": "#e03131", "glyph": "♪"}, "hidden": true},
    {"pid": 107, "bundleIdentifier": "org.kestrix.demo.clipboard", "name": "Clipboard",
     "bundlePath": "/Applications/Clipboard.app", "activationPolicy": "accessory"},
    {"pid": 108, "bundleIdentifier": "com.apple.dock", "name": "Dock",
     "bundlePath": "/System/Library/CoreServices/Dock.app", "activationPolicy": "prohibited"}
  ],
  "windows": [
    {"number": 11, "owner": 104, "title": "notes.md", "bounds": [180, 90, 860, 600]},
    {"number": 12, "owner": 104, "title": "Palette", "layer": 3, "bounds": [1060, 120, 220, 300]},
    {"number": 21, "owner": 102, "title": "Inbox (3)", "bounds": [320, 160, 900, 560]},
    {"number": 31, "owner": 103, "title": "Start page", "bounds": [80, 60, 1100, 700]},
    {"number": 41, "owner": 105, "title": "~/work", "bounds": [700, 420, 640, 380]},
    {"number": 51, "owner": 101, "title": "Documents", "bounds": [60, 300, 620, 420]},
    {"number": 61, "owner": 106, "title": "Library", "bounds": [400, 200, 700, 500]},
    {"number": 71, "owner": 107, "title": "Clipboard", "alpha": 0.99, "bounds": [1200, 40, 220, 160]},
    {"number": 81, "owner": 108, "title": "Dock", "layer": 20, "bounds": [300, 830, 840, 70]}
  ],
  "order": [104, 102, 103, 105, 101, 106],
  "dock": [
    {"title": "Files", "bundleIdentifier": "com.apple.finder"},
    {"title": "Mail", "statusLabel": "3"},
    {"title": "Browser"},
    {"title": "Editor"},
    {"title": "Terminal", "statusLabel": "12"},
    {"title": "Music"}
  ]
})json";

// The settings use keys the shell's settings code also writes, such as CommandKeyIndex and
// ShowOnScreen. Each step holds, presses or releases one key, and every hold is matched by a later
// release of the same key, so no modifier is left down at the end.
const char* const kBuiltinScenarioJSON = R"json({
  "settings": {"CommandKeyIndex": 0, "ShowAppsIndex": 0, "ShowHiddenApps": false, "HideCaptions": false,
               "AppBadges": true, "ShowNumKeys": true, "IconSize": 2, "ShowOnScreen": 1},
  "steps": [
    {"hold": "Command"},
    {"key": "Tab"},
    {"key": "Tab"},
    {"key": "H"},
    {"release": "Command"},
    {"hold": "Option"},
    {"key": "Tab"},
    {"key": "Tab"},
    {"release": "Option"}
  ]
})json";
