/*
 * Turns a scenario document into a Scenario, made of checked settings, a list of steps and an
 * optional picture file name. build walks the JSON and calls settingValue for each setting and
 * modifierStep or inline code for each step, and each step gets a kind, its key, flags, position
 * or point, and a display text. Every check throws LoadError with a path into the document such as
 * "steps[2].hold". loadScenarioJSON catches these, and the JSON library's exceptions, and returns
 * them as data errors prefixed with the source. loadScenarioFile reads the file under a size limit
 * before parsing, and scenarioSettingsDomain turns the settings into a dictionary.
 */
#include "shell/scenario.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/app/file_io.h"
#include "platform/data/json.h"
#include "platform/desktop/color.h"
#include "switcher/color_data.h"
#include "switcher/settings_keys.h"

using json = nlohmann::json;
using namespace platform;

namespace {

// A type of its own so that the loader can tell the builder's checks apart from the JSON library's
// exceptions.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// where is a path into the document, so a message reads, for example, "settings.IconSize: expected
// an integer".
[[noreturn]] void fail(const std::string& where, const std::string& problem) {
  throw LoadError(where + ": " + problem);
}

enum class SettingKind { Bool, Integer, Float, String, Colour };

// The settings a scenario may give, with the form each is stored in. A name not listed here
// (a misspelling such as "IconSzie") is refused.
const std::map<std::string, SettingKind>& scenarioSettings() {
  using K = SettingKind;
  // Built once, on the first call.
  static const std::map<std::string, SettingKind> table = {
      {keys::IconSize, K::Integer},
      {keys::BadgesSize, K::Integer},
      {keys::ShowOnScreen, K::Integer},
      {keys::CommandKeyIndex, K::Integer},
      {keys::CommandKeyIndexMigrated, K::Integer},
      {keys::ShowAppsIndex, K::Integer},
      {keys::WindowKeyIndex, K::Integer},
      {keys::ThemeIndex, K::Integer},
      {keys::StyleIndex, K::Integer},
      {keys::WindowTransparecy, K::Float},
      {keys::IconSpacing, K::Float},
      {keys::WindowBorderWidth, K::Float},
      {keys::SelectionBorderWidth, K::Float},
      {keys::BorderColor, K::Colour},
      {keys::WindowColor, K::Colour},
      {keys::HighlightedColor, K::Colour},
      {keys::CaptionColor, K::Colour},
      {keys::WindowBorderColor, K::Colour},
      {keys::CommandKey, K::String},
      {keys::LivePreview, K::Bool},
      {keys::ShowHiddenApps, K::Bool},
      {keys::ShiftEnabled, K::Bool},
      {keys::DrawWindowBorder, K::Bool},
      {keys::DrawBorder, K::Bool},
      {keys::ColorsMigrated4, K::Bool},
      {keys::ShowOnActiveScreen, K::Bool},
      {keys::ShowNumKeys, K::Bool},
      {keys::SemitransparentIcons, K::Bool},
      {keys::AppBadges, K::Bool},
      {keys::KSXEnableAutomaticChecks, K::Bool},
      {keys::KSCheckForUpdatesInBackground, K::Bool},
      {keys::UKUpdaterChecksForBetaUpdates, K::Bool},
      {keys::HideMenuBarIcon, K::Bool},
      {keys::WindowSwitchEnabled, K::Bool},
      {keys::UseTildeToWindowSwitch, K::Bool},
      {keys::UseWToWindowSwitch, K::Bool},
      {keys::EnableWindowSwitching, K::Bool},
      {keys::DeminimizeWindows, K::Bool},
      {keys::AlwaysShowFinder, K::Bool},
      {keys::HideCaptions, K::Bool},
      {keys::DisableMouseHover, K::Bool},
      {keys::FullScreenMode, K::Bool},
      {keys::NSApplicationCrashOnExceptions, K::Bool},
  };
  return table;
}

// Converts one value to its setting's stored kind; colours are stored as archived colour data. For
// example, "IconSize": 64 becomes an int64 Value, while 64.5 fails as not an integer.
Value settingValue(const std::string& key, const json& v, const std::string& where) {
  const auto known = scenarioSettings().find(key);
  if (known == scenarioSettings().end()) fail(where, "unknown setting");
  switch (known->second) {
    case SettingKind::Colour: {
      // A value that is not a string fails the same way as a string that does not parse as hex.
      auto c = v.is_string() ? Color::fromHex(v.get<std::string>()) : std::nullopt;
      if (!c) fail(where, "a colour is written \"#rrggbb\" or \"#rrggbbaa\"");
      return Value(archivedColorData(*c));
    }
    case SettingKind::Bool:
      if (!v.is_boolean()) fail(where, "expected true or false");
      return Value(v.get<bool>());
    case SettingKind::Integer:
      // For example, 18446744073709551615 arrives unsigned and is refused, instead of being read
      // as a negative int64.
      if (!v.is_number_integer()) fail(where, "expected an integer");
      // Non-negative numbers arrive unsigned; above the signed range they do not fit the setting.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        fail(where, "out of range for an integer setting");
      return Value(v.get<int64_t>());
    case SettingKind::Float: {
      if (!v.is_number()) fail(where, "expected a number");
      // 1e39 is refused; smaller values are narrowed to the nearest float, so 0.1 is stored
      // inexactly.
      const double d = v.get<double>();
      // Kept in single precision, as the float settings are stored.
      if (std::abs(d) > std::numeric_limits<float>::max()) fail(where, "out of range for a single-precision number");
      return Value(static_cast<float>(d));
    }
    case SettingKind::String:
      if (!v.is_string()) fail(where, "expected a string");
      // The limit counts bytes, not characters.
      if (v.get_ref<const std::string&>().size() > kMaxScenarioTextBytes)
        fail(where, "longer than " + std::to_string(kMaxScenarioTextBytes) + " bytes");
      return Value(v.get<std::string>());
  }
  // Reached only for a kind that no case covers; fail never returns.
  fail(where, "unsupported setting");
}

// A code with no name shows as its number.
std::string displayKey(CGKeyCode code) {
  const char* n = keyCodeName(code);
  return n ? n : std::to_string(code);
}

// Takes one modifier name or a non-empty array of them. The flags are ORed together, the key is
// the last name's key code, and the text joins the names as written. For example, ["Shift","cmd"]
// gives the flags Shift|Command, the key vk::Command and the text "hold Shift+cmd".
ScenarioStep modifierStep(const json& v, const std::string& where, ScenarioStep::Kind kind) {
  ScenarioStep step;
  step.kind = kind;
  std::vector<std::string> names;
  if (v.is_string())
    names.push_back(v.get<std::string>());
  else if (v.is_array() && !v.empty()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) fail(where + "[" + std::to_string(i) + "]", "expected a modifier name");
      names.push_back(v[i].get<std::string>());
    }
  } else {
    // An empty array also ends up here.
    fail(where, "expected a modifier name or a list of them");
  }
  std::string text;
  for (const auto& n : names) {
    auto m = modifierForName(n);
    if (!m) fail(where, "unknown modifier \"" + n + "\" (Command, Shift, Option, Control or CapsLock)");
    step.flags |= m->first;
    step.key = m->second;
    text += (text.empty() ? "" : "+") + n;
  }
  step.text = std::string(kind == ScenarioStep::Kind::Hold ? "hold " : "release ") + text;
  return step;
}

