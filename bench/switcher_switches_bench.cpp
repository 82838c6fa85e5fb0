// A thousand complete switches (hold Command, Tab, Tab, release) through the desktop: the time per
// thousand, and whether memory stays flat: the desktop's own objects before and after, the action
// log's growth per switch, and the heap in use once the log is cleared.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "switcher/switcher.h"
#include "switcher_bench_support.h"

using namespace platform;

namespace {

void oneSwitch(Desktop& d) {
  d.input().sendEvent(CGEvent::flagsChanged(kCGEventFlagMaskCommand));
  d.input().sendEvent(CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskCommand));
  d.input().sendEvent(CGEvent::keyboard(vk::Tab, false, kCGEventFlagMaskCommand));
  d.input().sendEvent(CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskCommand));
  d.input().sendEvent(CGEvent::keyboard(vk::Tab, false, kCGEventFlagMaskCommand));
  d.input().sendEvent(CGEvent::flagsChanged(0));
}

void BM_ThousandSwitches(benchmark::State& state) {
  BenchDesktop bench(10);
  Switcher switcher(Switcher::facetsOf(*bench.desktop), false);
  Desktop& d = *bench.desktop;
  for (int i = 0; i < 50; ++i) oneSwitch(d);  // warm caches and fonts
  d.actionLog().clearActions();
  const size_t objectsBefore = d.objectCount();
  const size_t heapBefore = mallinfo2().uordblks;
  size_t heapAfterFirst = 0;
  size_t actions = 0, rounds = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) oneSwitch(d);
    actions += d.actionLog().actions().size();
    ++rounds;
    state.PauseTiming();
    d.actionLog().clearActions();
    if (rounds == 1) heapAfterFirst = mallinfo2().uordblks;
    state.ResumeTiming();
  }
  const size_t heapAfter = mallinfo2().uordblks;
  // Growth from the first thousand to the last: what a long session would keep adding.
  state.counters["heap_growth_later_thousands_bytes"] =
      static_cast<double>(heapAfter) - static_cast<double>(heapAfterFirst);
  state.counters["objects_before"] = static_cast<double>(objectsBefore);
  state.counters["objects_after"] = static_cast<double>(d.objectCount());
  state.counters["actions_per_switch"] = static_cast<double>(actions) / (1000.0 * rounds);
  state.counters["heap_growth_first_thousand_bytes"] =
      static_cast<double>(heapAfterFirst) - static_cast<double>(heapBefore);
}
BENCHMARK(BM_ThousandSwitches)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
