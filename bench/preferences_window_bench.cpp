// The preferences window on the simulated desktop: first shown (the window controller with its
// four panes built, the selected pane's controls made and bound, the window ordered front and
// drawn once) and a pane switch through the toolbar (the old pane's view out, the new one's built
// or reused, bound to the settings, laid out and the window drawn again).
#include <benchmark/benchmark.h>

#include "platform/desktop/controls/toolbar.h"
#include "platform/desktop/desktop.h"
#include "shell/preferences/panes.h"
#include "shell/preferences/preferences_window_controller.h"
#include "switcher/settings_keys.h"
#include "switcher_bench_support.h"

namespace {

std::unique_ptr<HKPreferencesWindowController> makeController(platform::Desktop& desktop) {
  return std::make_unique<HKPreferencesWindowController>(
      std::vector<HKPreferencesWindowController::PanePtr>{
          std::make_shared<GeneralPrefsViewController>(),
          std::make_shared<AppearancePrefsViewController>(&desktop.workspace(), &desktop.windowServer(),
                                                          &desktop.screenLayout()),
          std::make_shared<ShortcutsViewController>([] {}), nullptr,
          std::make_shared<UpdatePrefsViewController>(nullptr)},
      "Preferences", &desktop.screenLayout());
}

void BM_PreferencesFirstShown(benchmark::State& state) {
  BenchDesktop bench(7);
  bench.store->setObject(platform::Value(std::string("Appearance")), kPrefsSelectedIdentifierKey);
  bench.store->setBool(false, keys::LivePreview);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto controller = makeController(*bench.desktop);
    controller->showWindow();
    const platform::Image drawn = controller->window().render();
    const auto t1 = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.PauseTiming();
    if (!drawn.isValid() || !controller->paneView()) state.SkipWithError("the window was not drawn");
    controller.reset();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_PreferencesFirstShown)->Unit(benchmark::kMillisecond);

void BM_PreferencesPaneSwitch(benchmark::State& state) {
  BenchDesktop bench(7);
  bench.store->setBool(false, keys::LivePreview);
  auto controller = makeController(*bench.desktop);
  controller->showWindow();
  auto& toolbar = controller->toolbar();
  const char* panes[] = {"GeneralPreferences", "Appearance", "Updates", "Appearance"};
  std::vector<double> samples;
  size_t next = 0;
  for (auto _ : state) {
    const std::string id = panes[next++ % std::size(panes)];
    const auto t0 = std::chrono::steady_clock::now();
    toolbar.clickItem(id);
    const platform::Image drawn = controller->window().render();
    const auto t1 = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (!drawn.isValid() || controller->selectedViewController()->viewIdentifier() != id)
      state.SkipWithError("the pane did not change");
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_PreferencesPaneSwitch)->Unit(benchmark::kMillisecond);

}  // namespace
