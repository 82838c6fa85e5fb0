#include "Beacon/Internals/Storage/BCLogDBStorage.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/tests/store_kill_support.h"
#include "Beacon/tests/store_raw_db.h"
#include "Beacon/tests/store_test_support.h"
#include "platform/crypto/base64.h"

namespace {

const std::vector<std::string> kSchemaOrder = {"id",        "groupId",  "log",      "targetToken",
                                               "targetKey", "priority", "timestamp"};

std::string archived(const std::string& payload) {
  auto log = BCStoreTestLog::make(payload);
  auto bytes = BCStorageArchiveLog(*log);
  return platform::base64Encode(std::span<const std::uint8_t>(*bytes));
}

struct Loaded {
  std::vector<BCLogPtr> logs;
  std::optional<std::string> batchId;
  bool more = false;
};

Loaded load(BCLogDBStorage& store, const std::string& group, std::uint64_t limit) {
  Loaded out;
  out.more = store.loadLogsWithGroupId(group, limit, {}, std::nullopt, std::nullopt,
                                       [&](const auto& logs, const auto& batchId) {
                                         out.logs = logs;
                                         out.batchId = batchId;
                                       });
  return out;
}

std::vector<std::string> payloads(const std::vector<BCLogPtr>& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs) out.push_back(payloadOf(l));
  return out;
}

}  // namespace

class StoreLogDB : public BCTelemetryDirectoryFixture {};

TEST_F(StoreLogDB, NewFileHasSchemaIndexVersionAndFullAutoVacuum) {
  BCLogDBStorage store;
  RawDb raw(storePath());
  EXPECT_EQ(raw.column("PRAGMA table_info(\"logs\")", 1), kSchemaOrder);
  EXPECT_EQ(raw.single("PRAGMA user_version"), "4");
  EXPECT_EQ(raw.single("PRAGMA auto_vacuum"), "1");
  EXPECT_EQ(raw.single("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='logs' "
                       "AND name='ix_logs_priority'"),
            "ix_logs_priority");
}

TEST_F(StoreLogDB, GarbageFileIsRecreatedWithSchemaIndexAndVersion) {
  std::filesystem::create_directories(storePath().parent_path());
  {
    std::ofstream garbage(storePath(), std::ios::binary);
    for (int i = 0; i < 4096; ++i) garbage.put(static_cast<char>(i * 7 + 3));
  }
  BCLogDBStorage store;
  EXPECT_TRUE(store.saveLog(BCStoreTestLog::make("after"), "g", BCFlagsNormal));
  RawDb raw(storePath());
  EXPECT_EQ(raw.column("PRAGMA table_info(\"logs\")", 1), kSchemaOrder);
  EXPECT_EQ(raw.single("PRAGMA user_version"), "4");
  EXPECT_EQ(raw.single("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.single("SELECT COUNT(*) FROM sqlite_master WHERE name='ix_logs_priority'"), "1");
  EXPECT_EQ(store.countLogs(), 1u);
}

// The file is opened through a "file:" URI: characters that mean something in a URI stay part
// of the path.
TEST_F(StoreLogDB, FolderNamesWithUriCharactersAreTakenLiterally) {
  const std::filesystem::path odd = root_.path() / "data 100%?#x";
  ::setenv("XDG_DATA_HOME", odd.c_str(), 1);
  BCUtility::resetBeaconDirectoryForTesting();
  BCLogDBStorage store;
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("odd"), "g", BCFlagsNormal));
  ASSERT_EQ(storePath().string().rfind(odd.string(), 0), 0u);
  RawDb raw(storePath());
  EXPECT_EQ(raw.single("SELECT COUNT(*) FROM logs"), "1");
}

