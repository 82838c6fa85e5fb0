// The log store when its file is damaged, deleted or emptied while the program runs: the file is
// set aside or made anew, the logs out in batches go into the new one, and the channel goes on
// sending what is tracked, each log at most twice and without sending one batch again and again.

#include <algorithm>
#include <fstream>
#include <map>

#include "Beacon/tests/channel_test_support.h"
#include "Beacon/tests/store_raw_db.h"

using namespace std::chrono_literals;

namespace {

std::size_t linesContaining(const std::vector<BCTelemetryDirectoryFixture::LoggedLine>& lines,
                            const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.text.find(text) != std::string::npos; }));
}

std::string describeLines(const std::vector<BCTelemetryDirectoryFixture::LoggedLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l.text;
  return out;
}

std::vector<std::filesystem::path> copiesSetAside(const std::filesystem::path& store) {
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(store.parent_path()))
    if (entry.path().filename().string().rfind(store.filename().string() + ".corrupt-", 0) == 0)
      kept.push_back(entry.path());
  return kept;
}

}  // namespace

class StoreChangedInUse : public ChannelFixture {
 protected:
  // Answers every batch sent with 200, the ones its answers make the channel send too, up to
  // `most` batches; the number answered.
  std::size_t answerAll(std::size_t most) {
    while (answered_ < ingestion->sent.size() && answered_ < most) {
      ingestion->reply(answered_++, 200);
      executor.runUntilIdle();
    }
    return answered_;
  }
  // How many times each payload was sent.
  std::map<std::string, int> sendsPerLog() const {
    std::map<std::string, int> sends;
    for (const auto& s : ingestion->sent)
      for (const auto& log : s.container->logs()) ++sends[payloadOf(log)];
    return sends;
  }
  void expectEachSentOnce(const std::string& prefix, int count) {
    const auto sends = sendsPerLog();
    for (int i = 0; i < count; ++i) {
      const auto it = sends.find(prefix + std::to_string(i));
      EXPECT_TRUE(it != sends.end() && it->second == 1)
          << prefix << i << " sent " << (it == sends.end() ? 0 : it->second);
    }
  }
  // A relaunch on the same file: it opens without a warning or an error and is sound.
  void expectNextLaunchSound() {
    takeLogged();
    BCLogDBStorage relaunched;
    EXPECT_TRUE(relaunched.saveLog(BCStoreTestLog::make("next launch"), "Test", BCFlagsNormal));
    bool loaded = false;
    relaunched.loadLogsWithGroupId(
        "Test", 1000, {}, std::nullopt, std::nullopt, [&](const std::vector<BCLogPtr>& logs, const auto&) {
          loaded =
              std::any_of(logs.begin(), logs.end(), [](const BCLogPtr& l) { return payloadOf(l) == "next launch"; });
        });
    EXPECT_TRUE(loaded);
    const auto lines = takeLogged();
    EXPECT_TRUE(lines.empty()) << describeLines(lines);
    EXPECT_EQ(RawDb(storePath()).single("PRAGMA integrity_check"), "ok");
  }

  std::size_t answered_ = 0;
};

namespace {

struct Damage {
  const char* name;
  bool secondPage;  // else a page in the middle of the file
  bool zeroed;      // else overwritten with other bytes
};
void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

}  // namespace

class StoreDamagedInUse : public StoreChangedInUse, public ::testing::WithParamInterface<Damage> {};

