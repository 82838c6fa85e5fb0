// kestrix: with an X display (and none of --demo, --desktop, --scenario) it runs on that X session
// until SIGTERM or SIGINT. Otherwise it runs the launch sequence against a simulated desktop and
// plays a scenario on it, printing a transcript of the switch and writing the panel as PNG.
//
//   kestrix [--demo] [--desktop FILE] [--scenario FILE] [--png FILE] [--screen-png FILE]
//           [--window-png FILE] [--settings FILE] [--menu-png FILE] [--prefs-png FOLDER] [--stay]
//
// --demo (or no display) uses a built-in desktop and scenario. Exit status: 0 done; 1 another copy
// is running, or on X: the display cannot be used or the X server went away (a switcher key held
// by another program is said in an alert, and the program runs on without it); 2 a bad file or
// argument, a picture that cannot be drawn, no home folder, or a settings folder that is not the
// user's alone; 70 an unexpected failure (reported, never an uncaught exception).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/app/file_io.h"
#include "platform/app/instance_lock.h"
#include "platform/app/reopen_channel.h"
#include "platform/app/termination_signals.h"
#include "platform/desktop/desktop_json.h"
#include "platform/desktop/key_text.h"
#include "platform/desktop/status_item.h"
#include "platform/desktop/x11/x11_display.h"
#include "platform/desktop/x11/x11_event_source.h"
#include "platform/exec/executor.h"
#include "platform/settings/settings.h"
#include "shell/common/alert.h"
#include "shell/app_delegate.h"
#include "shell/builtin.h"
#include "shell/preferences/preferences_window_controller.h"
#include "platform/log/system_log.h"
#include "shell/common/printable.h"
#include "shell/common/transcript.h"
#include "shell/scenario.h"
#include "shell/scenario_player.h"
#include "shell/shell_pictures.h"
#include "shell/common/switcher_trigger.h"
#include "switcher/switcher.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "platform/settings/user_defaults.h"
#include "switcher/window_switcher_manager.h"