// The top-level keys may only be settings, steps and png, and steps is required; settings keep the
// order in which the parsed object iterates them.
Scenario build(const json& doc) {
  if (!doc.is_object()) fail("scenario", "expected an object");
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (it.key() != "settings" && it.key() != "steps" && it.key() != "png") fail(it.key(), "unknown key");
  Scenario s;
  if (doc.contains("settings")) {
    const json& settings = doc["settings"];
    if (!settings.is_object()) fail("settings", "expected an object of setting names and values");
    for (auto it = settings.begin(); it != settings.end(); ++it)
      s.settings.emplace_back(it.key(), settingValue(it.key(), it.value(), "settings." + it.key()));
  }
  if (!doc.contains("steps")) fail("steps", "missing");
  const json& steps = doc["steps"];
  if (!steps.is_array()) fail("steps", "expected an array");
  // The count is checked before any step is converted.
  if (steps.size() > kMaxScenarioSteps) fail("steps", "at most " + std::to_string(kMaxScenarioSteps) + " steps");
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string where = "steps[" + std::to_string(i) + "]";
    const json& st = steps[i];
    // Each step has exactly one key, so {"key":"tab","hover":1} fails.
    if (!st.is_object() || st.size() != 1)
      fail(where, "expected an object with one of hold, release, key, keyDown, keyUp, hover, click, mouse");
    const std::string kind = st.begin().key();
    const json& v = st.begin().value();
    const std::string w = where + "." + kind;
    ScenarioStep step;
    if (kind == "hold")
      step = modifierStep(v, w, ScenarioStep::Kind::Hold);
    else if (kind == "release")
      step = modifierStep(v, w, ScenarioStep::Kind::Release);
    else if (kind == "key" || kind == "keyDown" || kind == "keyUp") {
      if (!v.is_string()) fail(w, "expected a key name");
      auto code = keyCodeForName(v.get<std::string>());
      if (!code) fail(w, "unknown key \"" + v.get<std::string>() + "\"");
      step.kind = kind == "key"       ? ScenarioStep::Kind::Key
                  : kind == "keyDown" ? ScenarioStep::Kind::KeyDown
                                      : ScenarioStep::Kind::KeyUp;
      step.key = *code;
      // A "key" step shows just the key's name, while keyDown and keyUp put the kind in front of
      // it.
      step.text = (kind == "key" ? "" : kind + " ") + displayKey(*code);
    } else if (kind == "hover" || kind == "click") {
      // Unsigned values above the signed range must not wrap into the accepted range.
      if (!v.is_number_integer() || (v.is_number_unsigned() ? v.get<uint64_t>() > 1000 : v.get<int64_t>() < 0))
        fail(w, "expected a cell position from 0 (the first cell) to 1000");
      // Non-negative integers arrive unsigned and are held to 1000, negative ones arrive signed
      // and fail, so the int cast below cannot overflow: 1001 and -1 fail, while 0 and 1000 pass.
      step.kind = kind == "hover" ? ScenarioStep::Kind::Hover : ScenarioStep::Kind::Click;
      step.position = static_cast<int>(v.get<int64_t>());
      step.text = kind + " over cell " + std::to_string(step.position);
    } else if (kind == "mouse" || kind == "clickAt") {
      if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) fail(w, "expected [x, y]");
      step.kind = kind == "mouse" ? ScenarioStep::Kind::Mouse : ScenarioStep::Kind::ClickAt;
      // Far beyond every screen the pointer is nowhere; keep its arithmetic exact and bounded.
      auto coordinate = [](double c) { return std::clamp(c, -kMaxScenarioCoordinate, kMaxScenarioCoordinate); };
      // The point is clamped, but the text dumps the values as written, so a clamped coordinate
      // still shows its original number.
      step.point = {coordinate(v[0].get<double>()), coordinate(v[1].get<double>())};
      step.text = (kind == "mouse" ? "mouse to (" : "click at (") + v[0].dump() + ", " + v[1].dump() + ")";
    } else {
      // Uses where, not w, because the kind itself is what is unknown.
      fail(where, "unknown step \"" + kind + "\"");
    }
    s.steps.push_back(step);
  }
  if (doc.contains("png")) {
    // The name must be a non-empty string within kMaxScenarioPathBytes bytes.
    if (!doc["png"].is_string() || doc["png"].get<std::string>().empty()) fail("png", "expected a file name");
    if (doc["png"].get_ref<const std::string&>().size() > kMaxScenarioPathBytes)
      fail("png", "longer than " + std::to_string(kMaxScenarioPathBytes) + " bytes");
    s.png = doc["png"].get<std::string>();
  }
  return s;
}

}  // namespace