// 500 unsent logs in a store whose page is damaged after the store was opened. Page 2 is the
// pointer map of an auto-vacuumed file: loads read the rows, deletions fail. A page in the middle
// holds rows: every load fails. Either way the damaged file is set aside once, the channel sends
// a few batches and no log more than twice, and what is tracked afterwards is sent.
TEST_P(StoreDamagedInUse, FileIsSetAsideOnceAndSendingGoesOn) {
  std::vector<BCStorageSaveRequest> stored;
  for (int i = 0; i < 500; ++i)
    stored.push_back(
        {BCStoreTestLog::make("stored " + std::to_string(i) + std::string(150, '.')), "Test", BCFlagsNormal});
  const auto saved = storage->saveLogs(stored);
  ASSERT_EQ(std::count(saved.begin(), saved.end(), true), 500);

  const auto pageSize = static_cast<std::uintmax_t>(storage->pageSize());
  const std::uintmax_t pages = std::filesystem::file_size(storePath()) / pageSize;
  ASSERT_GE(pages, 8u);
  const std::uintmax_t page = GetParam().secondPage ? 2 : pages / 2;  // counted from 1
  {
    std::string bytes(pageSize, '\0');
    if (!GetParam().zeroed)
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    std::fstream file(storePath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>((page - 1) * pageSize));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good());
  }
  recordLogs(BCLogLevelWarning);

  auto unit = addUnit(3, 50, 3);
  unit->flushQueue();
  executor.runUntilIdle();
  // A batch deleted in vain used to be loaded and sent again at once, without end.
  EXPECT_LT(answerAll(100), 20u) << "the channel keeps sending";

  for (int i = 0; i < 10; ++i) unit->enqueueItem(BCStoreTestLog::make("after " + std::to_string(i)), BCFlagsNormal);
  executor.runUntilIdle();
  executor.advance(3s);
  EXPECT_LT(answerAll(100), 20u);
  expectEachSentOnce("after ", 10);
  for (const auto& [payload, sends] : sendsPerLog()) EXPECT_LE(sends, 2) << payload;

  const auto kept = copiesSetAside(storePath());
  ASSERT_EQ(kept.size(), 1u);
  const auto lines = takeLogged();
  std::size_t warnings = 0;
  for (const auto& l : lines)
    if (l.level == BCLogLevelWarning && l.text.find(kept[0].string()) != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u) << describeLines(lines);
  EXPECT_EQ(storage->countLogs(), 0u) << "every batch answered leaves the store";
  expectNextLaunchSound();
}

