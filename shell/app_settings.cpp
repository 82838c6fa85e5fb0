/*
 * Writes the settings the launch needs when nothing is stored for them, and runs two one-time
 * migrations guarded by marker keys, all through the shared user defaults. A table of key, writer
 * and colour flag drives each missing-value step, and runLaunchDefaultsAndMigrations fixes the
 * order, since later steps read or overwrite what earlier ones wrote. The telemetry helpers take
 * their values from the environment or the settings, else from built-in ones.
 */
#include "shell/app_settings.h"

#include <cstdlib>
#include <functional>

#include "platform/desktop/color.h"
#include "switcher/color_data.h"
#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"

using platform::Color;
using platform::Value;

namespace {

// One default: its key, the writer that stores its value, and whether it is a colour, which picks
// the presence test in missing().
struct Default {
  const char* key;
  std::function<void()> write;
  bool colour;
};

void writeValue(const char* key, Value v) {
  userDefaults().setObject(std::move(v), key);
  userDefaults().synchronize();
}

void writeColour(const char* key, Color c) {
  setColorForKey(c, key);
  userDefaults().synchronize();
}

// A key is missing when nothing is stored under it; a colour key when no data is stored there.
bool missing(const Default& d) { return d.colour ? !hasDataForKey(d.key) : !userDefaults().containsKey(d.key); }

// Only absent keys are written, so values the user changed survive every launch; running the same
// list twice writes nothing the second time.
void writeEachMissing(const std::vector<Default>& defaults) {
  for (const auto& d : defaults)
    if (missing(d)) d.write();
}

// Built once on first use; its order is both the writing order and the order firstLaunchKeys
// reports.
const std::vector<Default>& stepOneDefaults() {
  static const std::vector<Default> defaults = {
      {keys::IconSize, [] { writeValue(keys::IconSize, Value(int64_t(1))); }, false},
      {keys::BadgesSize, [] { writeValue(keys::BadgesSize, Value(int64_t(0))); }, false},
      {keys::BorderColor, [] { writeColour(keys::BorderColor, Color::white()); }, true},
      {keys::WindowColor,
       [] {
         writeColour(keys::WindowColor, Color{0, 0, 0, 1});
       },
       true},
      {keys::HighlightedColor,
       [] {
         writeColour(keys::HighlightedColor, Color{0, 0, 0, 1});
       },
       true},
      {keys::CaptionColor, [] { writeColour(keys::CaptionColor, Color::white()); }, true},
      {keys::CommandKey, [] { writeValue(keys::CommandKey, Value("⌘ (Command)")); }, false},
      {keys::LivePreview, [] { writeValue(keys::LivePreview, Value(true)); }, false},
      {keys::ShowHiddenApps, [] { writeValue(keys::ShowHiddenApps, Value(false)); }, false},
      {keys::ShiftEnabled, [] { writeValue(keys::ShiftEnabled, Value(false)); }, false},
      {keys::WindowTransparecy, [] { writeValue(keys::WindowTransparecy, Value(0.9f)); }, false},
      {keys::DrawWindowBorder, [] { writeValue(keys::DrawWindowBorder, Value(true)); }, false},
      {keys::WindowBorderColor, [] { writeColour(keys::WindowBorderColor, Color::white()); }, true},
      {keys::DrawBorder, [] { writeValue(keys::DrawBorder, Value(true)); }, false},
      {keys::IconSpacing, [] { writeValue(keys::IconSpacing, Value(20.0f)); }, false},
      {keys::WindowBorderWidth, [] { writeValue(keys::WindowBorderWidth, Value(3.0f)); }, false},
      {keys::SelectionBorderWidth, [] { writeValue(keys::SelectionBorderWidth, Value(2.5f)); }, false},
  };
  return defaults;
}

}  // namespace

// Derived from the same table, so a default added there also appears here, at the same position.
const std::vector<std::string>& AppSettings::firstLaunchKeys() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& d : stepOneDefaults()) out.push_back(d.key);
    return out;
  }();
  return names;
}

void AppSettings::writeMissingDefaults() { writeEachMissing(stepOneDefaults()); }