// Files written by earlier versions of the store: each migrates to the full schema, in schema
// order, and its old row stays readable with priority 1 and timestamp 0.
TEST_F(StoreLogDB, MigratesEveryOlderVersionWithColumnsInSchemaOrder) {
  const std::vector<std::string> createByVersion = {
      R"(CREATE TABLE "logs" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "groupId" TEXT NOT NULL, "log" TEXT NOT NULL))",
      R"(CREATE TABLE "logs" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "groupId" TEXT NOT NULL, "log" TEXT NOT NULL, )"
      R"("targetToken" TEXT))",
      R"(CREATE TABLE "logs" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "groupId" TEXT NOT NULL, "log" TEXT NOT NULL, )"
      R"("targetToken" TEXT, "targetKey" TEXT))",
      R"(CREATE TABLE "logs" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "groupId" TEXT NOT NULL, "log" TEXT NOT NULL, )"
      R"("targetToken" TEXT, "targetKey" TEXT, "priority" INTEGER DEFAULT 1); )"
      R"(CREATE INDEX "ix_logs_priority" ON "logs" ("priority"))",
  };
  for (int version = 0; version < 4; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    std::filesystem::remove(storePath());
    std::filesystem::create_directories(storePath().parent_path());
    {
      RawDb raw(storePath());
      raw.exec(createByVersion[version]);
      raw.exec("INSERT INTO \"logs\" (\"groupId\", \"log\") VALUES ('old', '" +
               archived("from v" + std::to_string(version)) + "')");
      raw.exec("PRAGMA user_version = " + std::to_string(version));
    }
    BCLogDBStorage store;
    RawDb raw(storePath());
    EXPECT_EQ(raw.column("PRAGMA table_info(\"logs\")", 1), kSchemaOrder);
    EXPECT_EQ(raw.single("PRAGMA user_version"), "4");
    EXPECT_EQ(raw.single("SELECT COUNT(*) FROM sqlite_master WHERE name='ix_logs_priority'"), "1");
    EXPECT_EQ(raw.single("SELECT priority || ',' || timestamp FROM logs"), "1,0");
    Loaded got = load(store, "old", 10);
    EXPECT_EQ(payloads(got.logs), std::vector<std::string>{"from v" + std::to_string(version)});
  }
}

TEST_F(StoreLogDB, BatchBookkeeping) {
  BCLogDBStorage store;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("l" + std::to_string(i)), "g", BCFlagsNormal));

  Loaded zero = load(store, "g", 0);  // reads one row to answer "more", hands out none
  EXPECT_TRUE(zero.more);
  EXPECT_TRUE(zero.logs.empty());
  EXPECT_FALSE(zero.batchId);

  Loaded first = load(store, "g", 2);
  EXPECT_EQ(payloads(first.logs), (std::vector<std::string>{"l0", "l1"}));
  EXPECT_TRUE(first.more);
  ASSERT_TRUE(first.batchId);
  Loaded second = load(store, "g", 2);  // pending rows are not handed out twice
  EXPECT_EQ(payloads(second.logs), (std::vector<std::string>{"l2", "l3"}));
  Loaded rest = load(store, "g", 10);
  EXPECT_EQ(payloads(rest.logs), (std::vector<std::string>{"l4"}));
  EXPECT_FALSE(rest.more);
  Loaded none = load(store, "g", 10);
  EXPECT_TRUE(none.logs.empty());
  EXPECT_FALSE(none.batchId);
  EXPECT_FALSE(none.more);

  store.deleteLogsWithBatchId(*first.batchId, "g");
  EXPECT_EQ(store.countLogs(), 3u);
  store.deleteLogsWithBatchId(*first.batchId, "g");  // a second time changes nothing
  EXPECT_EQ(store.countLogs(), 3u);
}

// What a service reads to keep up with a group's rows: the group's rows after a row id, in row
// order, out in a batch or not; looking again from the last row seen reads only what came since.
TEST_F(StoreLogDB, StoredLogsAfterARowAreTheGroupsLaterRowsInOrder) {
  BCLogDBStorage store;
  std::vector<std::int64_t> rows;
  for (const std::string payload : {"a0", "b0", "a1", "a2"}) {
    std::int64_t row = 0;
    ASSERT_TRUE(store.saveLog(BCStoreTestLog::make(payload), payload.substr(0, 1), BCFlagsNormal, &row));
    rows.push_back(row);
  }
  ASSERT_EQ(payloads(load(store, "a", 1).logs), std::vector<std::string>{"a0"});  // out in a batch
  const auto read = [&store](std::int64_t after) {
    std::vector<std::pair<std::int64_t, std::string>> found;
    for (const auto& stored : store.storedLogsWithGroupIdAfterRow("a", after))
      found.emplace_back(stored.rowId, payloadOf(stored.log));
    return found;
  };
  using Found = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(read(0), (Found{{rows[0], "a0"}, {rows[2], "a1"}, {rows[3], "a2"}}));
  EXPECT_EQ(read(rows[2]), (Found{{rows[3], "a2"}}));
  EXPECT_EQ(read(rows[3]), Found{});
  std::int64_t later = 0;
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("a3"), "a", BCFlagsNormal, &later));
  EXPECT_EQ(read(rows[3]), (Found{{later, "a3"}}));
}

