#include "Beacon/Internals/Storage/BCLogDBStorage.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <set>

#include "Beacon/Internals/Model/BCLogIdentity.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/uuid.h"

namespace {

// The logs table's columns.
constexpr const char* kId = "id";
constexpr const char* kGroupId = "groupId";
constexpr const char* kLog = "log";
constexpr const char* kTargetToken = "targetToken";
constexpr const char* kTargetKey = "targetKey";
constexpr const char* kPriority = "priority";
constexpr const char* kTimestampColumn = "timestamp";

// Statement parameters: "?, ?, ..." for n values.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

std::string joined(const std::vector<std::int64_t>& ids, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += separator;
    out += std::to_string(ids[i]);
  }
  return out;
}

std::int64_t millisecondsSinceEpoch(platform::Date date) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

}  // namespace

BCDBSchema BCLogDBStorage::logsSchema() {
  return {{kTable,
           {{kId, {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}},
            {kGroupId, {"TEXT", "NOT NULL"}},
            {kLog, {"TEXT", "NOT NULL"}},
            {kTargetToken, {"TEXT"}},
            {kTargetKey, {"TEXT"}},
            {kPriority, {"INTEGER"}},
            {kTimestampColumn, {"INTEGER"}}}}};
}

BCLogDBStorage::BCLogDBStorage(std::shared_ptr<BCEncrypter> encrypter, SetUp setUp)
    : BCDBStorage(DeferSetUp{}), encrypter_(std::move(encrypter)) {
  if (setUp == SetUp::OnFirstUse)
    setUpDatabaseOnFirstUse(logsSchema(), kSchemaVersion, kFilename);
  else
    setUpDatabase(logsSchema(), kSchemaVersion, kFilename);
  if (!dbFileURL().empty()) claims_ = platform::RecordClaims(dbFileURL().string() + "-batches");
  auto indexes = columnsIndexes(logsSchema())[kTable];
  idColumnIndex_ = indexes[kId];
  logColumnIndex_ = indexes[kLog];
  targetTokenColumnIndex_ = indexes[kTargetToken];
  priorityColumnIndex_ = indexes[kPriority];
}

BCLogDBStorage::~BCLogDBStorage() {
  for (const auto& [key, ids] : batches_) releaseClaims(ids);
  releaseClaims(sentNotDeleted_);
}

void BCLogDBStorage::createPriorityIndex(sqlite3* db) {
  executeNonSelectionQuery("CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\")", db);
}

void BCLogDBStorage::customizeDatabase(sqlite3* db) { createPriorityIndex(db); }

void BCLogDBStorage::migrateDatabase(sqlite3* db, std::uint64_t fromVersion) {
  // Each step appends its column, so the physical order stays the schema order that
  // "SELECT *" readers rely on.
  if (fromVersion <= 0) executeNonSelectionQuery("ALTER TABLE \"logs\" ADD COLUMN \"targetToken\" TEXT", db);
  if (fromVersion <= 1) executeNonSelectionQuery("ALTER TABLE \"logs\" ADD COLUMN \"targetKey\" TEXT", db);
  if (fromVersion <= 2) {
    executeNonSelectionQuery("ALTER TABLE \"logs\" ADD COLUMN \"priority\" INTEGER DEFAULT 1", db);
    createPriorityIndex(db);
  }
  if (fromVersion <= 3) executeNonSelectionQuery("ALTER TABLE \"logs\" ADD COLUMN \"timestamp\" INTEGER DEFAULT 0", db);
}

