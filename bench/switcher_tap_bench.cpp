// The cost of the key-event tap callback per event: the switcher's callback against a pass-through
// callback in the same run, on the events every application's input goes through (keys, modifier
// changes, mouse moves), and on a panel key while a switch is in progress.
#include <benchmark/benchmark.h>

#include "switcher/switcher.h"
#include "switcher_bench_support.h"

using namespace platform;

namespace {

const CGEvent kMix[] = {
    CGEvent::keyboard(vk::A, true),
    CGEvent::keyboard(vk::A, false),
    CGEvent::flagsChanged(kCGEventFlagMaskShift),
    CGEvent::flagsChanged(0),
    CGEvent::mouse(kCGEventMouseMoved, {300, 300}),
};

template <typename Callback>
void runTimed(benchmark::State& state, Callback&& callback) {
  std::vector<double> samples;
  samples.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    CGEvent e = kMix[i++ % (sizeof kMix / sizeof *kMix)];
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(callback(e.type(), &e));
    const auto t1 = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity())
      samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["p50_ns"] = percentile(samples, 0.50);
  state.counters["p99_ns"] = percentile(samples, 0.99);
}

void BM_TapCallback_Switcher(benchmark::State& state) {
  BenchDesktop bench(10);
  Switcher switcher(Switcher::facetsOf(*bench.desktop), false);
  runTimed(state, [&](CGEventType t, CGEvent* e) { return switcher.handleEvent(t, e); });
}
BENCHMARK(BM_TapCallback_Switcher);

void BM_TapCallback_PassThrough(benchmark::State& state) {
  BenchDesktop bench(10);
  CGEventTapCallBack pass = [](CGEventTapProxy, CGEventType, CGEvent* e, void*) { return e; };
  runTimed(state, [&](CGEventType t, CGEvent* e) { return pass(nullptr, t, e, nullptr); });
}
BENCHMARK(BM_TapCallback_PassThrough);

// Right arrow with the panel up: a step of the selection and a new highlight.
void BM_TapCallback_Switcher_PanelStep(benchmark::State& state) {
  BenchDesktop bench(10);
  Switcher switcher(Switcher::facetsOf(*bench.desktop), false);
  CGEvent down = CGEvent::flagsChanged(kCGEventFlagMaskCommand);
  switcher.handleEvent(down.type(), &down);
  CGEvent tab = CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskCommand);
  switcher.handleEvent(tab.type(), &tab);
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    CGEvent e = CGEvent::keyboard(vk::RightArrow, true, kCGEventFlagMaskCommand);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(switcher.handleEvent(e.type(), &e));
    const auto t1 = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity())
      samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  state.counters["p50_ns"] = percentile(samples, 0.50);
  state.counters["p99_ns"] = percentile(samples, 0.99);
}
BENCHMARK(BM_TapCallback_Switcher_PanelStep);

// The whole path of one event through the desktop: queue, tap, delivery.
void BM_TapDispatch_Switcher(benchmark::State& state) {
  BenchDesktop bench(10);
  Switcher switcher(Switcher::facetsOf(*bench.desktop), false);
  size_t i = 0;
  for (auto _ : state) {
    bench.desktop->input().sendEvent(kMix[i++ % (sizeof kMix / sizeof *kMix)]);
    if (bench.desktop->actionLog().actions().size() > 100000) bench.desktop->actionLog().clearActions();
  }
}
BENCHMARK(BM_TapDispatch_Switcher);

}  // namespace