// Matching ignores case. The aliases are tried first, then codes 0 to 127 whose names are a single
// character, so "A" matches a one-letter name once lowered. Longer names are reachable only
// through the aliases.
std::optional<CGKeyCode> keyCodeForName(const std::string& name) {
  static const std::vector<std::pair<std::string, CGKeyCode>> aliases = {
      {"tab", vk::Tab},          {"escape", vk::Escape}, {"esc", vk::Escape},     {"left", vk::LeftArrow},
      {"right", vk::RightArrow}, {"up", vk::UpArrow},    {"down", vk::DownArrow}, {"space", vk::Space},
      {"return", vk::Return},    {"grave", vk::Grave},   {"`", vk::Grave},        {"delete", vk::Delete}};
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [n, code] : aliases)
    if (n == lower) return code;
  for (int code = 0; code < 128; ++code) {
    const char* n = keyCodeName(code);
    if (!n) continue;
    std::string ln = n;
    std::transform(ln.begin(), ln.end(), ln.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ln == lower && ln.size() == 1) return static_cast<CGKeyCode>(code);
  }
  return std::nullopt;
}

// Matching ignores case and accepts the short forms; returns the flag together with the modifier's
// own key code.
std::optional<std::pair<CGEventFlags, CGKeyCode>> modifierForName(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "command" || lower == "cmd") return std::make_pair(kCGEventFlagMaskCommand, vk::Command);
  if (lower == "shift") return std::make_pair(kCGEventFlagMaskShift, vk::Shift);
  if (lower == "option" || lower == "alt") return std::make_pair(kCGEventFlagMaskAlternate, vk::Option);
  if (lower == "control" || lower == "ctrl") return std::make_pair(kCGEventFlagMaskControl, vk::Control);
  if (lower == "capslock") return std::make_pair(kCGEventFlagMaskAlphaShift, vk::CapsLock);
  return std::nullopt;
}

Result<Scenario> loadScenarioJSON(const std::string& text, const std::string& source) {
  // Syntax errors, nesting past the parser's depth limit, and numbers no double holds (1e400).
  auto parsed = parseJson(text);
  // Parse failures come back as a result and are never thrown.
  if (!parsed) return dataError(source + ": not valid JSON: " + jsonParseProblem(parsed.error()));
  json doc = std::move(parsed).value();
  // The builder's checks unwind to here; nothing thrown leaves the loader.
  try {
    return build(doc);
  } catch (const LoadError& e) {
    return dataError(source + ": " + e.what());
  } catch (const json::exception& e) {
    return dataError(source + ": " + jsonErrorText(e));
  }
}

Result<Scenario> loadScenarioFile(const std::string& path) {
  // Reading stops at kMaxScenarioFileBytes and follows a final symbolic link.
  auto bytes = readRegularFile(path, kMaxScenarioFileBytes, FinalLink::Followed);
  if (!bytes) return std::move(bytes).error();  // "PATH: problem"
  // The path serves as the source, so every message starts with it.
  return loadScenarioJSON(std::string(bytes->begin(), bytes->end()), path);
}

ValueDictionary scenarioSettingsDomain(const Scenario& scenario) {
  ValueDictionary domain;
  // A key given twice takes its later value.
  for (const auto& [key, value] : scenario.settings) domain.insert_or_assign(key, value);
  return domain;
}