std::optional<BCLogDBStorage::PreparedInsert> BCLogDBStorage::prepareInsert(const BCLogPtr& log,
                                                                            const std::string& groupId,
                                                                            unsigned flags) {
  if (!log) return std::nullopt;
  auto archive = BCStorageArchiveLog(*log);
  if (!archive) {
    BCLogError(kBCLogTag, "Failed to archive a log; it is not stored.");
    return std::nullopt;
  }
  PreparedInsert prepared;
  const std::string base64 = platform::base64Encode(std::span<const std::uint8_t>(*archive));
  prepared.priority = flags & 0xFF;
  prepared.logLength = static_cast<std::int64_t>(base64.size());
  const std::int64_t timestamp = BCStorageTimestampMilliseconds(*log);

  const bool commonSchema = BCStorageIsCommonSchemaLog(*log);
  auto tokens = commonSchema ? log->transmissionTargetTokens() : std::set<std::string>{};
  if (commonSchema) {
    BCDBValue encrypted, key;
    if (!tokens.empty()) {
      const std::string& token = *tokens.begin();
      if (encrypter_) {
        if (auto e = encrypter_->encryptString(token)) encrypted = *e;
      } else {
        BCLogError(kBCLogTag, "No encrypter for target tokens; the token is not stored.");
      }
      if (auto k = BCUtility::targetKeyFromTargetToken(token)) key = *k;
    }
    prepared.insert =
        "INSERT INTO \"logs\" (\"groupId\", \"log\", \"targetToken\", \"targetKey\", "
        "\"priority\", \"timestamp\") VALUES (?, ?, ?, ?, ?, ?)";
    prepared.bindings = {groupId, base64, encrypted, key, prepared.priority, timestamp};
  } else {
    prepared.insert =
        "INSERT INTO \"logs\" (\"groupId\", \"log\", \"priority\", \"timestamp\") "
        "VALUES (?, ?, ?, ?)";
    prepared.bindings = {groupId, base64, prepared.priority, timestamp};
  }
  return prepared;
}

bool BCLogDBStorage::saveLog(const BCLogPtr& log, const std::string& groupId, unsigned flags, std::int64_t* rowId) {
  if (rowId) *rowId = 0;
  auto prepared = prepareInsert(log, groupId, flags);
  if (!prepared) return false;
  finishSetUpIfPending();  // it reads the page size
  for (int attempt = 1;; ++attempt) {
    const std::uint64_t generation = fileGeneration();
    const int result = saveOnce(*prepared, rowId);
    // A file made anew on the damage or the missing table this save met takes the log.
    if (result == SQLITE_OK || attempt == 2 || fileGeneration() == generation) return result == SQLITE_OK;
  }
}

int BCLogDBStorage::saveOnce(const PreparedInsert& insert, std::int64_t* rowId) {
  const PreparedInsert* prepared = &insert;
  int result = executeQuery([&](sqlite3* db) -> int {
    const std::int64_t pageSize = pageSize_;
    int rc = SQLITE_OK;
    const std::int64_t maxPages = getMaxPageCountInOpenedDatabase(db, &rc);
    if (isBusy(rc)) return rc;  // tried again, and reported when it fails for good
    if (rc != SQLITE_OK) {
      if (!isDamage(rc))
        BCLogError(kBCLogTag, BCStringWithFormat("Failed to store the log: the store's size limit "
                                                 "cannot be read (%s).",
                                                 sqlite3_errmsg(db)));
      return rc;
    }
    const std::int64_t limit = pageSize * maxPages;
    if (prepared->logLength >= limit) {
      BCLogError(kBCLogTag,
                 BCStringWithFormat("Log is too large (%lld bytes) to store in "
                                    "database. Current maximum database size is %lld "
                                    "bytes.",
                                    static_cast<long long>(prepared->logLength), static_cast<long long>(limit)));
      return SQLITE_ERROR;
    }
    bool refusedByLimit = false;
    std::string failure;
    rc = insertAlone(db, *prepared, pageSize, maxPages, &refusedByLimit, &failure);
    if (rc == SQLITE_FULL) {
      if (refusedByLimit) {
        rc = evictAndInsert(db, prepared->insert, prepared->bindings, prepared->priority);
      } else {
        // Deleting logs frees nothing on a full disk while the store is below its own limit.
        BCLogError(kBCLogTag, BCStringWithFormat("Failed to store the log: the disk is full (%s).", failure.c_str()));
      }
    } else if (rc != SQLITE_OK && !isBusy(rc) && !isDamage(rc)) {  // damage: the file is made anew, the save retried
      BCLogError(kBCLogTag, BCStringWithFormat("Failed to store the log: %s.", failure.c_str()));
    }
    if (rc == SQLITE_OK) {
      const std::int64_t id = sqlite3_last_insert_rowid(db);
      BCLogVerbose(kBCLogTag, BCStringWithFormat("Log is stored with id: '%lld'", static_cast<long long>(id)));
      noteRowId(id);
      if (rowId) *rowId = id;
    }
    return rc;
  });
  return result;
}

