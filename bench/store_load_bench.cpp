// Loading one batch of 50 logs (select, base64 decode, unarchive, batch bookkeeping) from a
// store holding 1000.
#include <benchmark/benchmark.h>

#include <chrono>

#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "bench/store_bench_support.h"

static void BM_StoreLoad50LogBatch(benchmark::State& state) {
  BenchDirectory dir;
  {
    BCLogDBStorage filler;
    auto log = benchLog();
    for (int i = 0; i < 1000; ++i) filler.saveLog(log, "Analytics", 1);
  }
  std::optional<BCLogDBStorage> store;
  store.emplace();
  std::optional<std::string> batch;
  for (auto _ : state) {
    std::size_t count = 0;
    auto start = std::chrono::steady_clock::now();
    store->loadLogsWithGroupId("Analytics", 50, {}, std::nullopt, std::nullopt,
                              [&](const auto& logs, const auto& batchId) {
                                count = logs.size();
                                batch = batchId;
                              });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (count != 50) state.SkipWithError("short batch");
    // Hand the rows back so every iteration loads the same 50 (batches live in memory only);
    // not timed.
    store.emplace();
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_StoreLoad50LogBatch)->Unit(benchmark::kMicrosecond)->UseManualTime();
