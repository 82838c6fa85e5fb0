// Saving several logs in one transaction keeps every rule of single saves: the same logs end up
// stored under the size limit, evicted by the same priorities, and a save that returned survives a
// kill -9.

#include <algorithm>
#include <set>

#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/tests/store_kill_support.h"
#include "Beacon/tests/store_test_support.h"

namespace {

class StoreBatchSave : public BCTelemetryDirectoryFixture {
 protected:
  std::vector<std::string> storedPayloads() {
    BCLogDBStorage reader;
    std::vector<std::string> out;
    reader.loadLogsWithGroupId("g", 100000, {}, std::nullopt, std::nullopt,
                               [&](const auto& logs, const auto&) {
                                 for (const auto& l : logs)
                                   out.push_back(std::static_pointer_cast<BCStoreTestLog>(l)->payload);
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
      ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("c" + std::to_string(i) + std::string(1500, '.')),
                                "g", BCFlagsCritical));
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("n" + std::to_string(i) + std::string(1500, '.')),
                                "g", BCFlagsNormal));
  }
  static std::vector<BCStorageSaveRequest> burst() {
    std::vector<BCStorageSaveRequest> requests;
    for (int i = 0; i < 12; ++i)
      requests.push_back({BCStoreTestLog::make("b" + std::to_string(i) + std::string(1500, '.')),
                          "g", i % 3 == 0 ? unsigned(BCFlagsCritical) : unsigned(BCFlagsNormal)});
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
  for (int i = 0; i < 100; ++i)
    requests.push_back({BCStoreTestLog::make("p" + std::to_string(i)), "g", BCFlagsNormal});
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
