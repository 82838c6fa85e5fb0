#pragma once
// The program's built-in desktop (a handful of applications on one screen) and scenario (hold
// Command, Tab twice, hide the selection, release).

extern const char* const kBuiltinDesktopJSON;
extern const char* const kBuiltinScenarioJSON;