namespace {

void usage() {
  printTranscript(
      "%s",
      "usage: kestrix [--demo] [--desktop FILE] [--scenario FILE] [--png FILE] [--screen-png FILE] [--settings FILE]\n"
      "  with $DISPLAY set and none of --demo, --desktop, --scenario: runs on that X session until\n"
      "  SIGTERM or SIGINT (--screen-png FILE: the screen the first time the panel is up)\n"
      "  --demo           the simulated desktop and scenario built in\n"
      "  --desktop FILE   the simulated desktop, as JSON (default: a built-in desktop)\n"
      "  --scenario FILE  the input to play, as JSON (default: hold Command, Tab twice, H, release)\n"
      "  --png FILE       where to write the panel picture (default: the scenario's \"png\", else\n"
      "                   kestrix-panel.png in the user's cache folder)\n"
      "  --screen-png FILE  also the whole screen with the panel on it\n"
      "  --window-png FILE  where to write the window-switcher panel picture (default:\n"
      "                   kestrix-window-panel.png beside the panel picture)\n"

      "  --settings FILE  the settings store to use (default: the user's standard settings); a settings\n"
      "                   file of Kestrix's own or a new name, never anything else\n"
      "  --menu-png FILE  also write the status-bar menu as it opens\n"
      "  --prefs-png FOLDER  also write each preferences pane (preferences-<pane>.png)\n"
      "  --stay           keep running after the scenario until SIGTERM or SIGINT\n"
      "exit status: 0 done (or the running copy was opened again), 1 Kestrix is already running and did\n"
      "not answer, 2 a bad file or argument (or no home folder, or a settings folder that is not yours\n"
      "alone), 70 an unexpected failure\n");
}

// A diagnostic of the program: through the system log, in its one line shape, like every other.
void diagnose(platform::SystemLogPriority priority, const std::string& text) {
  platform::systemLog(priority, "shell", text);
}

int fail(const std::string& message) {
  diagnose(platform::SystemLogPriority::Error, message);
  return 2;
}

int run(int argc, char** argv);

// The launch sequence, the window switcher and its global hot key, each step printed.
void launch(AppDelegate& delegate) {
  // SIGTERM, SIGINT and SIGHUP quit through the application's own termination path.
  platform::installTerminationSignalHandler([&delegate](int signal) {
    printTranscript("signal %d: quitting\n", signal);
    delegate.terminate();
  });
  delegate.applicationWillFinishLaunching();
  delegate.applicationDidFinishLaunching();
  for (const auto& step : delegate.launchLog()) printTranscript("launch: %s\n", printable(step).c_str());
  // The window switcher and its global hot key.
  WindowSwitcherManager::sharedInstance().initWindowSwitcher();
  if (auto hotKey = WindowSwitcherManager::sharedInstance().registeredShortcut())
    printTranscript("launch: window switcher on the hot key %s\n",
                    printable(platform::shownKeyText(hotKey->description())).c_str());
  else
    printTranscript("launch: window switcher without a hot key\n");
}

// The user starting kestrix again while this copy runs is the user opening it again: a later
// copy asks through the reopen channel, and this one answers as the application does (`onReopen`,
// set once the application is there; nothing serves the channel before).
std::unique_ptr<platform::ReopenChannel> listenForReopen(const platform::InstanceLock& instance,
                                                         const std::function<std::string()>& onReopen) {
  auto channel =
      platform::ReopenChannel::listenAnswering(instance, [&onReopen] { return onReopen ? onReopen() : std::string(); });
  if (!channel) {
    diagnose(platform::SystemLogPriority::Warning, "a later launch cannot reach this one: " + channel.errorMessage());
    return nullptr;
  }
  return std::move(*channel);
}

void quit(AppDelegate& delegate) {
  delegate.terminate();
  platform::removeTerminationSignalHandler();
  WindowSwitcherManager::sharedInstance().onTerminate();
  WindowSwitcherManager::resetSharedInstance();
  HKShortcutMonitor::resetSharedMonitor();
  Switcher::resetSharedInstance();
}

// Runs on the X display in $DISPLAY until SIGTERM or SIGINT: 0 then; 1 when the display cannot be
// used or the connection is lost.
// Prints what it does to the session as it happens; with screenPng, writes the whole screen there
// the first time a panel is up.
int runOnX11(const std::string& screenPng, std::unique_ptr<platform::ReopenChannel>& reopen,
             std::function<std::string()>& onReopen) {
  auto opened = platform::x11::openX11Display("");
  if (!opened) {
    diagnose(platform::SystemLogPriority::Error, opened.errorMessage());
    return 1;
  }
  auto desktop = opened->desktop;
  auto* session = opened->display;
  platform::Desktop::setCurrent(desktop);
  const auto& id = platform::AppIdentity::main();
  printTranscript("%s %s: X display %s (%zu screen%s, %zu applications)\n", id.name.c_str(), id.version.c_str(),
                  printable(std::getenv("DISPLAY")).c_str(), desktop->screenLayout().screens().size(),
                  desktop->screenLayout().screens().size() == 1 ? "" : "s",
                  desktop->workspace().runningApplications().size());

  bool lost = false, screenWritten = screenPng.empty();
  auto& executor = platform::Executor::shared();
  auto report = [&] {
    for (const auto& notice : session->takeNotices()) diagnose(platform::SystemLogPriority::Warning, notice);
    for (const auto& action : desktop->actionLog().actions())
      printTranscript("%s\n", printable(platform::describe(action, desktop.get())).c_str());
    desktop->actionLog().clearActions();
    if (!screenWritten && !desktop->ownWindows().visibleWindows().empty()) {
      screenWritten = true;
      if (auto picture = session->screenshot()) {
        if (auto written = picture->writePNG(screenPng); written)
          printTranscript("screen: %dx%d picture written to %s\n", picture->pixelWidth(), picture->pixelHeight(),
                          printable(screenPng).c_str());
        else
          diagnose(platform::SystemLogPriority::Error,
                   screenPng + ": the screen picture could not be written (" + written.errorMessage() + ")");
      }
    }
  };
  auto alive = std::make_shared<bool>(true);  // queued drawing never outlives this function
  std::function<void()> onEvents = [&] {
    if (!session->processEvents()) {
      lost = true;
      executor.stopMain();
    }
    report();
    // Hot-key handlers run from the main queue after the event: what they change is drawn after them.
    executor.mainQueue()->async([&, alive] {
      if (!*alive) return;
      if (!lost) session->showPanels();
      report();
    });
  };
  // Served from the launch on: an alert of the launch waits for its answer in the main loop. Events
  // read while anything on the main loop waited for a reply (drawing, say: a key released then
  // must end the switch) are served before the loop sleeps.
  platform::x11::X11EventSource xSource(*session, executor, [&] { onEvents(); });
  // Alerts are asked of the person at the screen, as dialog windows.
  setAlertAnswerer(dialogAnswerer(desktop->ownWindows()));
  desktop->actionLog().clearActions();

  AppDelegate delegate;
  // Answered from the launch on: the move offer's alert waits for its answer in the main loop.
  // Another launch is the user asking: what it brings comes to the front with the focus, whatever
  // the user did in other windows since the last action with this one.
  onReopen = [&delegate, desktop] {
    printTranscript("reopen: opened again by another launch\n");
    desktop->ownWindows().userAskedNow();
    delegate.applicationShouldHandleReopen();
    return delegate.shownOnReopen();
  };
  launch(delegate);
  // A window-switcher key that another program holds: say which, and what is known of who.
  auto& windowSwitcher = WindowSwitcherManager::sharedInstance();
  if (!windowSwitcher.registeredShortcut() && windowSwitcher.windowSwitchEnabled())
    if (auto wanted = WindowSwitcherManager::hotKeyShortcut())
      diagnose(platform::SystemLogPriority::Warning,
               "the window switcher has no hot key: " +
                   session->takenMessage(static_cast<platform::CGKeyCode>(wanted->keyCode()), wanted->modifierFlags(),
                                         "choose another window switcher key in the preferences"));
  // The switcher's trigger, as "CommandKeyIndex" stands now and whenever it changes. A trigger
  // another program holds is said in an alert that leads to the preferences, where another can be
  // chosen: the program runs on, its status item and preferences (and the reopen channel) in reach.
  auto trigger = std::make_unique<SwitcherTrigger>(
      [session](platform::CGEventFlags modifiers) { return session->grabTrigger(platform::vk::Tab, modifiers); },
      [session] { session->releaseTrigger(); },
      [&delegate] {
        delegate.showPreferecensPane();
        delegate.preferencesWindowController().selectControllerWithIdentifier("Shortcuts");
      });
  auto shutDown = [&] {
    trigger.reset();
    reopen.reset();
    onReopen = nullptr;
    quit(delegate);
    userDefaults().synchronize();
    if (!session->connectionLost()) session->releaseGrabs();
    platform::setStatusItemFactory(nullptr);
    setAlertAnswerer(nullptr);  // it shows its dialogs on this desktop
    platform::Desktop::setCurrent(nullptr);
  };
  // The first switch would pay for what later ones reuse (icons at the cell's size, fonts, the
  // picture every switch keeps of what lies behind its panel): it is paid now, before the trigger
  // is grabbed, so that no press ever waits behind it.
  if (auto* switcher = delegate.switcher()) session->drawAheadOfFirstPanel([&] { switcher->prepareFirstSwitch(); });
  const std::string combination =
      platform::x11::describeCombination(Switcher::activationModifierMask(), platform::vk::Tab);
  if (trigger->start())
    printTranscript("running: %s switches applications; stop with Ctrl+C or SIGTERM\n", combination.c_str());
  else
    printTranscript(
        "running: without a switcher key (%s is taken; choose another in the preferences); stop with "
        "Ctrl+C or SIGTERM\n",
        combination.c_str());

  // Anything that came while launching (read meanwhile, so the descriptor no longer shows it),
  // reported and drawn as any later event is.
  onEvents();
  if (!delegate.terminated() && !lost) executor.runMain();
  xSource.remove();
  *alive = false;
  if (lost || session->connectionLost()) {
    diagnose(platform::SystemLogPriority::Error, "the connection to the X server was lost");
    shutDown();
    return 1;
  }
  shutDown();
  printTranscript("stopped: grabs released\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    diagnose(platform::SystemLogPriority::Critical, std::string("unexpected failure: ") + e.what());
  } catch (...) {
    diagnose(platform::SystemLogPriority::Critical, "unexpected failure");
  }
  return 70;
}

namespace {

int run(int argc, char** argv) {
  std::string desktopPath, scenarioPath, pngPath, screenPngPath, windowPngPath, settingsPath, menuPngPath,
      prefsPngFolder;
  bool stay = false, demo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    bool ok = true;
    if (arg == "--demo")
      demo = true;
    else if (arg == "--desktop")
      ok = value(desktopPath);
    else if (arg == "--scenario")
      ok = value(scenarioPath);
    else if (arg == "--png")
      ok = value(pngPath);
    else if (arg == "--screen-png")
      ok = value(screenPngPath);
    else if (arg == "--window-png")
      ok = value(windowPngPath);
    else if (arg == "--settings")
      ok = value(settingsPath);
    else if (arg == "--menu-png")
      ok = value(menuPngPath);
    else if (arg == "--prefs-png")
      ok = value(prefsPngFolder);
    else if (arg == "--stay")
      stay = true;
    else {
      usage();
      return fail("unknown argument \"" + arg + "\"");
    }
    if (!ok) {
      usage();
      return fail(arg + " needs a file name");
    }
  }

