// kestrix: with an X display (and none of the simulated desktop's options) it runs on that X
// session until SIGINT or SIGTERM. Otherwise it runs the launch sequence against a simulated
// desktop and plays a scenario on it, printing a transcript of the switch and writing the panel
// as PNG.
//
//   kestrix [--demo] [--desktop FILE] [--scenario FILE] [--png FILE] [--screen-png FILE]
//           [--window-png FILE] [--settings FILE]
//
// --demo (or no display) uses a built-in desktop and scenario.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/desktop/desktop_json.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/exec/executor.h"
#include "platform/settings/settings.h"
#include "shell/app_delegate.h"
#include "shell/builtin.h"
#include "shell/scenario.h"
#include "shell/scenario_player.h"
#include "switcher/switcher.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "switcher/user_defaults.h"
#include "switcher/window_switcher_manager.h"

namespace {

void usage(std::FILE* to) {
  std::fputs(
      "usage: kestrix [--demo] [--desktop FILE] [--scenario FILE] [--png FILE] [--screen-png FILE] [--settings FILE]\n"
      "  with $DISPLAY set and none of --demo, --desktop, --scenario: runs on that X session until\n"
      "  SIGINT or SIGTERM\n"
      "  --demo           the simulated desktop and scenario built in\n"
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

// The launch sequence, the window switcher and its global hot key, each step printed.
void launch(AppDelegate& delegate) {
  delegate.applicationWillFinishLaunching();
  delegate.applicationDidFinishLaunching();
  for (const auto& step : delegate.launchLog()) std::printf("launch: %s\n", step.c_str());
  WindowSwitcherManager::sharedInstance().initWindowSwitcher();
  if (auto hotKey = WindowSwitcherManager::sharedInstance().registeredShortcut())
    std::printf("launch: window switcher on the hot key %s\n", hotKey->description().c_str());
  else
    std::printf("launch: window switcher without a hot key\n");
}

void quit(AppDelegate& delegate) {
  delegate.applicationShouldTerminate();
  delegate.applicationWillTerminate();
  WindowSwitcherManager::sharedInstance().onTerminate();
  WindowSwitcherManager::resetSharedInstance();
  HKShortcutMonitor::resetSharedMonitor();
  Switcher::resetSharedInstance();
}

// ----- Running on an X session

int gStopPipe[2] = {-1, -1};
void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(gStopPipe[1], &byte, 1);
}

// Runs on the X display in $DISPLAY until SIGINT or SIGTERM: 0 then; 1 when the display cannot be
// used, the switcher's key combination is held by another program, or the connection is lost.
// Prints what it does to the session as it happens; with screenPng, writes the whole screen there
// the first time a panel is up.
int runOnX11(const std::string& screenPng) {
  if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "kestrix: no pipe for the stop signals\n");
    return 1;
  }
  auto opened = platform::x11::X11Session::open("");
  if (!opened) {
    std::fprintf(stderr, "kestrix: %s\n", opened.errorMessage().c_str());
    return 1;
  }
  auto desktop = *opened;
  auto* session = platform::x11::X11Session::of(*desktop);
  platform::Desktop::setCurrent(desktop);
  const auto& id = platform::AppIdentity::main();
  std::printf("%s %s: X display %s (%zu screen%s, %zu applications)\n", id.name.c_str(), id.version.c_str(),
              std::getenv("DISPLAY"), desktop->screens().size(), desktop->screens().size() == 1 ? "" : "s",
              desktop->runningApplications().size());

  AppDelegate delegate;
  launch(delegate);

  auto shutDown = [&] {
    quit(delegate);
    userDefaults().synchronize();
    if (!session->connectionLost()) session->releaseGrabs();
    platform::Desktop::setCurrent(nullptr);
  };
  // Without its trigger the switcher cannot work: say who holds it rather than run deaf.
  if (auto grabbed = session->grabTrigger(platform::vk::Tab, Switcher::activationModifierMask()); !grabbed) {
    std::fprintf(stderr, "kestrix: %s\n", grabbed.errorMessage().c_str());
    shutDown();
    return 1;
  }
  std::printf("running: %s switches applications; stop with Ctrl+C or SIGTERM\n",
              platform::x11::describeXCombination(platform::x11::xStateOfFlags(Switcher::activationModifierMask()),
                                                  platform::vk::Tab)
                  .c_str());
  std::fflush(stdout);

  bool lost = false, screenWritten = screenPng.empty();
  auto& executor = platform::Executor::shared();
  auto report = [&] {
    for (const auto& action : desktop->actions())
      std::printf("%s\n", platform::describe(action, desktop.get()).c_str());
    desktop->clearActions();
    if (!screenWritten && !desktop->visibleWindows().empty()) {
      screenWritten = true;
      if (auto picture = session->screenshot()) {
        if (auto written = picture->writePNG(screenPng); written)
          std::printf("screen: %dx%d picture written to %s\n", picture->pixelWidth(), picture->pixelHeight(),
                      screenPng.c_str());
        else
          std::fprintf(stderr, "kestrix: %s: the screen picture could not be written (%s)\n", screenPng.c_str(),
                       written.errorMessage().c_str());
      }
    }
    std::fflush(stdout);
  };
  desktop->clearActions();
  auto xSource = executor.addFdSource(session->fd(), POLLIN, [&](short) {
    if (!session->processEvents()) {
      lost = true;
      executor.stopMain();
    }
    report();
  });
  auto stopSource = executor.addFdSource(gStopPipe[0], POLLIN, [&](short) { executor.stopMain(); });
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  session->processEvents();  // anything that came while launching
  executor.runMain();
  xSource.remove();
  stopSource.remove();
  if (lost || session->connectionLost()) {
    std::fprintf(stderr, "kestrix: the connection to the X server was lost\n");
    shutDown();
    return 1;
  }
  shutDown();
  std::printf("stopped: grabs released\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string desktopPath, scenarioPath, pngPath, screenPngPath, windowPngPath, settingsPath;
  bool demo = false;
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
    if (arg == "--demo") demo = true;
    else if (arg == "--desktop") ok = value(desktopPath);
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

  // The backend: a real X session when there is one and nothing asks for the simulated desktop.
  const char* display = std::getenv("DISPLAY");
  if (display && *display && !demo && desktopPath.empty() && scenarioPath.empty()) {
    std::unique_ptr<platform::Settings> store;
    std::unique_ptr<ScopedUserDefaults> scope;
    if (!settingsPath.empty()) {
      store = std::make_unique<platform::Settings>(settingsPath);
      scope = std::make_unique<ScopedUserDefaults>(*store);
    }
    return runOnX11(screenPngPath);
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
  launch(delegate);
  // The scenario's settings are the user's own choices, made after the launch wrote its defaults.
  for (const auto& [key, value] : scenario.scenario->settings) userDefaults().setObject(value, key);
  userDefaults().synchronize();

  ScenarioPlayer player(desktop, *scenario.scenario, std::cout);
  player.setRecordsScreen(!screenPngPath.empty());
  player.start();
  platform::Executor::shared().runMain();

  quit(delegate);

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