// Two copies of the program sending from one store: the logs out in one copy's batch are passed
// by by the other until they are deleted, and a copy that ends (here by SIGKILL) lets them go.
TEST_F(StoreLogDB, ALogOutInAnotherProcesssBatchIsNotHandedOut) {
  {
    BCLogDBStorage saving;
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(saving.saveLog(BCStoreTestLog::make("l" + std::to_string(i)), "g", BCFlagsNormal));
  }
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  // Forked with no store open, so the child opens the claims file itself.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(acks[0]);
    BCLogDBStorage other;
    const Loaded out = load(other, "g", 2);
    const char told = payloads(out.logs) == std::vector<std::string>{"l0", "l1"} ? 'y' : 'n';
    if (::write(acks[1], &told, 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(acks[1]);
  char told = 0;
  ASSERT_EQ(::read(acks[0], &told, 1), 1);
  ::close(acks[0]);
  EXPECT_EQ(told, 'y');

  BCLogDBStorage store;
  const Loaded mine = load(store, "g", 10);
  EXPECT_EQ(payloads(mine.logs), (std::vector<std::string>{"l2", "l3"})) << "the other copy's batch is passed by";
  EXPECT_FALSE(mine.more);
  store.deleteLogsWithBatchId(*mine.batchId, "g");
  EXPECT_TRUE(load(store, "g", 10).logs.empty());

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(payloads(load(store, "g", 10).logs), (std::vector<std::string>{"l0", "l1"})) << "the ended copy's batch";
}

TEST_F(StoreLogDB, HugeLimitsAreCappedNotFailed) {
  BCLogDBStorage store;
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("only"), "g", BCFlagsNormal));
  for (std::uint64_t limit : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    BCLogDBStorage fresh;  // no pending batches
    Loaded got = load(fresh, "g", limit);
    EXPECT_EQ(payloads(got.logs), std::vector<std::string>{"only"}) << limit;
    EXPECT_FALSE(got.more);
  }
}

TEST_F(StoreLogDB, PriorityOrderAndDateBounds) {
  BCLogDBStorage store;
  using namespace std::chrono;
  platform::Date t0 = platform::Date(seconds(1700000000));
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("n-early", t0), "g", BCFlagsNormal));
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("c-mid", t0 + seconds(1)), "g", BCFlagsCritical));
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("n-late", t0 + seconds(2)), "g", BCFlagsNormal));
  EXPECT_EQ(store.countLogsBeforeDate(t0 + seconds(1)), 2u);
  Loaded all = load(store, "g", 10);
  EXPECT_EQ(payloads(all.logs), (std::vector<std::string>{"c-mid", "n-early", "n-late"}));

  BCLogDBStorage other;
  std::vector<BCLogPtr> bounded;
  other.loadLogsWithGroupId("g", 10, {}, t0 + seconds(1), t0 + seconds(2),
                            [&](const auto& logs, const auto&) { bounded = logs; });
  EXPECT_EQ(payloads(bounded), std::vector<std::string>{"c-mid"});
}

// A quote in a group id or target key is data, never SQL.
TEST_F(StoreLogDB, QuotesInGroupIdsAndTargetKeysAreBound) {
  BCLogDBStorage store;
  const std::string group = "it's'); DROP TABLE logs; --";
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("q"), group, BCFlagsNormal));
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("other"), "plain", BCFlagsNormal));
  std::vector<BCLogPtr> got;
  store.loadLogsWithGroupId(group, 10, {"k'ey", "x') OR ('1'='1"}, std::nullopt, std::nullopt,
                            [&](const auto& logs, const auto&) { got = logs; });
  // Rows without a target key never satisfy NOT IN, as before; the statement itself is intact.
  EXPECT_TRUE(got.empty());
  Loaded q = load(store, group, 10);
  EXPECT_EQ(payloads(q.logs), std::vector<std::string>{"q"});
  EXPECT_EQ(payloads(store.deleteLogsWithGroupId(group)), std::vector<std::string>{"q"});
  EXPECT_EQ(store.countLogs(), 1u);
}