  // Without a home folder of its own the program has nowhere safe for its settings, caches and
  // lock: it does not start rather than use a shared folder another user may have prepared.
  if (auto problem = platform::homeDirectoryProblem()) return fail(*problem);
  // Settings that someone else could have planted are never read.
  if (settingsPath.empty())
    if (auto unsafe = platform::privateFolderProblem(platform::Settings::standardFilePath().parent_path()))
      return fail("the settings folder " + *unsafe);

  // The backend: a real X session when there is one and nothing asks for the simulated desktop.
  const char* display = std::getenv("DISPLAY");
  const bool onX11 = display && *display && !demo && desktopPath.empty() && scenarioPath.empty();

  // One copy per user and display: two would install two key grabs and fight over one settings
  // file. A run on the simulated desktop is on no display and has its desktop to itself.
  std::optional<platform::InstanceLock> instance;
  std::function<std::string()> onReopen;
  std::unique_ptr<platform::ReopenChannel> reopen;
  if (onX11) {
    instance.emplace("kestrix", display);
    if (!instance->warning().empty())
      diagnose(platform::SystemLogPriority::Warning,
               instance->warning() + "; the lock is kept in " + instance->path().parent_path().string() + " instead");
    if (instance->state() == platform::InstanceLock::State::HeldElsewhere) {
      // Starting it again is how a user reaches the running copy: it shows its preferences.
      if (auto asked = platform::ReopenChannel::ask(*instance, std::chrono::seconds(10)); asked) {
        printTranscript("kestrix: Kestrix is already running: its %s was shown\n",
                        asked->empty() ? "window" : printable(*asked).c_str());
        return 0;
      } else {
        diagnose(platform::SystemLogPriority::Error, "Kestrix is already running (" + instance->path().string() +
                                                         " is locked) and did not answer: " + asked.errorMessage());
      }
      return 1;
    }
    if (instance->state() == platform::InstanceLock::State::Failed)
      diagnose(platform::SystemLogPriority::Warning, "running without the one-copy lock: " + instance->error());
    // A later launch finds the channel from the moment this copy holds the lock; its request waits
    // there until the main loop serves it.
    reopen = listenForReopen(*instance, onReopen);
  }

