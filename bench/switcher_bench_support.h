/*
 * Gives each switcher benchmark its own settings store and a simulated desktop built from JSON.
 * The constructor writes the store in a temporary folder and makes it the user defaults through a
 * scoped object. It then sets the switcher settings, generates n applications plus a Dock, and
 * installs the result as the current desktop; the destructor undoes these steps in reverse. The
 * percentile helper summarizes samples as the benchmarks collect them.
 */
#pragma once
// Shared set-up of the switcher benchmarks: a settings store of their own and a simulated desktop
// of n applications, each with one window.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_json.h"
#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"
#include "platform/settings/user_defaults.h"

struct BenchDesktop {
  explicit BenchDesktop(int apps) {
    store = std::make_unique<platform::Settings>(dir / "settings");
    scope = std::make_unique<ScopedUserDefaults>(*store);
    store->setInteger(1, "IconSize");
    store->setDouble(20.0, "IconSpacing");
    store->setInteger(1, "ShowOnScreen");
    store->setBool(true, "ShowNumKeys");
    store->setBool(true, "AppBadges");
    std::ostringstream apps_, windows;
    for (int i = 0; i < apps; ++i) {
      // A comma goes before every element but the first, in both lists.
      if (i) apps_ << ",", windows << ",";
      apps_ << R"({"pid": )" << 1000 + i << R"(, "name": "App)" << i << R"(", "bundlePath": "/Applications/App)" << i
            << R"(.app"})";
      // Window numbers run from 1 and each owner is the pid of the matching application, 1000 + i.
      windows << R"({"number": )" << 1 + i << R"(, "owner": )" << 1000 + i
              << R"(, "title": "W", "bounds": [10, 10, 600, 400]})";
    }
    // The Dock process is appended after the generated applications, and the dock entry gives App1
    // a badge label of 4.
    const auto json =
        R"({"screens": [{"frame": [0, 0, 2560, 1440]}], "applications": [)" + apps_.str() +
        R"(, {"pid": 9, "name": "Dock", "bundleIdentifier": "com.apple.dock", "activationPolicy": "prohibited"}],
                      "windows": [)" +
        windows.str() + R"(], "dock": [{"title": "App1", "statusLabel": "4"}]})";
    // A failed load leaves the desktop null, and null is then installed as the current desktop.
    desktop = platform::loadDesktopJSON(json, "bench", ".").valueOr(nullptr);
    platform::Desktop::setCurrent(desktop);
  }
  // The current desktop is cleared first, and the defaults scope is released before the store it
  // refers to.
  ~BenchDesktop() {
    platform::Desktop::setCurrent(nullptr);
    scope.reset();
    store.reset();
  }
  // The temporary folder is declared first, so it exists before dir and the store use it and is
  // removed only after they are destroyed.
  kx_test::TempFolder temp{"kx-switcher-bench"};
  std::filesystem::path dir = temp.path();
  std::unique_ptr<platform::Settings> store;
  std::unique_ptr<ScopedUserDefaults> scope;
  std::shared_ptr<platform::Desktop> desktop;
};

// Percentiles of per-event durations in nanoseconds.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // The index is p times the count, clamped to the last sample. With 100 samples, p 0.5 gives
  // index 50 and p 0.99 gives 99. No samples gives 0.
  return samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))];
}
