// Loading one batch of 50 logs (select, base64 decode, unarchive, batch bookkeeping) from a
// store holding 1000.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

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
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (count != 50) state.SkipWithError("short batch");
    // Hand the rows back so every iteration loads the same 50 (batches live in memory only);
    // not timed.
    store.emplace();
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_StoreLoad50LogBatch)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The same statement on one connection that stays open (warm page cache), rows only: how much of
// the load is SQLite itself.
static void BM_RawSQLiteSelect50OfThousand(benchmark::State& state) {
  BenchDirectory dir;
  {
    BCLogDBStorage filler;
    auto log = benchLog();
    for (int i = 0; i < 1000; ++i) filler.saveLog(log, "Analytics", 1);
  }
  sqlite3* db = nullptr;
  sqlite3_open((BCUtility::beaconDirectoryURL() / "Logs.sqlite").c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT * FROM \"logs\" WHERE \"groupId\" = ? ORDER BY \"priority\" DESC, "
                     "\"id\" ASC LIMIT ?",
                     -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, "Analytics", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, 51);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
      ++rows;
    }
    sqlite3_reset(stmt);
    if (rows != 51) state.SkipWithError("short read");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_RawSQLiteSelect50OfThousand)->Unit(benchmark::kMicrosecond);
