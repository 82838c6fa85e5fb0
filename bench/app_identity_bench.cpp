#include <benchmark/benchmark.h>

#include "platform/app/app_identity.h"

// Keeps bench/ building from day one; the identity lookup is on every telemetry log's path.
static void BM_AppIdentityLookup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::AppIdentity::main().bundleIdentifier.size());
}
BENCHMARK(BM_AppIdentityLookup);