  // A bare name means the current folder.
  if (!settingsPath.empty()) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(settingsPath, ec);
    if (ec) return fail(settingsPath + ": cannot be made absolute (" + ec.message() + ")");
    settingsPath = absolute.lexically_normal().string();
  }

  const auto loaded = desktopPath.empty() ? platform::loadDesktopJSON(kBuiltinDesktopJSON, "built-in desktop", ".")
                                          : platform::loadDesktopFile(desktopPath);
  if (!loaded) return fail(loaded.errorMessage());
  const auto scenario = scenarioPath.empty() ? loadScenarioJSON(kBuiltinScenarioJSON, "built-in scenario")
                                             : loadScenarioFile(scenarioPath);
  if (!scenario) return fail(scenario.errorMessage());

  std::unique_ptr<platform::Settings> ownStore;
  std::unique_ptr<ScopedUserDefaults> storeScope;
  if (!settingsPath.empty()) {
    ownStore = std::make_unique<platform::Settings>(settingsPath);
    // The store refuses anything at the path that is not a settings file of its own, and leaves
    // it untouched.
    if (auto problem = ownStore->fileProblem()) return fail(*problem);
    storeScope = std::make_unique<ScopedUserDefaults>(*ownStore);
  }

  if (onX11) return runOnX11(screenPngPath, reopen, onReopen);

  auto desktop = *loaded;
  platform::Desktop::setCurrent(desktop);
  const auto& id = platform::AppIdentity::main();
  printTranscript("%s %s: desktop %s (%zu screen%s, %zu applications), scenario %s (%zu steps)\n", id.name.c_str(),
                  id.version.c_str(), desktopPath.empty() ? "built-in" : printable(desktopPath).c_str(),
                  desktop->screenLayout().screens().size(), desktop->screenLayout().screens().size() == 1 ? "" : "s",
                  desktop->workspace().runningApplications().size(),
                  scenarioPath.empty() ? "built-in" : printable(scenarioPath).c_str(), scenario->steps.size());