INSTANTIATE_TEST_SUITE_P(Pages, StoreDamagedInUse,
                         ::testing::Values(Damage{"SecondPageZeroed", true, true},
                                           Damage{"MiddlePageZeroed", false, true},
                                           Damage{"MiddlePageOverwritten", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

enum class Removal { Deleted, EmptiedInPlace, ReplacedByAnEmptyFile };
std::string removalName(Removal removal) {
  switch (removal) {
    case Removal::Deleted: return "Deleted";
    case Removal::EmptiedInPlace: return "EmptiedInPlace";
    default: return "ReplacedByAnEmptyFile";
  }
}
void PrintTo(Removal removal, std::ostream* os) { *os << removalName(removal); }

}  // namespace

class StoreRemovedInUse : public StoreChangedInUse, public ::testing::WithParamInterface<Removal> {};

// The file goes while a batch is out and logs are tracked: the store is made anew at the next
// save, the batch out is answered and deleted from the new file, and the logs tracked afterwards
// are sent by this run, with one warning and no failed save.
TEST_P(StoreRemovedInUse, NextSaveMakesTheStoreAnewAndTheRunSendsItsLogs) {
  auto unit = addUnit(3, 50, 3);
  for (int i = 0; i < 50; ++i) unit->enqueueItem(BCStoreTestLog::make("before " + std::to_string(i)), BCFlagsNormal);
  executor.runUntilIdle();
  ASSERT_EQ(ingestion->sent.size(), 1u);

  const std::filesystem::path path = storePath();
  switch (GetParam()) {
    case Removal::Deleted: ASSERT_TRUE(std::filesystem::remove(path)); break;
    case Removal::EmptiedInPlace: std::filesystem::resize_file(path, 0); break;
    case Removal::ReplacedByAnEmptyFile: {
      std::filesystem::path empty = path;
      empty += ".new";
      std::ofstream{empty};
      std::filesystem::rename(empty, path);
      break;
    }
  }
  recordLogs(BCLogLevelWarning);
  for (int i = 0; i < 50; ++i) unit->enqueueItem(BCStoreTestLog::make("after " + std::to_string(i)), BCFlagsNormal);
  executor.runUntilIdle();
  executor.advance(3s);
  answerAll(20);

  expectEachSentOnce("before ", 50);
  expectEachSentOnce("after ", 50);
  EXPECT_EQ(storage->countLogs(), 0u) << "the batch out before was stored anew and deleted when answered";
  const auto lines = takeLogged();
  EXPECT_EQ(linesContaining(lines, "no such table"), 0u) << describeLines(lines);
  EXPECT_EQ(linesContaining(lines, "Failed to store"), 0u) << describeLines(lines);
  EXPECT_EQ(linesContaining(lines, "created a new one"), 1u) << describeLines(lines);
  EXPECT_TRUE(copiesSetAside(path).empty());
  expectNextLaunchSound();
}

INSTANTIATE_TEST_SUITE_P(Ways, StoreRemovedInUse,
                         ::testing::Values(Removal::Deleted, Removal::EmptiedInPlace, Removal::ReplacedByAnEmptyFile),
                         [](const auto& info) { return removalName(info.param); });

// A save SQLite refuses is reported with SQLite's reason, not with the text of the rollback that
// followed it ("not an error").
TEST_F(StoreChangedInUse, RefusedSaveNamesSQLitesReason) {
  RawDb(storePath())
      .exec(
          "CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"logs\" BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  recordLogs(BCLogLevelError);
  EXPECT_FALSE(storage->saveLog(BCStoreTestLog::make("refused"), "Test", BCFlagsNormal));
  const auto lines = takeLogged();
  EXPECT_EQ(linesContaining(lines, "Failed to store the log: refused by the test."), 1u) << describeLines(lines);
  EXPECT_EQ(linesContaining(lines, "not an error"), 0u) << describeLines(lines);
}

// Deleting a batch answered fails while the file is sound (here SQLite refuses every deletion): its
// logs are not loaded and sent again at once, and once deletions work they go with the next batch
// answered.
TEST_F(StoreChangedInUse, BatchWhoseDeletionFailedIsNotSentAgain) {
  std::vector<BCStorageSaveRequest> stored;
  for (int i = 0; i < 120; ++i) stored.push_back({BCStoreTestLog::make("stored " + std::to_string(i)), "Test", 1});
  storage->saveLogs(stored);
  RawDb(storePath())
      .exec("CREATE TRIGGER \"keep\" BEFORE DELETE ON \"logs\" BEGIN SELECT RAISE(ABORT, 'kept by the test'); END");

  auto unit = addUnit(3, 50, 3);
  unit->flushQueue();
  executor.runUntilIdle();
  EXPECT_EQ(answerAll(100), 3u) << "a batch deleted in vain was sent again";
  expectEachSentOnce("stored ", 120);
  EXPECT_EQ(storage->countLogs(), 120u);

  RawDb(storePath()).exec("DROP TRIGGER \"keep\"");
  unit->enqueueItem(BCStoreTestLog::make("after 0"), BCFlagsNormal);
  executor.runUntilIdle();
  executor.advance(3s);
  EXPECT_EQ(answerAll(100), 4u);
  expectEachSentOnce("after ", 1);
  EXPECT_EQ(storage->countLogs(), 0u) << "the rows sent earlier went with the next batch answered";
}

// Two copies of the program on one store: the one that meets the damage sets the file aside and
// makes a new one; the other then works on that new file (with its batch out stored in it again)
// and sets nothing aside.
TEST_F(StoreChangedInUse, OtherCopyTakesTheNewFileAndSetsNothingAside) {
  BCLogDBStorage otherCopy;
  std::vector<BCStorageSaveRequest> stored;
  for (int i = 0; i < 100; ++i) stored.push_back({BCStoreTestLog::make("stored " + std::to_string(i)), "Test", 1});
  storage->saveLogs(stored);
  std::optional<std::string> batch;
  otherCopy.loadLogsWithGroupId("Test", 10, {}, std::nullopt, std::nullopt,
                                [&](const std::vector<BCLogPtr>&, const auto& id) { batch = id; });
  ASSERT_TRUE(batch.has_value());
  {
    std::fstream file(storePath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(storage->pageSize());
    const std::string zeros(static_cast<std::size_t>(storage->pageSize()), '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(file.good());
  }
  recordLogs(BCLogLevelWarning);

  // The first copy sent a batch: deleting it meets the damage.
  std::optional<std::string> sent;
  storage->loadLogsWithGroupId("Test", 50, {}, std::nullopt, std::nullopt,
                               [&](const std::vector<BCLogPtr>&, const auto& id) { sent = id; });
  ASSERT_TRUE(sent.has_value());
  storage->deleteLogsWithBatchId(*sent, "Test");
  EXPECT_EQ(copiesSetAside(storePath()).size(), 1u);
  EXPECT_TRUE(storage->saveLog(BCStoreTestLog::make("first copy"), "Test", 1));
  EXPECT_TRUE(otherCopy.saveLog(BCStoreTestLog::make("other copy"), "Test", 1));
  EXPECT_EQ(copiesSetAside(storePath()).size(), 1u) << "the new file was set aside too";
  EXPECT_EQ(storage->countLogs(), 12u) << "both logs and the other copy's batch out";
  otherCopy.deleteLogsWithBatchId(*batch, "Test");
  EXPECT_EQ(storage->countLogs(), 2u);
  const auto lines = takeLogged();
  EXPECT_EQ(linesContaining(lines, "kept it as"), 1u) << describeLines(lines);
  EXPECT_EQ(RawDb(storePath()).single("PRAGMA integrity_check"), "ok");
}
