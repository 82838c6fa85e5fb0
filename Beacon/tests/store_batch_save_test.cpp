// Saving several logs in one transaction keeps every rule of single saves: the same logs end up
// stored under the size limit, evicted by the same priorities, and a save that returned survives a
// kill -9.

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/tests/store_kill_support.h"
#include "Beacon/tests/store_raw_db.h"
#include "Beacon/tests/store_test_support.h"
#include "platform/crypto/base64.h"

namespace {

class StoreBatchSave : public BCTelemetryDirectoryFixture {
 protected:
  std::vector<std::string> storedPayloads() {
    BCLogDBStorage reader;
    std::vector<std::string> out;
    reader.loadLogsWithGroupId("g", 100000, {}, std::nullopt, std::nullopt, [&](const auto& logs, const auto&) {
      for (const auto& l : logs) out.push_back(std::static_pointer_cast<BCStoreTestLog>(l)->payload);
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  // A store near its limit: critical rows first, then normal ones.
  static void fill(BCLogDBStorage& store) {
    bool ok = false;
    store.setMaxStorageSize(40960, [&](bool r) { ok = r; });
    ASSERT_TRUE(ok);
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(
          store.saveLog(BCStoreTestLog::make("c" + std::to_string(i) + std::string(1500, '.')), "g", BCFlagsCritical));
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(
          store.saveLog(BCStoreTestLog::make("n" + std::to_string(i) + std::string(1500, '.')), "g", BCFlagsNormal));
  }
  static std::vector<BCStorageSaveRequest> burst() {
    std::vector<BCStorageSaveRequest> requests;
    for (int i = 0; i < 12; ++i)
      requests.push_back({BCStoreTestLog::make("b" + std::to_string(i) + std::string(1500, '.')), "g",
                          i % 3 == 0 ? unsigned(BCFlagsCritical) : unsigned(BCFlagsNormal)});
    requests.push_back({BCStoreTestLog::make(std::string(100000, 'x')), "g", BCFlagsNormal});
    return requests;
  }
};

}  // namespace

TEST_F(StoreBatchSave, ABurstEndsAsTheSameSingleSavesWould) {
  std::vector<bool> batchAnswers, singleAnswers;
  std::vector<std::string> batchStored, singleStored;
  {
    BCLogDBStorage store;
    fill(store);
    batchAnswers = store.saveLogs(burst());
    batchStored = storedPayloads();
  }
  std::filesystem::remove(storePath());
  {
    BCLogDBStorage store;
    fill(store);
    for (const auto& r : burst()) singleAnswers.push_back(store.saveLog(r.log, r.groupId, r.flags));
    singleStored = storedPayloads();
  }
  EXPECT_EQ(batchAnswers, singleAnswers);
  EXPECT_EQ(batchStored, singleStored);
  EXPECT_FALSE(batchAnswers.back());  // larger than the whole store
}

TEST_F(StoreBatchSave, ABurstThatFitsIsOneTransaction) {
  BCLogDBStorage store;
  std::vector<BCStorageSaveRequest> requests;
  for (int i = 0; i < 100; ++i) requests.push_back({BCStoreTestLog::make("p" + std::to_string(i)), "g", BCFlagsNormal});
  auto answers = store.saveLogs(requests);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), true), 100);
  EXPECT_EQ(store.countLogs(), 100u);
}

// A process killed in the middle of many batched saves keeps every batch whose save returned.
TEST_F(StoreBatchSave, ABatchThatReturnedSurvivesSigkill) {
  const auto last = lastRoundBeforeSigkill(
      [](std::uint32_t batch) {
        static BCLogDBStorage store;
        std::vector<BCStorageSaveRequest> requests;
        for (int i = 0; i < 25; ++i)
          requests.push_back({BCStoreTestLog::make("s" + std::to_string(batch * 25 + i)), "g", BCFlagsNormal});
        for (bool saved : store.saveLogs(requests))
          if (!saved) return false;
        return true;
      },
      40);
  ASSERT_TRUE(last);

  const auto stored = storedPayloads();
  const std::set<std::string> present(stored.begin(), stored.end());
  for (std::uint32_t i = 0; i < (*last + 1) * 25; ++i)
    ASSERT_TRUE(present.count("s" + std::to_string(i))) << "log " << i << " was lost";
  // A batch is all or nothing: no partial batch after the last acknowledged one.
  EXPECT_EQ(stored.size() % 25, 0u);
}