void AppSettings::migrateColors() {
  auto& defaults = userDefaults();
  // Once the marker is true the whole migration is skipped; it is set before the colour writes,
  // and one synchronize at the end follows them all.
  if (defaults.boolForKey(keys::ColorsMigrated4)) return;
  defaults.setBool(true, keys::ColorsMigrated4);
  // These three colours are replaced whatever is stored, while the two border colours below are
  // written only when nothing is stored for them.
  setColorForKey(Color{0.258824, 0.258824, 0.258824, 0.8}, keys::WindowColor);
  setColorForKey(Color{0, 0, 0, 1}, keys::HighlightedColor);
  setColorForKey(Color::white(), keys::CaptionColor);
  if (!hasDataForKey(keys::WindowBorderColor)) setColorForKey(Color::white(), keys::WindowBorderColor);
  if (!hasDataForKey(keys::BorderColor)) setColorForKey(Color::white(), keys::BorderColor);
  // On a fresh store step 1 has just written 0.9 here, so a first launch ends with 0.7.
  defaults.setFloat(0.7f, keys::WindowTransparecy);
  defaults.setBool(true, keys::DrawWindowBorder);
  defaults.setBool(true, keys::DrawBorder);
  defaults.synchronize();
}

void AppSettings::writeScreenDefaults() {
  // The same missing-only rule as step 1, with its table built anew on each call.
  writeEachMissing({
      {keys::ShowOnActiveScreen, [] { writeValue(keys::ShowOnActiveScreen, Value(true)); }, false},
      {keys::ShowNumKeys, [] { writeValue(keys::ShowNumKeys, Value(true)); }, false},
      {keys::ShowOnScreen, [] { writeValue(keys::ShowOnScreen, Value(int64_t(1))); }, false},
  });
}

void AppSettings::migrateActivationKey() {
  auto& defaults = userDefaults();
  // Present under any value, the marker says the migration ran.
  if (defaults.containsKey(keys::CommandKeyIndexMigrated)) return;
  // The stored name maps to an index: Control gives 1, Option gives 2, and anything else, a
  // missing value or the Command name step 1 writes included, gives 0. A stored Option name, for
  // example, leaves 2 in both CommandKeyIndex and the marker.
  const auto name = defaults.stringForKey(keys::CommandKey);
  int64_t index = 0;
  if (name == "⌃ (Control)")
    index = 1;
  else if (name == "⌥ (Option)")
    index = 2;
  defaults.setInteger(index, keys::CommandKeyIndex);
  defaults.setInteger(index, keys::CommandKeyIndexMigrated);
  defaults.synchronize();
}

void AppSettings::writeIconDefaults() {
  writeEachMissing({
      {keys::SemitransparentIcons, [] { writeValue(keys::SemitransparentIcons, Value(true)); }, false},
      {keys::AppBadges, [] { writeValue(keys::AppBadges, Value(true)); }, false},
  });
}

// Step 1 must come first: it writes the Command name that step 4 reads, and the 0.9 transparency
// that step 2 replaces.
void AppSettings::runLaunchDefaultsAndMigrations() {
  writeMissingDefaults();
  migrateColors();
  writeScreenDefaults();
  migrateActivationKey();
  writeIconDefaults();
}

void AppSettings::writeLateDefaults() {
  // Written only when absent, so a stored index, 0 included, is kept.
  if (!userDefaults().containsKey(keys::ShowAppsIndex)) writeValue(keys::ShowAppsIndex, Value(int64_t(0)));
}

namespace {
constexpr const char* kTelemetryAppSecretKey = "TelemetryAppSecret";
constexpr const char* kTelemetryLogUrlKey = "TelemetryLogUrl";
constexpr const char* kTelemetryLogUrlVariable = "KESTRIX_TELEMETRY_LOG_URL";
constexpr const char* kDefaultTelemetryAppSecret = "5f2a8c31-7e4d-4b90-a6c2-19d3e8f07b54";
}  // namespace

std::string AppSettings::telemetryAppSecret() {
  auto secret = userDefaults().stringForKey(kTelemetryAppSecretKey);
  // An empty stored string counts as none and falls back to the built-in secret.
  return secret && !secret->empty() ? *secret : kDefaultTelemetryAppSecret;
}

std::optional<std::string> AppSettings::telemetryLogUrl() {
  // The environment variable wins over the setting; set but empty, it counts as unset, as an empty
  // setting does.
  if (const char* url = std::getenv(kTelemetryLogUrlVariable); url != nullptr && *url != '\0') return std::string(url);
  auto url = userDefaults().stringForKey(kTelemetryLogUrlKey);
  if (url && !url->empty()) return url;
  return std::nullopt;
}

void AppSettings::registerTelemetryDefaults() {
  userDefaults().registerDefaults({{"NSApplicationCrashOnExceptions", Value(false)}});
}
