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
  std::filesystem::create_directories(dir.root / "raw");
  sqlite3* db = nullptr;
  sqlite3_open((dir.root / "raw" / "Logs.sqlite").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA auto_vacuum = FULL; PRAGMA synchronous = FULL;"
               "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT "
               "NOT NULL, \"log\" TEXT NOT NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, "
               "\"priority\" INTEGER, \"timestamp\" INTEGER);"
               "CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\");",
               nullptr, nullptr, nullptr);
  auto log = benchLog();
  // The same text the store writes: the log's archive in base64.
  auto bytes = BCStorageArchiveLog(*log);
  std::string text = platform::base64Encode(std::span<const std::uint8_t>(*bytes));
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO \"logs\" (\"groupId\", \"log\", \"priority\", \"timestamp\") "
                     "VALUES (?, ?, ?, ?)",
                     -1, &insert, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(insert, 1, "Analytics", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, 1);
    sqlite3_bind_int64(insert, 4, 1700000000000);
    benchmark::DoNotOptimize(sqlite3_step(insert));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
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