// "Crashes" and "CrashesBuffer": one group's pending batches are not the other's.
TEST_F(StoreLogDB, GroupIdsThatPrefixEachOtherKeepTheirOwnBatches) {
  BCLogDBStorage store;
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("crash"), "Crashes", BCFlagsNormal));
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("buffered"), "CrashesBuffer", BCFlagsNormal));
  Loaded buffer = load(store, "CrashesBuffer", 10);
  ASSERT_TRUE(buffer.batchId);

  // Dropping "Crashes" must not free the other group's batch, or it would be sent twice.
  EXPECT_EQ(payloads(store.deleteLogsWithGroupId("Crashes")), std::vector<std::string>{"crash"});
  Loaded again = load(store, "CrashesBuffer", 10);
  EXPECT_TRUE(again.logs.empty());

  // And the batch is still found under its exact pair, so its rows are deleted.
  store.deleteLogsWithBatchId(*buffer.batchId, "CrashesBuffer");
  EXPECT_EQ(store.countLogs(), 0u);
}

TEST_F(StoreLogDB, RowIdsBeyond32BitsAreKeptWhole) {
  { BCLogDBStorage create; }
  {
    RawDb raw(storePath());
    raw.exec("INSERT INTO logs (id, groupId, log, priority, timestamp) VALUES (4294967296, 'x', '" + archived("big") +
             "', 1, 0)");
  }
  BCLogDBStorage store;
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("next"), "g", BCFlagsNormal));
  Loaded got = load(store, "g", 10);
  ASSERT_TRUE(got.batchId);
  ASSERT_EQ(store.batches().begin()->second, std::vector<std::int64_t>{4294967297});
  store.deleteLogsWithBatchId(*got.batchId, "g");
  RawDb raw(storePath());
  EXPECT_EQ(raw.single("SELECT group_concat(id) FROM logs"), "4294967296");
}

TEST_F(StoreLogDB, UndecodableRowsAreDeletedWhenMet) {
  { BCLogDBStorage create; }
  {
    RawDb raw(storePath());
    raw.exec("INSERT INTO logs (groupId, log, priority, timestamp) VALUES ('g', 'bm90IGFuIGFyY2hpdmU=', 1, 0)");
  }
  BCLogDBStorage store;
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("good"), "g", BCFlagsNormal));
  recordLogs(BCLogLevelError);
  Loaded got = load(store, "g", 10);
  EXPECT_EQ(payloads(got.logs), std::vector<std::string>{"good"});
  EXPECT_EQ(store.countLogs(), 1u);
  // The archive reader's own reason reaches the log line.
  const std::string prefix = "Deserialization failed for log with Id 1: ";
  bool said = false;
  for (const auto& line : takeLogged())
    if (line.text.rfind(prefix, 0) == 0) {
      said = true;
      EXPECT_GT(line.text.size(), prefix.size()) << line.text;
      EXPECT_EQ(line.text.find("deserialized to NULL"), std::string::npos) << line.text;
    }
  EXPECT_TRUE(said);
}

TEST_F(StoreLogDB, ReadFailureIsReportedNotTakenForAnEmptyStore) {
  BCLogDBStorage store;
  std::string big(3000, 'x');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store.saveLog(BCStoreTestLog::make(big), "g", 1));
  // Damage the pages that hold the rows but leave the schema page intact.
  {
    std::fstream f(storePath(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 6);
    for (int i = 0; i < 4096 * 20; ++i) f.put(static_cast<char>(0xA5));
  }
  Loaded got = load(store, "g", 100);
  EXPECT_TRUE(got.logs.empty());
  EXPECT_FALSE(got.batchId);
  EXPECT_FALSE(got.more);
}

// ---- size limit and eviction ----

