#pragma once
// Shared by the log-store and telemetry benchmarks: a plain log record, a private telemetry
// directory, a count of the logs the channels finished with, the raw SQLite yardstick and the
// caller-latency percentiles.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Beacon/Internals/Channel/BCChannelProtocol.h"
#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "Beacon/testing/store_test_log.h"
#include "platform/crypto/base64.h"
#include "platform/testing/temp_folder.h"

// A typical event-sized log: the store tests' record as an event, with a session and a payload.
inline std::shared_ptr<BCStoreTestLog> benchLog(std::size_t payloadBytes = 200) {
  auto log = BCStoreTestLog::make(std::string(payloadBytes, 'e'), platform::Date(std::chrono::seconds(1700000000)));
  log->setType("event");
  log->setSid("5A1B2C3D-0000-4000-8000-000000000001");
  log->device()->setTimeZoneOffset(0);  // at UTC
  return log;
}

// A fresh telemetry directory for one benchmark; removed at the end.
struct BenchDirectory {
  BenchDirectory() {
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    BCUtility::resetBeaconDirectoryForTesting();
  }
  kx_test::TempFolder folder{"kx-store-bench"};
  const std::filesystem::path root = folder.path();
};

// Raw SQLite with the store's file settings (rollback journal, synchronous FULL, full
// auto-vacuum, same table and index), one open connection and the store's insert prepared: the
// yardstick the store's saves are compared with.
struct RawLogsDatabase {
  explicit RawLogsDatabase(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA auto_vacuum = FULL; PRAGMA synchronous = FULL;"
                 "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT "
                 "NOT NULL, \"log\" TEXT NOT NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, "
                 "\"priority\" INTEGER, \"timestamp\" INTEGER);"
                 "CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\");",
                 nullptr, nullptr, nullptr);
    // The same text the store writes: the log's archive in base64.
    auto bytes = BCStorageArchiveLog(*benchLog());
    text = platform::base64Encode(std::span<const std::uint8_t>(*bytes));
    sqlite3_prepare_v2(db,
                       "INSERT INTO \"logs\" (\"groupId\", \"log\", \"priority\", \"timestamp\") "
                       "VALUES (?, ?, ?, ?)",
                       -1, &insert, nullptr);
  }
  ~RawLogsDatabase() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  // One autocommit insert (one disk sync).
  int insertOne() {
    sqlite3_bind_text(insert, 1, "Analytics", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, 1);
    sqlite3_bind_int64(insert, 4, 1700000000000);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    return rc;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::string text;
};

// One autocommit insert per log on one open connection, with the store's file settings: the
// rate the telemetry benchmarks' own figures are set against.
inline void runRawSQLiteAutocommitInserts(benchmark::State& state) {
  constexpr int kLogs = 300;  // each insert waits for the disk: a few hundred make the rate
  BenchDirectory dir;
  RawLogsDatabase raw(dir.root / "raw.sqlite");
  for (auto _ : state)
    for (int i = 0; i < kLogs; ++i) benchmark::DoNotOptimize(raw.insertOne());
  state.SetItemsProcessed(kLogs);
  state.counters["logs_per_s"] = benchmark::Counter(kLogs, benchmark::Counter::kIsRate);
}

// Counts the logs the channels have finished with (stored, when nothing is sent).
class CompletedLogCounter : public BCChannelDelegate {
 public:
  // The waiter is woken once, when the count it waits for is reached: a wake-up per log would
  // have the queue pay for the benchmark's own waiting.
  void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (++completed == awaited) changed.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return completed;
  }
  void waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    awaited = n;
    changed.wait(lock, [&] { return completed >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int completed = 0;
  int awaited = -1;
};

// The sample at quantile p (0 to 1) of the samples, by rank.
inline double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// The caller's cost per call, in microseconds, as the p50_us, p99_us and max_us counters.
inline void reportCallerLatency(benchmark::State& state, const std::vector<double>& micros) {
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["max_us"] = percentile(micros, 1.0);
}
