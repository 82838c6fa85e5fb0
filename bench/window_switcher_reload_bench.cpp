// Window-switcher reload with 100 windows on the simulated desktop (goal: under 5 ms): the list
// from the window server matched to the accessibility windows, the table reload, and the whole
// opening of the panel (list, table, size, placement; no drawing).
#include <benchmark/benchmark.h>

#include "switcher/window_switcher_controller.h"
#include "switcher_bench_support.h"

namespace {

void BM_WindowListReload(benchmark::State& state) {
  BenchDesktop bench(static_cast<int>(state.range(0)));
  WindowManager manager(WindowManager::facetsOf(bench.desktop.get()));
  for (auto _ : state) {
    manager.reloadWindowList();
    benchmark::DoNotOptimize(manager.windowsCount());
  }
  if (manager.windowsCount() != static_cast<size_t>(state.range(0))) state.SkipWithError("windows missing");
}
BENCHMARK(BM_WindowListReload)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_WindowSwitcherReloadView(benchmark::State& state) {
  BenchDesktop bench(static_cast<int>(state.range(0)));
  WindowSwitcherController controller(&bench.desktop->screenLayout(), WindowManager::facetsOf(bench.desktop.get()));
  for (auto _ : state) {
    controller.reloadView();
    benchmark::DoNotOptimize(controller.tableView().numberOfRows());
  }
}
BENCHMARK(BM_WindowSwitcherReloadView)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_WindowSwitcherOpen(benchmark::State& state) {
  BenchDesktop bench(static_cast<int>(state.range(0)));
  WindowSwitcherController controller(&bench.desktop->screenLayout(), WindowManager::facetsOf(bench.desktop.get()));
  for (auto _ : state) {
    controller.showWindowSwitcher();
    state.PauseTiming();
    if (controller.tableView().numberOfRows() != static_cast<size_t>(state.range(0)))
      state.SkipWithError("rows missing");
    controller.hideWindowSwitcher();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WindowSwitcherOpen)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
