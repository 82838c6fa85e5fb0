// Tab-to-panel-ready: from the Command-Tab key-down reaching the tap to a built, highlighted panel
// (the list from the window server, cells with scaled icons, badges, labels and captions), for 10,
// 50 and 200 applications; no PNG output.
#include <benchmark/benchmark.h>

#include "switcher/switcher.h"
#include "switcher_bench_support.h"

using namespace platform;

namespace {

void BM_TabToPanelReady(benchmark::State& state) {
  BenchDesktop bench(static_cast<int>(state.range(0)));
  Switcher switcher(Switcher::facetsOf(*bench.desktop), false);
  CGEvent cmd = CGEvent::flagsChanged(kCGEventFlagMaskCommand);
  switcher.handleEvent(cmd.type(), &cmd);
  std::vector<double> samples;
  for (auto _ : state) {
    CGEvent tab = CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskCommand);
    const auto t0 = std::chrono::steady_clock::now();
    switcher.handleEvent(tab.type(), &tab);
    const auto t1 = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.PauseTiming();
    if (!switcher.appWindow() ||
        switcher.appWindow()->appListView()->iconViews().size() != static_cast<size_t>(state.range(0)))
      state.SkipWithError("the panel was not built");
    switcher.hideAppWindow();
    state.ResumeTiming();
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
}
BENCHMARK(BM_TabToPanelReady)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
