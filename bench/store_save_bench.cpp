// Saves per second through the log store, against raw SQLite doing the same insert on one open
// connection with a prepared statement (same file settings: rollback journal, synchronous FULL,
// full auto-vacuum, same table and index). The store opens a connection per operation and
// applies the page limit on each, which is where the difference goes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "bench/store_bench_support.h"
#include "platform/crypto/base64.h"

static void BM_StoreSaveLog(benchmark::State& state) {
  BenchDirectory dir;
  BCLogDBStorage store;
  auto log = benchLog();
  for (auto _ : state) benchmark::DoNotOptimize(store.saveLog(log, "Analytics", 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSaveLog)->Unit(benchmark::kMicrosecond)->UseRealTime();

static void BM_RawSQLitePreparedInsert(benchmark::State& state) {
  BenchDirectory dir;
  RawLogsDatabase raw(dir.root / "raw" / "Logs.sqlite");
  for (auto _ : state) benchmark::DoNotOptimize(raw.insertOne());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSQLitePreparedInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Where the store's time goes: one open/limit/close cycle with no statement at all, and the
// archiving and base64 of one log.
static void BM_StoreConnectionCycleOnly(benchmark::State& state) {
  BenchDirectory dir;
  BCLogDBStorage store;
  for (auto _ : state) benchmark::DoNotOptimize(store.executeQuery([](sqlite3*) { return 0; }));
}
BENCHMARK(BM_StoreConnectionCycleOnly)->Unit(benchmark::kMicrosecond);

static void BM_ArchiveAndEncodeLog(benchmark::State& state) {
  auto log = benchLog();
  for (auto _ : state) {
    auto bytes = BCStorageArchiveLog(*log);
    benchmark::DoNotOptimize(platform::base64Encode(std::span<const std::uint8_t>(*bytes)));
  }
}
BENCHMARK(BM_ArchiveAndEncodeLog)->Unit(benchmark::kMicrosecond);