class StoreEviction : public BCTelemetryDirectoryFixture {
 protected:
  // Saves logs of `priority` until the store is at its limit (the next save of the same size
  // would need room); answers the payloads saved.
  std::vector<std::string> fill(BCLogDBStorage& store, unsigned priority, const std::string& tag) {
    std::vector<std::string> saved;
    for (int i = 0; i < 200; ++i) {
      std::string name = tag + std::to_string(i);
      auto before = store.countLogs();
      if (!store.saveLog(BCStoreTestLog::make(name + std::string(1500, '.')), "g", priority)) break;
      if (store.countLogs() == before) {  // this save evicted: the store is full
        saved.push_back(name);
        break;
      }
      saved.push_back(name);
    }
    return saved;
  }
  std::vector<std::string> stored(BCLogDBStorage& store) {
    BCLogDBStorage reader;
    std::vector<std::string> out;
    reader.loadLogsWithGroupId("g", 1000, {}, std::nullopt, std::nullopt, [&](const auto& logs, const auto&) {
      for (auto& l : logs) out.push_back(payloadOf(l).substr(0, payloadOf(l).find('.')));
    });
    (void)store;
    std::sort(out.begin(), out.end());
    return out;
  }
  void limit(BCLogDBStorage& store, std::int64_t bytes) {
    bool ok = false;
    store.setMaxStorageSize(bytes, [&](bool r) { ok = r; });
    ASSERT_TRUE(ok);
  }
};

TEST_F(StoreEviction, NormalLogEvictsOldestNormalFirst) {
  BCLogDBStorage store;
  limit(store, 40960);
  auto saved = fill(store, BCFlagsNormal, "n");
  ASSERT_GT(saved.size(), 3u);
  auto now = stored(store);
  // The first saved row is the one that went; the newest is in.
  EXPECT_EQ(std::count(now.begin(), now.end(), saved.front()), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), saved.back()), 1);
}

