// What recording the throw site costs a C++ throw: a throw caught `depth` frames up, with the
// crash service's terminate handler installed (every throw records up to 128 return addresses)
// and without it (the throw entry only checks a flag).
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "BeaconCrashes/Internals/Util/BCCrashesCXXException.h"

namespace {

void noop(const BCCrashesCXXExceptionDetails*) {}

// Real frames all the way down: the barrier keeps the compiler from turning the recursion into a
// loop.
__attribute__((noinline)) int descend(int depth) {
  if (depth <= 0) throw std::runtime_error("bench");
  int here = depth;
  benchmark::DoNotOptimize(here);
  const int below = descend(depth - 1);
  benchmark::ClobberMemory();
  return below + here;
}

void BM_ThrowAndCatch(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const bool recording = state.range(1) != 0;
  if (recording) BCCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(noop);
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(descend(depth));
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
  if (recording) BCCrashesUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(noop);
  state.SetLabel(recording ? "recording on" : "recording off");
}

BENCHMARK(BM_ThrowAndCatch)->ArgsProduct({{10, 50, 128}, {0, 1}})->ArgNames({"depth", "recording"});

}  // namespace