bool BCLogDBStorage::isRefusedBySizeLimit(std::int64_t pages, std::int64_t pageSize, std::int64_t maxPages,
                                          std::int64_t logLength) {
  // `pages` is what the file held before the failed insert. The insert needs the row's pages
  // (text beyond one page goes to overflow pages) plus a few for splitting the table and index
  // b-trees and the pointer maps of auto-vacuum; if that many would not fit under the limit, the
  // limit refused it, else the file system did.
  const std::int64_t usable = std::max<std::int64_t>(pageSize - 64, 1);
  const std::int64_t needed = (logLength + 256 + usable - 1) / usable + 4;
  return pages + needed > maxPages;
}

int BCLogDBStorage::insertAlone(sqlite3* db, const PreparedInsert& prepared, std::int64_t pageSize,
                                std::int64_t maxPages, bool* refusedByLimit, std::string* failure) {
  // The page count is read under the same write lock as the insert: another process evicting
  // between the two would otherwise make a full store look like a full disk.
  int rc = executeNonSelectionQuery("BEGIN IMMEDIATE", db);
  if (rc != SQLITE_OK) {
    *failure = sqlite3_errmsg(db);
    return rc;
  }
  const std::int64_t pages = getPageCountInOpenedDatabase(db, &rc);
  if (rc == SQLITE_OK) rc = executeNonSelectionQuery(prepared.insert, db, prepared.bindings);
  if (rc == SQLITE_OK) rc = executeNonSelectionQuery("COMMIT", db);
  if (rc == SQLITE_FULL) *refusedByLimit = isRefusedBySizeLimit(pages, pageSize, maxPages, prepared.logLength);
  // Taken now: the rollback below sets the connection's message to its own ("not an error").
  if (rc != SQLITE_OK) *failure = sqlite3_errmsg(db);
  if (!sqlite3_get_autocommit(db)) executeNonSelectionQuery("ROLLBACK", db);
  return rc;
}

std::vector<std::int64_t> BCLogDBStorage::evictionCandidates(sqlite3* db, std::int64_t priority, std::size_t count,
                                                             int* result) {
  // Rows of equal or lower stored priority, lowest priority first, oldest first within one.
  auto rows = executeSelectionQuery(
      "SELECT \"id\" FROM \"logs\" WHERE \"priority\" <= ? ORDER BY \"priority\" ASC, \"id\" ASC "
      "LIMIT ?",
      db, {priority, static_cast<std::int64_t>(count)}, result);
  std::vector<std::int64_t> ids;
  for (const auto& row : rows)
    if (auto* id = row.empty() ? nullptr : BCDBInt(row[0])) ids.push_back(*id);
  return ids;
}

