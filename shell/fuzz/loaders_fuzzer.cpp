// A coverage-guided fuzz target for the program's two loaders: the first byte picks the desktop
// or the scenario loader, the rest is the file. What loads is then used as the program uses it:
// a loaded desktop plays the built-in switch (panel laid out and drawn at every step, the whole
// screen drawn at the end); a loaded scenario plays on the built-in desktop with its settings
// for that run. Built and run by tools/fuzz-loaders.sh (clang's libFuzzer, with AddressSanitizer
// and UndefinedBehaviorSanitizer); not part of the normal build.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "platform/desktop/desktop_json.h"
#include "platform/settings/settings.h"
#include "shell/app_settings.h"
#include "shell/builtin.h"
#include "shell/scenario.h"
#include "shell/scenario_player.h"
#include "switcher/switcher.h"
#include "platform/settings/user_defaults.h"

namespace {

std::unique_ptr<platform::Settings> gStore;
std::unique_ptr<ScopedUserDefaults> gScope;

void play(const std::shared_ptr<platform::Desktop>& desktop, const Scenario& scenario, bool drawScreen) {
  platform::Desktop::setCurrent(desktop);
  {
    Switcher switcher(Switcher::facetsOf(*desktop), false);
    std::ostringstream transcript;
    ScenarioPlayer player(desktop, scenario, transcript);
    player.setRecordsScreen(drawScreen);
    player.playSynchronously();
  }
  platform::Desktop::setCurrent(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A home of its own, so nothing of the user's is read or written.
  char pattern[] = "/tmp/kestrix-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  ::setenv("HOME", pattern, 1);
  ::setenv("XDG_CONFIG_HOME", (std::string(pattern) + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (std::string(pattern) + "/cache").c_str(), 1);
  gStore = std::make_unique<platform::Settings>(std::filesystem::path(pattern) / "settings");
  gScope = std::make_unique<ScopedUserDefaults>(*gStore);
  AppSettings::runLaunchDefaultsAndMigrations();
  AppSettings::writeLateDefaults();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    const auto loaded = loadScenarioJSON(text, "fuzz");
    if (!loaded) return 0;
    const auto desktop = platform::loadDesktopJSON(kBuiltinDesktopJSON, "built-in", ".");
    userDefaults().setVolatileDomain(scenarioSettingsDomain(*loaded));
    play(desktop.valueOr(nullptr), *loaded, false);
    userDefaults().setVolatileDomain({});
  } else {
    // Icon files are looked up in a folder that does not exist.
    const auto loaded = platform::loadDesktopJSON(text, "fuzz", "/nonexistent-kestrix-fuzz");
    if (!loaded) return 0;
    const auto scenario = loadScenarioJSON(kBuiltinScenarioJSON, "built-in");
    play(*loaded, *scenario, true);
  }
  return 0;
}
