#pragma once
// BCLogDBStorage: the persistent queue of telemetry logs waiting to be sent. Every log of every
// channel lives in the table "logs" of "Logs.sqlite"; the store hands out batches, remembers which
// rows are out in a batch, and deletes rows once a batch is answered or a group is disabled.
// All calls arrive on the channel group's serial queue.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Beacon/Internals/Storage/BCDBStorage.h"
#include "Beacon/Internals/Storage/BCStorageLog.h"
#include "Beacon/Internals/Util/BCEncrypter.h"
#include "platform/app/record_claims.h"

// Flags of a save; the low 8 bits are the priority stored with the log.
enum BCFlags : unsigned {
  BCFlagsNone = 0,
  BCFlagsNormal = 1,
  BCFlagsCritical = 2,
  BCFlagsDefault = BCFlagsNormal,
};

using BCLoadDataCompletionHandler =
    std::function<void(const std::vector<BCLogPtr>& logs, const std::optional<std::string>& batchId)>;

// One log of a save of several.
struct BCStorageSaveRequest {
  BCLogPtr log;
  std::string groupId;
  unsigned flags;
};

// One log as a store holds it: its row's id (ids only grow) and the log read back.
struct BCStoredLog {
  std::int64_t rowId = 0;
  BCLogPtr log;
};

// The log store interface the channels use.
class BCStorage {
 public:
  virtual ~BCStorage() = default;
  // `rowId`, when given, receives the stored row's id (0 when the log was not stored).
  virtual bool saveLog(const BCLogPtr& log, const std::string& groupId, unsigned flags,
                       std::int64_t* rowId = nullptr) = 0;
  // Saves the logs in order; answers, per log, whether it was stored. Each log is limited,
  // evicted for and prioritised exactly as by saveLog; a store may save them in one transaction.
  // `rowIds`, when given, receives each log's row id (0 for one not stored).
  virtual std::vector<bool> saveLogs(const std::vector<BCStorageSaveRequest>& requests,
                                     std::vector<std::int64_t>* rowIds = nullptr) {
    std::vector<bool> saved;
    saved.reserve(requests.size());
    if (rowIds) rowIds->assign(requests.size(), 0);
    for (std::size_t i = 0; i < requests.size(); ++i)
      saved.push_back(
          saveLog(requests[i].log, requests[i].groupId, requests[i].flags, rowIds ? &(*rowIds)[i] : nullptr));
    return saved;
  }
  // Deletes the rows whose ids lie in any of the ranges (first and last included), in one
  // transaction; rows already gone are passed by.
  virtual void deleteLogsWithIdRanges(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    (void)ranges;
  }
  virtual std::uint64_t countLogs() = 0;
  virtual std::vector<BCLogPtr> deleteLogsWithGroupId(const std::string& groupId) = 0;
  virtual void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) = 0;
  virtual bool loadLogsWithGroupId(const std::string& groupId, std::uint64_t limit,
                                   const std::vector<std::string>& excludedTargetKeys,
                                   std::optional<platform::Date> afterDate, std::optional<platform::Date> beforeDate,
                                   const BCLoadDataCompletionHandler& completion) = 0;
  virtual std::uint64_t countLogsBeforeDate(platform::Date date) = 0;
  // Every log of the group as stored, whether or not it is out in a batch; nothing is marked.
  // Lets a service see what an earlier run already stored (a store without it answers none).
  virtual std::vector<BCLogPtr> storedLogsWithGroupId(const std::string& groupId) {
    (void)groupId;
    return {};
  }
  // The logs of the group in rows after `afterRowId`, in row order, whether or not they are out in
  // a batch; nothing is marked. Lets a service keep up with what the store holds, reading each row
  // once (a store without it answers none).
  virtual std::vector<BCStoredLog> storedLogsWithGroupIdAfterRow(const std::string& groupId, std::int64_t afterRowId) {
    (void)groupId, (void)afterRowId;
    return {};
  }
  // Whether any group holds a copy of `log` (the same log by BCIsSameLog: its id), out in a batch
  // or not. Lets a service tell whether a copy of a log it kept elsewhere already reached the
  // store (a store without it answers no).
  virtual bool holdsCopyOf(const BCLog& log) {
    (void)log;
    return false;
  }
  virtual void setMaxStorageSize(std::int64_t sizeInBytes, const std::function<void(bool)>& completion) = 0;
  // For a program about to end, from any thread: the store stops waiting for locks other processes
  // hold, the wait going on now included; what meets one fails at once, as a refused save.
  virtual void stopWaitingForLocks() {}
};