int BCLogDBStorage::insertAll(sqlite3* db, const std::vector<const PreparedInsert*>& inserts) {
  if (inserts.size() == 1) return executeNonSelectionQuery(inserts[0]->insert, db, inserts[0]->bindings);
  // Each statement text is prepared once for the whole group (there are two: logs with and
  // without a target token).
  std::map<std::string, sqlite3_stmt*> statements;
  int rc = SQLITE_OK;
  for (std::size_t i = 0; i < inserts.size() && rc == SQLITE_OK; ++i) {
    sqlite3_stmt*& stmt = statements[inserts[i]->insert];
    if (!stmt) rc = sqlite3_prepare_v2(db, inserts[i]->insert.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = bindValues(stmt, inserts[i]->bindings);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      rc = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_reset(stmt);
      if (rc == SQLITE_OK) sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
  for (auto& [text, stmt] : statements) sqlite3_finalize(stmt);
  return rc;
}

BCLogDBStorage::EvictionAttempt BCLogDBStorage::tryEvictAndInsert(sqlite3* db, std::int64_t priority, std::size_t count,
                                                                  const std::vector<const PreparedInsert*>& inserts,
                                                                  bool keep) {
  // SQLite may roll back a whole transaction when it runs out of pages, so every attempt is its
  // own transaction. The candidates are read inside it, under the write lock: rows another
  // process deleted or added since an earlier attempt are seen as they are now.
  EvictionAttempt attempt;
  attempt.rc = executeNonSelectionQuery("BEGIN IMMEDIATE", db);
  if (attempt.rc != SQLITE_OK) return attempt;
  attempt.deleted = evictionCandidates(db, priority, count, &attempt.rc);
  if (attempt.rc == SQLITE_OK) attempt.rc = deleteRowsWithIds(attempt.deleted, db);
  if (attempt.rc == SQLITE_OK) attempt.rc = insertAll(db, inserts);
  if (attempt.rc == SQLITE_OK && keep) attempt.rc = executeNonSelectionQuery("COMMIT", db);
  if (!sqlite3_get_autocommit(db)) executeNonSelectionQuery("ROLLBACK", db);
  return attempt;
}

int BCLogDBStorage::evictFewestAndInsert(sqlite3* db, std::int64_t priority,
                                         const std::vector<const PreparedInsert*>& inserts, std::size_t firstGuess,
                                         std::vector<std::int64_t>* deleted) {
  // The fewest oldest candidates whose deletion lets every insert in: from the guess upward or
  // downward in growing steps, then bisecting, so a save costs a handful of transactions and
  // never deletes more rows than deleting one more at a time would. An attempt is kept at once
  // when one fewer is known to fail; any other successful attempt is rolled back until the
  // search ends.
  std::size_t failing = 0;  // the most deletions known not to make room
  std::size_t fitting = 0;  // the fewest deletions known to make room (0: none yet)
  std::size_t step = 1;
  std::size_t k = std::max<std::size_t>(firstGuess, 1);
  for (;;) {
    const bool keep = k == failing + 1;
    EvictionAttempt attempt = tryEvictAndInsert(db, priority, k, inserts, keep);
    const std::size_t tried = std::min(k, attempt.deleted.size());
    if (attempt.rc == SQLITE_OK) {
      if (!keep && tried == failing + 1) {  // fewer candidates than asked: the same, kept
        attempt = tryEvictAndInsert(db, priority, tried, inserts, true);
        if (attempt.rc != SQLITE_OK && attempt.rc != SQLITE_FULL) return attempt.rc;
        if (attempt.rc == SQLITE_FULL) failing = tried, fitting = 0;  // changed meanwhile
      }
      if (attempt.rc == SQLITE_OK && (keep || tried == failing + 1)) {
        *deleted = std::move(attempt.deleted);
        return SQLITE_OK;
      }
      if (attempt.rc == SQLITE_OK) fitting = tried;
    } else if (attempt.rc == SQLITE_FULL) {
      if (attempt.deleted.size() < k) return kNoRoomEvenEmpty;  // every candidate went, no room
      failing = k;
      if (fitting <= failing) fitting = 0;  // another process changed the rows meanwhile
    } else {
      return attempt.rc;
    }
    if (fitting == 0) {
      k = failing + step;
    } else if (fitting - failing == 1) {
      k = fitting;
    } else {
      const std::size_t middle = failing + (fitting - failing) / 2;
      k = step < fitting ? std::max(fitting - step, middle) : middle;
    }
    step *= 2;
  }
}

int BCLogDBStorage::evictAndInsert(sqlite3* db, const std::string& insert, const BCDBBindings& bindings,
                                   std::int64_t priority) {
  PreparedInsert one;
  one.insert = insert;
  one.bindings = bindings;
  std::vector<std::int64_t> deleted;
  const int rc = evictFewestAndInsert(db, priority, {&one}, 1, &deleted);
  if (rc == kNoRoomEvenEmpty) {
    int countRc = SQLITE_OK;
    const bool none = evictionCandidates(db, priority, 1, &countRc).empty();
    BCLogError(kBCLogTag, none ? "Storage is full and no logs with equal or lower priority exist; "
                                 "discarding the log."
                               : "Storage is full and deleting every log with equal or lower "
                                 "priority would not make room; discarding the log.");
    return SQLITE_FULL;
  }
  if (rc != SQLITE_OK) return rc;
  logEvicted(deleted);
  return SQLITE_OK;
}

void BCLogDBStorage::logEvicted(const std::vector<std::int64_t>& deleted) {
  for (auto id : deleted)
    BCLogDebug(kBCLogTag,
               BCStringWithFormat("Deleted a log with id %lld to store a new log.", static_cast<long long>(id)));
  BCLogDebug(kBCLogTag, BCStringWithFormat("Log storage was over capacity, %zu oldest log(s) with "
                                           "equal or lower priority deleted.",
                                           deleted.size()));
}

std::uint64_t BCLogDBStorage::countLogs() { return countEntriesForTable(kTable); }

std::uint64_t BCLogDBStorage::countLogsBeforeDate(platform::Date date) {
  return countEntriesForTable(kTable, "\"timestamp\" <= ?", {millisecondsSinceEpoch(date)});
}

std::vector<BCLogPtr> BCLogDBStorage::storedLogsWithGroupId(const std::string& groupId) {
  int result = SQLITE_OK;
  auto rows = logsWithCondition("\"groupId\" = ? ORDER BY \"id\" ASC", BCDBBindings{groupId}, &result);
  std::vector<BCLogPtr> logs;
  if (result != SQLITE_OK) return logs;
  for (auto& row : rows) logs.push_back(std::move(row.log));
  return logs;
}

std::vector<BCStoredLog> BCLogDBStorage::storedLogsWithGroupIdAfterRow(const std::string& groupId,
                                                                       std::int64_t afterRowId) {
  int result = SQLITE_OK;
  auto rows = logsWithCondition("\"id\" > ? AND \"groupId\" = ? ORDER BY \"id\" ASC", BCDBBindings{afterRowId, groupId},
                                &result);
  std::vector<BCStoredLog> logs;
  if (result != SQLITE_OK) return logs;
  for (auto& row : rows) logs.push_back({row.id, std::move(row.log)});
  return logs;
}

bool BCLogDBStorage::holdsCopyOf(const BCLog& log) {
  // Rows stored before the time-stamp column existed have 0 there.
  int result = SQLITE_OK;
  const auto rows = logsWithCondition("\"timestamp\" = ? OR \"timestamp\" = 0",
                                      BCDBBindings{BCStorageTimestampMilliseconds(log)}, &result);
  if (result != SQLITE_OK) return false;
  for (const auto& row : rows)
    if (row.log && BCIsSameLog(*row.log, log)) return true;
  return false;
}

bool BCLogDBStorage::loadLogsWithGroupId(const std::string& groupId, std::uint64_t limit,
                                         const std::vector<std::string>& excludedTargetKeys,
                                         std::optional<platform::Date> afterDate,
                                         std::optional<platform::Date> beforeDate,
                                         const BCLoadDataCompletionHandler& completion) {
  // The ids of the batches out are those of the file the load reads.
  finishSetUpIfPending();
  followFileIfReplaced();
  // A load that meets damage reads the new file made for it.
  for (int attempt = 1; attempt <= 2; ++attempt)
    if (const std::optional<bool> more =
            loadOnce(groupId, limit, excludedTargetKeys, afterDate, beforeDate, completion))
      return *more;
  if (completion) completion({}, std::nullopt);
  return false;
}

std::optional<bool> BCLogDBStorage::loadOnce(const std::string& groupId, std::uint64_t limit,
                                             const std::vector<std::string>& excludedTargetKeys,
                                             std::optional<platform::Date> afterDate,
                                             std::optional<platform::Date> beforeDate,
                                             const BCLoadDataCompletionHandler& completion) {
  const std::uint64_t generation = fileGeneration();
  // Rows out in batches of exactly this group stay where they are, and so do rows sent whose
  // deletion failed.
  std::vector<std::int64_t> pending = sentNotDeleted_;
  for (const auto& [key, ids] : batches_)
    if (key.first == groupId) pending.insert(pending.end(), ids.begin(), ids.end());

  std::string condition = "\"groupId\" = ?";
  BCDBBindings bindings{groupId};
  if (!excludedTargetKeys.empty()) {
    condition += " AND \"targetKey\" NOT IN (" + placeholders(excludedTargetKeys.size()) + ")";
    for (const auto& k : excludedTargetKeys) bindings.emplace_back(k);
  }
  if (!pending.empty()) {
    condition += " AND \"id\" NOT IN (" + placeholders(pending.size()) + ")";
    for (auto id : pending) bindings.emplace_back(id);
  }
  // And rows another copy of the program has out.
  for (const auto& [first, last] : claims_.heldElsewhere()) {
    condition += " AND \"id\" NOT BETWEEN ? AND ?";
    bindings.emplace_back(first);
    bindings.emplace_back(last);
  }
  if (afterDate) {
    condition += " AND \"timestamp\" >= ?";
    bindings.emplace_back(millisecondsSinceEpoch(*afterDate));
  }
  if (beforeDate) {
    condition += " AND \"timestamp\" < ?";
    bindings.emplace_back(millisecondsSinceEpoch(*beforeDate));
  }
  // One row more than asked tells whether more are waiting; SQLite's limit is a signed 64-bit
  // number, so very large limits are capped.
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t readLimit = limit >= kMaxLimit ? kMaxLimit : limit + 1;
  condition += " ORDER BY \"priority\" DESC, \"id\" ASC LIMIT ?";
  bindings.emplace_back(static_cast<std::int64_t>(readLimit));

  int result = SQLITE_OK;
  auto rows = logsWithCondition(condition, bindings, &result);
  if (fileGeneration() != generation) return std::nullopt;
  if (result != SQLITE_OK) {
    // A failed read is not an empty store: nothing is handed out and the failure is reported.
    BCLogError(kBCLogTag,
               BCStringWithFormat("Failed to load logs of group '%s': SQLite error %d.", groupId.c_str(), result));
    if (completion) completion({}, std::nullopt);
    return false;
  }
  bool more = rows.size() > limit;
  if (more) rows.resize(static_cast<std::size_t>(limit));

  std::vector<std::int64_t> ids;
  std::vector<BCLogPtr> logs;
  std::vector<unsigned> flags;
  for (auto& row : rows) {
    // Taken by another copy since the read: it sends it.
    if (!claims_.claim(row.id)) continue;
    ids.push_back(row.id);
    logs.push_back(row.log);
    flags.push_back(static_cast<unsigned>(row.priority & 0xFF));
  }
  // A row another copy sent and deleted between the read and the claim is not sent again.
  if (!ids.empty()) {
    std::set<std::int64_t> present;
    int checked = SQLITE_OK;
    for (const auto& row :
         executeSelectionQuery("SELECT \"id\" FROM \"logs\" WHERE \"id\" IN (" + placeholders(ids.size()) + ")",
                               BCDBBindings(ids.begin(), ids.end()), &checked))
      if (!row.empty())
        if (const std::int64_t* id = BCDBInt(row[0])) present.insert(*id);
    if (fileGeneration() != generation) {
      releaseClaims(ids);
      return std::nullopt;
    }
    for (std::size_t i = ids.size(); checked == SQLITE_OK && i-- > 0;) {
      if (present.count(ids[i]) != 0) continue;
      claims_.release(ids[i]);
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
      logs.erase(logs.begin() + static_cast<std::ptrdiff_t>(i));
      flags.erase(flags.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  std::optional<std::string> batchId;
  if (!ids.empty()) {
    auto uuid = platform::uuidV4String();
    if (!uuid) {
      releaseClaims(ids);
      BCLogError(kBCLogTag, "Failed to load logs of group '" + groupId + "': " + uuid.errorMessage());
      if (completion) completion({}, std::nullopt);
      return false;
    }
    batchId = std::move(uuid).value();
    batches_[{groupId, *batchId}] = ids;
    std::vector<BatchedLog>& kept = batchLogs_[{groupId, *batchId}];
    for (std::size_t i = 0; i < logs.size(); ++i) kept.push_back({logs[i], flags[i]});
    BCLogVerbose(kBCLogTag, BCStringWithFormat("Load log(s) with id(s) '%s' as batch Id:%s", joined(ids, "','").c_str(),
                                               batchId->c_str()));
  }
  if (completion) completion(logs, batchId);
  return more;
}

std::vector<BCLogDBStorage::StoredRow> BCLogDBStorage::logsWithCondition(const std::string& condition,
                                                                         const BCDBBindings& bindings, int* result) {
  std::string query = "SELECT * FROM \"logs\"";
  if (!condition.empty()) query += " WHERE " + condition;
  auto rows = executeSelectionQuery(query, bindings, result);
  std::vector<StoredRow> out;
  std::vector<std::int64_t> undecodable;
  for (const auto& row : rows) {
    if (row.size() <= std::max({idColumnIndex_, logColumnIndex_, targetTokenColumnIndex_})) continue;
    const std::int64_t* id = BCDBInt(row[idColumnIndex_]);
    if (!id) continue;
    std::string reason = "The log deserialized to NULL.";
    BCLogPtr log;
    if (const std::string* text = BCDBText(row[logColumnIndex_])) {
      if (auto bytes = platform::base64DecodeLenient(*text)) {
        auto unarchived = BCStorageUnarchiveLog(*bytes);
        if (unarchived)
          log = std::move(unarchived).value();
        else
          reason = unarchived.errorMessage();
      }
    }
    if (!log) {
      BCLogError(kBCLogTag, BCStringWithFormat("Deserialization failed for log with Id %lld: %s",
                                               static_cast<long long>(*id), reason.c_str()));
      undecodable.push_back(*id);
      continue;
    }
    if (const std::string* token = BCDBText(row[targetTokenColumnIndex_])) {
      if (token->empty()) {
        BCLogError(kBCLogTag, BCStringWithFormat("Unexpected empty target token for log with Id "
                                                 "%lld.",
                                                 static_cast<long long>(*id)));
      } else {
        std::optional<std::string> clear = encrypter_ ? encrypter_->decryptString(*token) : std::nullopt;
        if (clear)
          log->addTransmissionTargetToken(*clear);
        else
          BCLogError(kBCLogTag, BCStringWithFormat("Failed to decrypt the target token for log "
                                                   "with Id %lld.",
                                                   static_cast<long long>(*id)));
      }
    }
    noteRowId(*id);
    const std::int64_t* priority = row.size() > priorityColumnIndex_ ? BCDBInt(row[priorityColumnIndex_]) : nullptr;
    out.push_back({*id, std::move(log), priority ? *priority : std::int64_t{BCFlagsDefault}});
  }
  // Undecodable rows would block every later load; they go.
  if (!undecodable.empty()) deleteLogsFromDBWithIds(undecodable);
  return out;
}

void BCLogDBStorage::deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) {
  // The batch's ids are those of the file the deletion works on.
  finishSetUpIfPending();
  followFileIfReplaced();
  auto it = batches_.find({groupId, batchId});
  if (it == batches_.end()) return;
  // Out of the batches first: a new file made for damage the deletion meets does not get this
  // batch again, it was sent.
  const std::vector<std::int64_t> ids = std::move(it->second);
  batches_.erase(it);
  batchLogs_.erase({groupId, batchId});
  std::vector<std::int64_t> rows = ids;
  rows.insert(rows.end(), sentNotDeleted_.begin(), sentNotDeleted_.end());
  const std::uint64_t generation = fileGeneration();
  const int rc = rows.empty() ? SQLITE_OK : deleteLogsFromDBWithIds(rows);
  if (rc == SQLITE_OK || fileGeneration() != generation) {
    // Deleted, or gone with the file set aside.
    releaseClaims(rows);
    sentNotDeleted_.clear();
    return;
  }
  // Sent, but still stored: loading them now would send them again at once, and again for as long
  // as deleting fails. They stay out of loads (and claimed) and go with the next batch answered;
  // a later run sends them again if they never do.
  sentNotDeleted_.insert(sentNotDeleted_.end(), ids.begin(), ids.end());
}

void BCLogDBStorage::releaseClaims(const std::vector<std::int64_t>& ids) {
  for (const std::int64_t id : ids) claims_.release(id);
}

std::vector<BCLogPtr> BCLogDBStorage::deleteLogsWithGroupId(const std::string& groupId) {
  int result = SQLITE_OK;
  auto rows = logsWithCondition("\"groupId\" = ?", {groupId}, &result);
  std::vector<BCLogPtr> logs;
  for (auto& row : rows) logs.push_back(row.log);
  int rc = executeNonSelectionQuery("DELETE FROM \"logs\" WHERE \"groupId\" = ?", {groupId});
  if (rc == SQLITE_OK)
    BCLogVerbose(kBCLogTag, BCStringWithFormat("Deletion of log(s) by groupId with value(s) '%s' "
                                               "succeeded.",
                                               groupId.c_str()));
  else
    BCLogError(kBCLogTag, BCStringWithFormat("Deletion of log(s) by groupId with value(s) '%s' "
                                             "failed.",
                                             groupId.c_str()));
  for (auto it = batches_.begin(); it != batches_.end();) {
    if (it->first.first == groupId) {
      releaseClaims(it->second);
      batchLogs_.erase(it->first);
      it = batches_.erase(it);
    } else
      ++it;
  }
  return logs;
}

void BCLogDBStorage::fileMadeAnew() {
  // The rows of the old file are not in this one: nothing of them is left to delete.
  releaseClaims(sentNotDeleted_);
  sentNotDeleted_.clear();
  continueRowIds();
  std::size_t stored = 0, out = 0;
  for (auto& [key, logs] : batchLogs_) {
    std::vector<std::int64_t>& ids = batches_[key];
    releaseClaims(ids);
    ids.clear();
    std::vector<BCStorageSaveRequest> requests;
    for (const BatchedLog& batched : logs) requests.push_back({batched.log, key.first, batched.flags});
    std::vector<std::int64_t> newIds;
    const std::vector<bool> saved = saveLogs(requests, &newIds);
    for (std::size_t i = 0; i < saved.size(); ++i) {
      if (!saved[i]) continue;
      ids.push_back(newIds[i]);
      claims_.claim(newIds[i]);
    }
    stored += ids.size();
    out += logs.size();
  }
  // Still out in their batches: a batch answered deletes them, one failed leaves them to a later run.
  if (out > 0)
    BCLogInfo(kBCLogTag,
              BCStringWithFormat("Stored %zu of %zu log(s) out in batches in the new database.", stored, out));
}

void BCLogDBStorage::continueRowIds() {
  if (highestRowId_ <= 0) return;
  // Ids only grow within a run: an id a caller kept from the old file never names a row of this one.
  executeQuery([&](sqlite3* db) {
    int rc = executeNonSelectionQuery("BEGIN IMMEDIATE", db);
    if (rc == SQLITE_OK)
      rc = executeNonSelectionQuery(
          "INSERT INTO \"sqlite_sequence\" (\"name\", \"seq\") SELECT 'logs', 0 WHERE NOT EXISTS (SELECT 1 FROM "
          "\"sqlite_sequence\" WHERE \"name\" = 'logs')",
          db);
    if (rc == SQLITE_OK)
      rc =
          executeNonSelectionQuery("UPDATE \"sqlite_sequence\" SET \"seq\" = ? WHERE \"name\" = 'logs' AND \"seq\" < ?",
                                   db, {highestRowId_, highestRowId_});
    if (rc == SQLITE_OK) rc = executeNonSelectionQuery("COMMIT", db);
    if (!sqlite3_get_autocommit(db)) executeNonSelectionQuery("ROLLBACK", db);
    return rc;
  });
}

void BCLogDBStorage::deleteLogsWithIdRanges(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  if (ranges.empty()) return;
  const int rc = executeQuery([&](sqlite3* db) {
    int result = executeNonSelectionQuery("BEGIN IMMEDIATE", db);
    for (const auto& [first, last] : ranges) {
      if (result != SQLITE_OK) break;
      result = executeNonSelectionQuery("DELETE FROM \"logs\" WHERE \"id\" BETWEEN ? AND ?", db, {first, last});
    }
    if (result == SQLITE_OK) result = executeNonSelectionQuery("COMMIT", db);
    if (!sqlite3_get_autocommit(db)) executeNonSelectionQuery("ROLLBACK", db);
    return result;
  });
  if (rc != SQLITE_OK)
    BCLogError(kBCLogTag,
               BCStringWithFormat("Failed to delete %zu run(s) of logs: %s.", ranges.size(), sqlite3_errstr(rc)));
}

int BCLogDBStorage::deleteLogsFromDBWithIds(const std::vector<std::int64_t>& ids) {
  return executeQuery([&](sqlite3* db) { return deleteLogsWithIds(ids, db); });
}

int BCLogDBStorage::deleteRowsWithIds(const std::vector<std::int64_t>& ids, sqlite3* db) {
  constexpr std::size_t kChunk = 500;  // well below SQLite's limit of bound parameters
  int rc = SQLITE_OK;
  for (std::size_t start = 0; start < ids.size() && rc == SQLITE_OK; start += kChunk) {
    std::size_t n = std::min(kChunk, ids.size() - start);
    BCDBBindings bindings(ids.begin() + static_cast<std::ptrdiff_t>(start),
                          ids.begin() + static_cast<std::ptrdiff_t>(start + n));
    rc = executeNonSelectionQuery("DELETE FROM \"logs\" WHERE \"id\" IN (" + placeholders(n) + ")", db, bindings);
  }
  return rc;
}

int BCLogDBStorage::deleteLogsWithIds(const std::vector<std::int64_t>& ids, sqlite3* db) {
  const int rc = deleteRowsWithIds(ids, db);
  std::string description = "Deletion of log(s) by id with value(s) '" + joined(ids, "','") + "'";
  if (rc == SQLITE_OK)
    BCLogVerbose(kBCLogTag, description + " succeeded.");
  else
    BCLogError(kBCLogTag, description + " failed.");
  return rc;
}