  AppDelegate delegate;
  launch(delegate);
  if (!menuPngPath.empty()) {
    if (!delegate.statusMenu()) return fail("the status-bar menu is hidden (HideMenuBarIcon): no menu picture");
    for (const auto& item : delegate.statusMenu()->items()) delegate.validateMenuItem(*item);
    if (auto written = renderMenu(*delegate.statusMenu()).writePNG(menuPngPath); !written)
      return fail(menuPngPath + ": the menu picture could not be written (" + written.errorMessage() + ")");
    printTranscript("status menu: picture written to %s\n", printable(menuPngPath).c_str());
  }
  if (!prefsPngFolder.empty()) {
    auto& prefs = delegate.preferencesWindowController();
    std::error_code ec;
    std::filesystem::create_directories(prefsPngFolder, ec);
    for (const auto& id : prefs.toolbarItemIdentifiers()) {
      if (!prefs.viewControllerForIdentifier(id)) continue;
      prefs.selectControllerWithIdentifier(id);
      const std::string file = (std::filesystem::path(prefsPngFolder) / ("preferences-" + id + ".png")).string();
      if (auto written = renderPreferences(prefs).writePNG(file); !written)
        return fail(file + ": the preferences picture could not be written (" + written.errorMessage() + ")");
      printTranscript("preferences: %s pane written to %s\n", id.c_str(), printable(file).c_str());
    }
  }
  // The scenario's settings are choices for this run, made after the launch wrote its defaults;
  // they sit above the stored settings and are never written.
  userDefaults().setVolatileDomain(scenarioSettingsDomain(*scenario));

  ScenarioPlayer player(desktop, *scenario, transcriptStream());
  player.setRecordsScreen(!screenPngPath.empty());
  player.start();
  platform::Executor::shared().runMain();
  if (stay && !delegate.terminated()) {
    printTranscript("running until SIGTERM or SIGINT\n");
    platform::Executor::shared().runMain();
  }

  quit(delegate);

  userDefaults().setVolatileDomain({});
  if (!player.drawingError().empty()) return fail("the panel could not be drawn: " + player.drawingError());

  std::string png = pngPath.empty() ? scenario->png : pngPath;
  // The program's own folder is its user's alone, as every folder it makes for itself.
  const bool ownFolder = png.empty();
  if (ownFolder) png = (platform::userCacheDirectory() / "kestrix" / "kestrix-panel.png").string();
  if (!player.lastPanel().isValid()) {
    printTranscript("panel: never shown, no picture written\n");
  } else {
    std::error_code ec;
    const auto folder = std::filesystem::path(png).parent_path();
    // A folder that cannot be made shows in the write's failure below.
    if (ownFolder) {
      [[maybe_unused]] const auto made = platform::createDirectories(folder, 0700);
    } else if (!folder.empty()) {
      std::filesystem::create_directories(folder, ec);
    }
    if (auto written = player.lastPanel().writePNG(png); !written)
      return fail(png + ": the panel picture could not be written (" + written.errorMessage() + ")");
    printTranscript("panel: %dx%d picture written to %s\n", player.lastPanel().pixelWidth(),
                    player.lastPanel().pixelHeight(), printable(png).c_str());
  }
  if (player.lastWindowPanel().isValid()) {
    if (windowPngPath.empty())
      windowPngPath = (std::filesystem::path(png).parent_path() / "kestrix-window-panel.png").string();
    if (auto written = player.lastWindowPanel().writePNG(windowPngPath); !written)
      return fail(windowPngPath + ": the window panel picture could not be written (" + written.errorMessage() + ")");
    printTranscript("window panel: %dx%d picture written to %s\n", player.lastWindowPanel().pixelWidth(),
                    player.lastWindowPanel().pixelHeight(), printable(windowPngPath).c_str());
  }
  if (!screenPngPath.empty() && player.lastScreen().isValid()) {
    if (auto written = player.lastScreen().writePNG(screenPngPath); !written)
      return fail(screenPngPath + ": the screen picture could not be written (" + written.errorMessage() + ")");
    printTranscript("screen: %dx%d picture written to %s\n", player.lastScreen().pixelWidth(),
                    player.lastScreen().pixelHeight(), printable(screenPngPath).c_str());
  }
  userDefaults().synchronize();
  platform::Desktop::setCurrent(nullptr);
  return 0;
}

}  // namespace
