#pragma once
// A scenario: settings to apply and the input a person gives, step by step, read from JSON:
//   {
//     "settings": {"IconSize": 2, "WindowColor": "#424242cc", ...},   colours as "#rrggbb[aa]"
//     "steps": [
//       {"hold": "Command"}, {"hold": ["Command", "Shift"]}, {"release": "Command"},
//       {"key": "Tab"}, {"keyDown": "Tab"}, {"keyUp": "Tab"},
//       {"hover": 2}, {"click": 2},                      a cell of the panel, by position
//       {"mouse": [x, y]}, {"clickAt": [x, y]}             global top-left coordinates
//     ],
//     "png": "panel.png"                                  where the panel picture goes
//   }
// Only the application's own setting names are taken, each in its own form (a misspelt name is
// refused like an unknown key); the settings hold for the run only and are never stored.
// Numbers outside their setting's range are refused with the value's path.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/data/result.h"
#include "platform/data/value.h"
#include "platform/desktop/event.h"

inline constexpr size_t kMaxScenarioFileBytes = 1u << 20;
inline constexpr size_t kMaxScenarioSteps = 1000;
inline constexpr size_t kMaxScenarioTextBytes = 1024;
inline constexpr size_t kMaxScenarioPathBytes = 4096;
inline constexpr double kMaxScenarioCoordinate = 1e7;

struct ScenarioStep {
  enum class Kind { Hold, Release, Key, KeyDown, KeyUp, Hover, Click, Mouse, ClickAt };
  Kind kind = Kind::Key;
  platform::CGEventFlags flags = 0;  // Hold, Release: the modifiers
  platform::CGKeyCode key = 0;       // Key*, and the modifier key of Hold/Release
  int position = 0;                  // Hover, Click
  platform::Point point;             // Mouse, ClickAt
  std::string text;                  // how the step reads in the transcript
};

struct Scenario {
  std::vector<std::pair<std::string, platform::Value>> settings;
  std::vector<ScenarioStep> steps;
  std::string png;
};

// The scenario, or an error whose description reads "what: problem".
platform::Result<Scenario> loadScenarioJSON(const std::string& text, const std::string& source);
platform::Result<Scenario> loadScenarioFile(const std::string& path);
// The scenario's settings as one domain (a later entry for the same name wins), for the
// settings store's volatile domain.
platform::ValueDictionary scenarioSettingsDomain(const Scenario& scenario);

// A key's code by its name ("Tab", "H", "5", "Left", "Escape", "`"); none for unknown names.
std::optional<platform::CGKeyCode> keyCodeForName(const std::string& name);
// A modifier's flag bit and key code by name ("Command", "Shift", "Option", "Control", "CapsLock").
std::optional<std::pair<platform::CGEventFlags, platform::CGKeyCode>> modifierForName(const std::string& name);