class BCLogDBStorage : public BCDBStorage, public BCStorage {
 public:
  static constexpr const char* kFilename = "Logs.sqlite";
  static constexpr const char* kTable = "logs";
  static constexpr std::uint64_t kSchemaVersion = 4;

  // `encrypter` protects the target tokens of common-schema logs in the file. Made `OnFirstUse`,
  // the store opens the file at its first operation, not here: whoever makes it (a program's
  // launch) never waits for a lock another process holds on the file.
  enum class SetUp { Now, OnFirstUse };
  explicit BCLogDBStorage(std::shared_ptr<BCEncrypter> encrypter = std::make_shared<BCEncrypter>(),
                          SetUp setUp = SetUp::Now);
  // The rows still out in batches are let go: another copy of the program may send them.
  ~BCLogDBStorage() override;

  bool saveLog(const BCLogPtr& log, const std::string& groupId, unsigned flags, std::int64_t* rowId = nullptr) override;
  // All in one transaction (one disk sync), each log limited, evicted for and discarded as by
  // saveLog; when the transaction fails (a full disk, a lock not had), nothing of it stays and
  // each log is saved alone, in order.
  std::vector<bool> saveLogs(const std::vector<BCStorageSaveRequest>& requests,
                             std::vector<std::int64_t>* rowIds = nullptr) override;
  void deleteLogsWithIdRanges(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) override;
  std::uint64_t countLogs() override;
  std::vector<BCLogPtr> deleteLogsWithGroupId(const std::string& groupId) override;
  void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) override;
  bool loadLogsWithGroupId(const std::string& groupId, std::uint64_t limit,
                           const std::vector<std::string>& excludedTargetKeys, std::optional<platform::Date> afterDate,
                           std::optional<platform::Date> beforeDate,
                           const BCLoadDataCompletionHandler& completion) override;
  std::uint64_t countLogsBeforeDate(platform::Date date) override;
  std::vector<BCLogPtr> storedLogsWithGroupId(const std::string& groupId) override;
  // A range of row ids: only the rows after `afterRowId` are looked at.
  std::vector<BCStoredLog> storedLogsWithGroupIdAfterRow(const std::string& groupId, std::int64_t afterRowId) override;
  // Looks only at the rows of the log's millisecond (and rows older than that column).
  bool holdsCopyOf(const BCLog& log) override;
  void setMaxStorageSize(std::int64_t sizeInBytes, const std::function<void(bool)>& completion) override {
    BCDBStorage::setMaxStorageSize(sizeInBytes, completion);
  }
  void stopWaitingForLocks() override { BCDBStorage::stopWaitingForLocks(); }

  void customizeDatabase(sqlite3* db) override;
  void migrateDatabase(sqlite3* db, std::uint64_t fromVersion) override;
  // The file was made anew (damaged, deleted or emptied while in use): the logs out in batches are
  // stored in the new file again, still out in their batches, and row ids go on growing past every
  // id of the old file this store has met.
  void fileMadeAnew() override;

  static BCDBSchema logsSchema();
  // Row ids currently out in batches, per (group id, batch id).
  const std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>>& batches() const { return batches_; }

 private:
  // One log's insert statement and its bound values.
  struct PreparedInsert {
    std::string insert;
    BCDBBindings bindings;
    std::int64_t priority = 0;
    std::int64_t logLength = 0;
  };
  std::optional<PreparedInsert> prepareInsert(const BCLogPtr& log, const std::string& groupId, unsigned flags);
  struct StoredRow {
    std::int64_t id;
    BCLogPtr log;
    std::int64_t priority = BCFlagsDefault;
  };
  // Rows matching the condition (bound values), with undecodable rows deleted on the way.
  // `result` receives SQLite's code.
  std::vector<StoredRow> logsWithCondition(const std::string& condition, const BCDBBindings& bindings, int* result);
  int deleteLogsFromDBWithIds(const std::vector<std::int64_t>& ids);
  static int deleteLogsWithIds(const std::vector<std::int64_t>& ids, sqlite3* db);
  // The same without logging (eviction attempts).
  static int deleteRowsWithIds(const std::vector<std::int64_t>& ids, sqlite3* db);
  static void createPriorityIndex(sqlite3* db);
  // After SQLITE_FULL: true when the store's page limit refused the insert of a log of that
  // length into a file of `pages` pages, false when the file system did (a full disk).
  static bool isRefusedBySizeLimit(std::int64_t pages, std::int64_t pageSize, std::int64_t maxPages,
                                   std::int64_t logLength);
  // The insert in a write transaction of its own; on SQLITE_FULL, `refusedByLimit` tells whether
  // the store's limit refused it.
  static int insertAlone(sqlite3* db, const PreparedInsert& prepared, std::int64_t pageSize, std::int64_t maxPages,
                         bool* refusedByLimit, std::string* failure);
  // One attempt of saveLog; SQLite's code.
  int saveOnce(const PreparedInsert& prepared, std::int64_t* rowId);
  // The insert did not fit under the size limit: evicts the fewest oldest rows of equal or lower
  // priority that make it fit, in one transaction with the insert.
  static int evictAndInsert(sqlite3* db, const std::string& insert, const BCDBBindings& bindings,
                            std::int64_t priority);
  // The ids of the `count` first eviction candidates for a log of `priority`.
  static std::vector<std::int64_t> evictionCandidates(sqlite3* db, std::int64_t priority, std::size_t count,
                                                      int* result);
  struct EvictionAttempt {
    int rc = 0;                         // SQLITE_OK
    std::vector<std::int64_t> deleted;  // the candidates deleted (fewer than asked: all there were)
  };
  // One transaction: delete the `count` first candidates, insert every log; committed only when
  // `keep` and every insert went in.
  static EvictionAttempt tryEvictAndInsert(sqlite3* db, std::int64_t priority, std::size_t count,
                                           const std::vector<const PreparedInsert*>& inserts, bool keep);
  // Every insert, in order, on one connection; the first failure's code.
  static int insertAll(sqlite3* db, const std::vector<const PreparedInsert*>& inserts);
  // Answered when deleting every candidate would not make room.
  static constexpr int kNoRoomEvenEmpty = -1;
  // Finds and commits the fewest deletions of candidates that let all the inserts in, starting
  // the search at `firstGuess` deletions; `deleted` receives their ids.
  static int evictFewestAndInsert(sqlite3* db, std::int64_t priority, const std::vector<const PreparedInsert*>& inserts,
                                  std::size_t firstGuess, std::vector<std::int64_t>* deleted);
  static void logEvicted(const std::vector<std::int64_t>& deleted);

  // One load, or none when a new file was made meanwhile (the caller loads again).
  std::optional<bool> loadOnce(const std::string& groupId, std::uint64_t limit,
                               const std::vector<std::string>& excludedTargetKeys,
                               std::optional<platform::Date> afterDate, std::optional<platform::Date> beforeDate,
                               const BCLoadDataCompletionHandler& completion);
  // After a new file: the sequence of row ids starts past every id this store has met.
  void continueRowIds();
  void noteRowId(std::int64_t id) { highestRowId_ = std::max(highestRowId_, id); }

  std::shared_ptr<BCEncrypter> encrypter_;
  std::size_t idColumnIndex_ = 0;
  std::size_t logColumnIndex_ = 2;
  std::size_t targetTokenColumnIndex_ = 3;
  std::size_t priorityColumnIndex_ = 5;
  std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> batches_;
  // The logs of each batch, as loaded: what a new file gets again while they are out.
  struct BatchedLog {
    BCLogPtr log;
    unsigned flags;
  };
  std::map<std::pair<std::string, std::string>, std::vector<BatchedLog>> batchLogs_;
  // Rows of batches answered whose deletion failed: never loaded again this run (they were
  // sent), deleted with the next batch answered.
  std::vector<std::int64_t> sentNotDeleted_;
  std::int64_t highestRowId_ = 0;
  // Every row out in a batch is claimed in the file beside the store ("Logs.sqlite-batches") until
  // it is deleted (or the store goes): another copy of the program sending from the same store
  // passes it by.
  platform::RecordClaims claims_;
  void releaseClaims(const std::vector<std::int64_t>& ids);
};
