#include "shell/scenario.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/desktop/color.h"
#include "switcher/color_data.h"
#include "switcher/settings_keys.h"

using json = nlohmann::json;
using namespace platform;

namespace {

struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& where, const std::string& problem) { throw LoadError(where + ": " + problem); }

const std::set<std::string>& colourKeys() {
  static const std::set<std::string> k = {keys::BorderColor, keys::WindowColor, keys::HighlightedColor,
                                          keys::CaptionColor, keys::WindowBorderColor};
  return k;
}

Value settingValue(const std::string& key, const json& v, const std::string& where) {
  if (colourKeys().count(key)) {
    if (!v.is_string()) fail(where, "a colour is written \"#rrggbb\" or \"#rrggbbaa\"");
    auto c = Color::fromHex(v.get<std::string>());
    if (!c) fail(where, "a colour is written \"#rrggbb\" or \"#rrggbbaa\"");
    return Value(archivedColorData(*c));
  }
  if (v.is_boolean()) return Value(v.get<bool>());
  if (v.is_number_integer()) return Value(v.get<int64_t>());
  if (v.is_number_float()) return Value(v.get<double>());
  if (v.is_string()) return Value(v.get<std::string>());
  fail(where, "expected true, false, a number or a string");
}

std::string displayKey(CGKeyCode code) {
  const char* n = keyCodeName(code);
  return n ? n : std::to_string(code);
}

ScenarioStep modifierStep(const json& v, const std::string& where, ScenarioStep::Kind kind) {
  ScenarioStep step;
  step.kind = kind;
  std::vector<std::string> names;
  if (v.is_string()) names.push_back(v.get<std::string>());
  else if (v.is_array() && !v.empty()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) fail(where + "[" + std::to_string(i) + "]", "expected a modifier name");
      names.push_back(v[i].get<std::string>());
    }
  } else {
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
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string where = "steps[" + std::to_string(i) + "]";
    const json& st = steps[i];
    if (!st.is_object() || st.size() != 1) fail(where, "expected an object with one of hold, release, key, keyDown, keyUp, hover, click, mouse");
    const std::string kind = st.begin().key();
    const json& v = st.begin().value();
    const std::string w = where + "." + kind;
    ScenarioStep step;
    if (kind == "hold") step = modifierStep(v, w, ScenarioStep::Kind::Hold);
    else if (kind == "release") step = modifierStep(v, w, ScenarioStep::Kind::Release);
    else if (kind == "key" || kind == "keyDown" || kind == "keyUp") {
      if (!v.is_string()) fail(w, "expected a key name");
      auto code = keyCodeForName(v.get<std::string>());
      if (!code) fail(w, "unknown key \"" + v.get<std::string>() + "\"");
      step.kind = kind == "key" ? ScenarioStep::Kind::Key : kind == "keyDown" ? ScenarioStep::Kind::KeyDown : ScenarioStep::Kind::KeyUp;
      step.key = *code;
      step.text = (kind == "key" ? "" : kind + " ") + displayKey(*code);
    } else if (kind == "hover" || kind == "click") {
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 1000)
        fail(w, "expected a cell position (0 for the first cell)");
      step.kind = kind == "hover" ? ScenarioStep::Kind::Hover : ScenarioStep::Kind::Click;
      step.position = static_cast<int>(v.get<int64_t>());
      step.text = kind + " over cell " + std::to_string(step.position);
    } else if (kind == "mouse") {
      if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) fail(w, "expected [x, y]");
      step.kind = ScenarioStep::Kind::Mouse;
      step.point = {v[0].get<double>(), v[1].get<double>()};
      step.text = "mouse to (" + v[0].dump() + ", " + v[1].dump() + ")";
    } else {
      fail(where, "unknown step \"" + kind + "\"");
    }
    s.steps.push_back(step);
  }
  if (doc.contains("png")) {
    if (!doc["png"].is_string() || doc["png"].get<std::string>().empty()) fail("png", "expected a file name");
    s.png = doc["png"].get<std::string>();
  }
  return s;
}

}  // namespace

std::optional<CGKeyCode> keyCodeForName(const std::string& name) {
  static const std::vector<std::pair<std::string, CGKeyCode>> aliases = {
      {"tab", vk::Tab}, {"escape", vk::Escape}, {"esc", vk::Escape}, {"left", vk::LeftArrow},
      {"right", vk::RightArrow}, {"up", vk::UpArrow}, {"down", vk::DownArrow}, {"space", vk::Space},
      {"return", vk::Return}, {"grave", vk::Grave}, {"`", vk::Grave}, {"delete", vk::Delete}};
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

ScenarioLoadResult loadScenarioJSON(const std::string& text, const std::string& source) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    const auto pos = what.find("] ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    return {std::nullopt, source + ": not valid JSON: " + what};
  }
  try {
    return {build(doc), ""};
  } catch (const LoadError& e) {
    return {std::nullopt, source + ": " + e.what()};
  } catch (const json::exception& e) {
    return {std::nullopt, source + ": " + e.what()};
  }
}

ScenarioLoadResult loadScenarioFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {std::nullopt, path + ": is a folder, not a file"};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, path + ": " + (std::filesystem::exists(path, ec) ? "cannot be read" : "no such file")};
  std::stringstream ss;
  ss << in.rdbuf();
  return loadScenarioJSON(ss.str(), path);
}
