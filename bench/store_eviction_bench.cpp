// One save into a full store that has to evict: the store holds about 2,500 small logs at its
// size limit, and the new log needs room that `range(0)` of them free. The search for the fewest
// rows to delete costs a handful of transactions whatever that number is.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "bench/store_bench_support.h"
#include "platform/crypto/base64.h"

namespace {

// Fills the store's file straight through SQLite with copies of one small stored log, up to the
// page limit; answers the number of rows.
std::int64_t fillToLimit(const std::filesystem::path& file, std::int64_t maxPages) {
  auto bytes = BCStorageArchiveLog(*benchLog(20));
  const std::string text = platform::base64Encode(std::span<const std::uint8_t>(*bytes));
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               ("PRAGMA synchronous = OFF; PRAGMA max_page_count = " + std::to_string(maxPages) + "; BEGIN").c_str(),
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO logs (groupId, log, priority, timestamp) VALUES ('g', ?, 1, 0)", -1, &insert,
                     nullptr);
  std::int64_t rows = 0;
  for (;;) {
    sqlite3_exec(db, "SAVEPOINT one", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc != SQLITE_DONE) {
      sqlite3_exec(db, "ROLLBACK TO one; RELEASE one", nullptr, nullptr, nullptr);
      break;
    }
    sqlite3_exec(db, "RELEASE one", nullptr, nullptr, nullptr);
    ++rows;
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rows;
}

}  // namespace

static void BM_StoreSaveThatEvicts(benchmark::State& state) {
  BenchDirectory dir;
  constexpr std::int64_t kLimit = 1024 * 1024;
  std::filesystem::path full, file;
  std::int64_t rows = 0;
  {
    BCLogDBStorage store;
    file = store.dbFileURL();
    rows = fillToLimit(file, kLimit / store.pageSize());
    full = dir.root / "full.sqlite";
    std::filesystem::copy_file(file, full);
  }
  // A log about as large as `range(0)` stored rows.
  auto big = benchLog(static_cast<std::size_t>(state.range(0)) * 250);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(full, file, std::filesystem::copy_options::overwrite_existing);
    BCLogDBStorage store;
    bool limited = false;
    store.setMaxStorageSize(kLimit, [&](bool ok) { limited = ok; });
    state.ResumeTiming();
    if (!limited || !store.saveLog(big, "g", 1)) state.SkipWithError("the save failed");
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_StoreSaveThatEvicts)->Arg(1)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond);