// The eviction table: what a full store does with a new log, by the priorities stored.
TEST_F(StoreEviction, EvictionTable) {
  struct Case {
    const char* name;
    unsigned fillPriority;   // every row stored with this priority...
    unsigned criticalFirst;  // ...after this many critical rows
    unsigned newFlags;
    bool saved;
    bool criticalRowsUntouched;
  };
  const Case cases[] = {
      {"all critical, normal log is dropped", BCFlagsCritical, 0, BCFlagsNormal, false, true},
      {"all critical, high flag bits do not raise the priority", BCFlagsCritical, 0, 0x100 | BCFlagsNormal, false,
       true},
      {"critical log evicts a normal row before any critical one", BCFlagsNormal, 1, BCFlagsCritical, true, true},
      {"all critical, critical log evicts the oldest critical", BCFlagsCritical, 0, BCFlagsCritical, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(storePath());
    BCLogDBStorage store;
    limit(store, 40960);
    for (unsigned i = 0; i < c.criticalFirst; ++i)
      ASSERT_TRUE(
          store.saveLog(BCStoreTestLog::make("c" + std::to_string(i) + std::string(1500, '.')), "g", BCFlagsCritical));
    auto saved = fill(store, c.fillPriority, "f");
    auto before = stored(store);
    bool ok = store.saveLog(BCStoreTestLog::make("new" + std::string(1500, '.')), "g", c.newFlags);
    EXPECT_EQ(ok, c.saved);
    auto after = stored(store);
    if (!c.saved) {
      EXPECT_EQ(after, before);  // nothing deleted for a log that was not stored
    } else {
      EXPECT_EQ(std::count(after.begin(), after.end(), "new"), 1);
    }
    if (c.criticalRowsUntouched && c.criticalFirst) {
      EXPECT_EQ(std::count(after.begin(), after.end(), "c0"), 1);
    }
    if (!c.criticalRowsUntouched) {  // the oldest row still there before this save went
      ASSERT_GT(saved.size(), 2u);
      EXPECT_EQ(std::count(before.begin(), before.end(), saved[1]), 1);
      EXPECT_EQ(std::count(after.begin(), after.end(), saved[1]), 0);
    }
  }
}

TEST_F(StoreEviction, LogLargerThanTheWholeStoreIsRefused) {
  BCLogDBStorage store;
  limit(store, 24576);
  EXPECT_FALSE(store.saveLog(BCStoreTestLog::make(std::string(30000, 'z')), "g", BCFlagsCritical));
  EXPECT_EQ(store.countLogs(), 0u);
}

TEST_F(StoreEviction, SizeChangeRoundsUpRefusesShrinkingBelowDataAndAnswersWhenUnopenable) {
  BCLogDBStorage store;
  ASSERT_EQ(store.pageSize(), 4096);
  std::optional<bool> answer;
  store.setMaxStorageSize(30000, [&](bool ok) { answer = ok; });
  EXPECT_EQ(answer, true);
  EXPECT_EQ(store.maxSizeInBytes(), 32768);  // next multiple of the page size

  for (int i = 0; i < 6; ++i) ASSERT_TRUE(store.saveLog(BCStoreTestLog::make(std::string(3000, 'a')), "g", 1));
  RawDb raw(storePath());
  std::int64_t pages = std::stoll(raw.single("PRAGMA page_count"));
  answer.reset();
  store.setMaxStorageSize((pages - 1) * 4096, [&](bool ok) { answer = ok; });
  EXPECT_EQ(answer, false);
  EXPECT_EQ(store.maxSizeInBytes(), 32768);  // unchanged
  answer.reset();
  store.setMaxStorageSize(pages * 4096, [&](bool ok) { answer = ok; });  // exactly the pages used
  EXPECT_EQ(answer, true);
  EXPECT_EQ(store.maxSizeInBytes(), pages * 4096);

  // A file that cannot be opened still gets an answer: no.
  std::filesystem::remove(storePath());
  std::filesystem::create_directory(storePath());
  answer.reset();
  store.setMaxStorageSize(65536, [&](bool ok) { answer = ok; });
  EXPECT_EQ(answer, false);
}

// A process killed in the middle of saving leaves a store that opens and keeps every save that
// had returned.
TEST_F(StoreLogDB, SaveThatReturnedSurvivesSigkill) {
  const auto last = lastRoundBeforeSigkill(
      [](std::uint32_t i) {
        static BCLogDBStorage store;
        return store.saveLog(BCStoreTestLog::make("s" + std::to_string(i)), "g", BCFlagsNormal);
      },
      150);
  ASSERT_TRUE(last);

  BCLogDBStorage store;
  Loaded all = load(store, "g", 1000000);
  std::set<std::string> present;
  for (const auto& p : payloads(all.logs)) present.insert(p);
  for (std::uint32_t i = 0; i <= *last; ++i)
    ASSERT_TRUE(present.count("s" + std::to_string(i))) << "save " << i << " was lost";
  RawDb raw(storePath());
  EXPECT_EQ(raw.single("PRAGMA integrity_check"), "ok");
}

// A common-schema log keeps one target token encrypted and its key in clear; the token comes
// back on load, and the key can be left out of a load.
TEST_F(StoreLogDB, CommonSchemaTargetTokenIsEncryptedAndRestored) {
  BCLogDBStorage store;
  auto cs = std::make_shared<BCCommonSchemaLog>();
  cs->setVer("3.0");
  cs->setName("event");
  cs->setTimestamp(records_test::sampleTime());
  const std::string token = "tkey0001-secret-part-of-the-token";
  cs->addTransmissionTargetToken(token);
  ASSERT_TRUE(store.saveLog(cs, "cs", BCFlagsNormal));
  {
    RawDb raw(storePath());
    EXPECT_EQ(raw.single("SELECT targetKey FROM logs"), "tkey0001");
    std::string stored = raw.single("SELECT targetToken FROM logs");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("secret"), std::string::npos);  // never in clear
  }
  std::vector<BCLogPtr> excluded;
  store.loadLogsWithGroupId("cs", 10, {"tkey0001"}, std::nullopt, std::nullopt,
                            [&](const auto& logs, const auto&) { excluded = logs; });
  EXPECT_TRUE(excluded.empty());
  Loaded got = load(store, "cs", 10);
  ASSERT_EQ(got.logs.size(), 1u);
  EXPECT_EQ(got.logs[0]->transmissionTargetTokens(), std::set<std::string>{token});
  EXPECT_NE(dynamic_cast<BCCommonSchemaLog*>(got.logs[0].get()), nullptr);
}