// At the size limit, a burst saved together keeps exactly the rows that saving its logs one at a
// time would keep, deleting one candidate at a time for each: the same run on a copy of the
// file, straight through SQLite, is the reference.
TEST_F(StoreBatchSave, ABurstAtTheLimitKeepsWhatOneAtATimeEvictionKeeps) {
  constexpr std::int64_t kPages = 160;  // each run of the burst fits in it
  BCLogDBStorage store;
  bool limited = false;
  store.setMaxStorageSize(kPages * store.pageSize(), [&](bool ok) { limited = ok; });
  ASSERT_TRUE(limited);
  auto text = [](const BCLogPtr& log) {
    auto archive = BCStorageArchiveLog(*log);
    return platform::base64Encode(std::span<const std::uint8_t>(*archive));
  };
  // One insert of a log, as the store writes it; SQLite's answer.
  auto insert = [&](RawDb& raw, const BCStorageSaveRequest& r) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw.db, "INSERT INTO logs (groupId, log, priority, timestamp) VALUES (?, ?, ?, ?)", -1, &stmt,
                       nullptr);
    const std::string body = text(r.log);
    sqlite3_bind_text(stmt, 1, r.groupId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, r.flags & 0xFF);
    sqlite3_bind_int64(stmt, 4, BCStorageTimestampMilliseconds(*r.log));
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc;
  };
  {
    // Filled to the limit with logs of mixed sizes, a few of them critical.
    RawDb fill(storePath());
    fill.exec("PRAGMA synchronous = OFF");
    fill.exec("PRAGMA max_page_count = " + std::to_string(kPages));
    for (int i = 0;
         insert(fill, {BCStoreTestLog::make("f" + std::to_string(i) + std::string(100 + (i * 71) % 900, '.')), "g",
                       i % 9 == 4 ? 2u : 1u}) == SQLITE_DONE;
         ++i) {}
  }
  const std::uint64_t filled = store.countLogs();
  const std::filesystem::path copy = root_.path() / "copy.sqlite";
  std::filesystem::copy_file(storePath(), copy);

  std::vector<BCStorageSaveRequest> burst;
  for (int i = 0; i < 300; ++i)
    burst.push_back({BCStoreTestLog::make("b" + std::to_string(i) + std::string(150 + (i * 53) % 700, '.')),
                     i < 150 ? "g" : "h", (i >= 140 && i < 150) ? 2u : 1u});
  recordLogs(BCLogLevelDebug);
  const auto answers = store.saveLogs(burst);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), true), 300);
  // One eviction for each run of one priority (three runs), not one per log.
  std::size_t evictions = 0;
  for (const auto& line : takeLogged())
    if (line.text.find("Log storage was over capacity") != std::string::npos) ++evictions;
  EXPECT_GE(evictions, 1u);
  EXPECT_LE(evictions, 3u) << evictions;

  {
    RawDb raw(copy);
    raw.exec("PRAGMA synchronous = OFF");
    raw.exec("PRAGMA max_page_count = " + std::to_string(kPages));
    for (const auto& r : burst) {
      while (insert(raw, r) == SQLITE_FULL) {
        const std::string oldest =
            raw.single("SELECT id FROM logs WHERE priority <= " + std::to_string(r.flags & 0xFF) +
                       " ORDER BY priority, id LIMIT 1");
        ASSERT_FALSE(oldest.empty()) << "the reference could not store a log";
        raw.exec("DELETE FROM logs WHERE id = " + oldest);
      }
    }
  }
  const std::string rows = "SELECT id || ' ' || groupId || ' ' || priority || ' ' || log FROM logs ORDER BY id";
  const auto kept = RawDb(storePath()).column(rows);
  const auto reference = RawDb(copy).column(rows);
  EXPECT_LT(reference.size(), filled + 300) << "the burst did not need eviction";
  EXPECT_EQ(kept.size(), reference.size());
  EXPECT_TRUE(kept == reference) << "the kept rows differ from one-at-a-time eviction";
}
