// kestrix: runs the launch sequence against a simulated desktop and plays a scenario on it,
// printing a transcript of the switch and writing the panel as PNG.
//
//   kestrix [--desktop FILE] [--scenario FILE] [--png FILE] [--screen-png FILE] [--window-png FILE]
//           [--settings FILE]
//
// Without arguments it uses a built-in desktop and scenario.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/desktop/desktop_json.h"
#include "platform/exec/executor.h"
#include "platform/settings/settings.h"
#include "shell/app_delegate.h"
#include "shell/builtin.h"
#include "shell/scenario.h"
#include "shell/scenario_player.h"
#include "switcher/switcher.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "platform/settings/user_defaults.h"
#include "switcher/window_switcher_manager.h"

namespace {

void usage(std::FILE* to) {
  std::fputs(
      "usage: kestrix [--desktop FILE] [--scenario FILE] [--png FILE] [--screen-png FILE] [--settings FILE]\n"
      "  --desktop FILE   the simulated desktop, as JSON (default: a built-in desktop)\n"
      "  --scenario FILE  the input to play, as JSON (default: hold Command, Tab twice, H, release)\n"
      "  --png FILE       where to write the panel picture (default: the scenario's \"png\", else\n"
      "                   kestrix-panel.png in the user's cache folder)\n"
      "  --screen-png FILE  also the whole screen with the panel on it\n"
      "  --window-png FILE  where to write the window-switcher panel picture (default:\n"
      "                   kestrix-window-panel.png beside the panel picture)\n"
      "  --settings FILE  the settings store to use (default: the user's standard settings)\n",
      to);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "kestrix: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string desktopPath, scenarioPath, pngPath, screenPngPath, windowPngPath, settingsPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    bool ok = true;
    if (arg == "--desktop") ok = value(desktopPath);
    else if (arg == "--scenario") ok = value(scenarioPath);
    else if (arg == "--png") ok = value(pngPath);
    else if (arg == "--screen-png") ok = value(screenPngPath);
    else if (arg == "--window-png") ok = value(windowPngPath);
    else if (arg == "--settings") ok = value(settingsPath);
    else {
      usage(stderr);
      return fail("unknown argument \"" + arg + "\"");
    }
    if (!ok) {
      usage(stderr);
      return fail(arg + " needs a file name");
    }
  }

  const auto loaded = desktopPath.empty() ? platform::loadDesktopJSON(kBuiltinDesktopJSON, "built-in desktop", ".")
                                          : platform::loadDesktopFile(desktopPath);
  if (!loaded.desktop) return fail(loaded.error);
  const auto scenario = scenarioPath.empty() ? loadScenarioJSON(kBuiltinScenarioJSON, "built-in scenario")
                                             : loadScenarioFile(scenarioPath);
  if (!scenario.scenario) return fail(scenario.error);

  std::unique_ptr<platform::Settings> ownStore;
  std::unique_ptr<ScopedUserDefaults> storeScope;
  if (!settingsPath.empty()) {
    ownStore = std::make_unique<platform::Settings>(settingsPath);
    storeScope = std::make_unique<ScopedUserDefaults>(*ownStore);
  }

  auto desktop = loaded.desktop;
  platform::Desktop::setCurrent(desktop);
  const auto& id = platform::AppIdentity::main();
  std::printf("%s %s: desktop %s (%zu screen%s, %zu applications), scenario %s (%zu steps)\n", id.name.c_str(),
              id.version.c_str(), desktopPath.empty() ? "built-in" : desktopPath.c_str(), desktop->screens().size(),
              desktop->screens().size() == 1 ? "" : "s", desktop->runningApplications().size(),
              scenarioPath.empty() ? "built-in" : scenarioPath.c_str(), scenario.scenario->steps.size());

  AppDelegate delegate;
  delegate.applicationWillFinishLaunching();
  delegate.applicationDidFinishLaunching();
  for (const auto& step : delegate.launchLog()) std::printf("launch: %s\n", step.c_str());
  // The window switcher and its global hot key.
  WindowSwitcherManager::sharedInstance().initWindowSwitcher();
  if (auto hotKey = WindowSwitcherManager::sharedInstance().registeredShortcut())
    std::printf("launch: window switcher on the hot key %s\n", hotKey->description().c_str());
  else
    std::printf("launch: window switcher without a hot key\n");
  // The scenario's settings are the user's own choices, made after the launch wrote its defaults.
  for (const auto& [key, value] : scenario.scenario->settings) userDefaults().setObject(value, key);
  userDefaults().synchronize();

  ScenarioPlayer player(desktop, *scenario.scenario, std::cout);
  player.setRecordsScreen(!screenPngPath.empty());
  player.start();
  platform::Executor::shared().runMain();

  delegate.applicationShouldTerminate();
  delegate.applicationWillTerminate();
  WindowSwitcherManager::sharedInstance().onTerminate();
  WindowSwitcherManager::resetSharedInstance();
  HKShortcutMonitor::resetSharedMonitor();
  Switcher::resetSharedInstance();

  std::string png = pngPath.empty() ? scenario.scenario->png : pngPath;
  if (png.empty()) png = (platform::userCacheDirectory() / "kestrix" / "kestrix-panel.png").string();
  if (!player.lastPanel().isValid()) {
    std::printf("panel: never shown, no picture written\n");
  } else {
    std::error_code ec;
    const auto folder = std::filesystem::path(png).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (auto written = player.lastPanel().writePNG(png); !written)
      return fail(png + ": the panel picture could not be written (" + written.errorMessage() + ")");
    std::printf("panel: %dx%d picture written to %s\n", player.lastPanel().pixelWidth(), player.lastPanel().pixelHeight(),
                png.c_str());
  }
  if (player.lastWindowPanel().isValid()) {
    if (windowPngPath.empty())
      windowPngPath = (std::filesystem::path(png).parent_path() / "kestrix-window-panel.png").string();
    if (auto written = player.lastWindowPanel().writePNG(windowPngPath); !written)
      return fail(windowPngPath + ": the window panel picture could not be written (" + written.errorMessage() + ")");
    std::printf("window panel: %dx%d picture written to %s\n", player.lastWindowPanel().pixelWidth(),
                player.lastWindowPanel().pixelHeight(), windowPngPath.c_str());
  }
  if (!screenPngPath.empty() && player.lastScreen().isValid()) {
    if (auto written = player.lastScreen().writePNG(screenPngPath); !written)
      return fail(screenPngPath + ": the screen picture could not be written (" + written.errorMessage() + ")");
    std::printf("screen: %dx%d picture written to %s\n", player.lastScreen().pixelWidth(),
                player.lastScreen().pixelHeight(), screenPngPath.c_str());
  }
  userDefaults().synchronize();
  platform::Desktop::setCurrent(nullptr);
  return 0;
}
