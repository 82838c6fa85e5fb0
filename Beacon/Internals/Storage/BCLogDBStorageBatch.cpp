// Saving several logs in one transaction: the channel units hand over the logs waiting on the
// queue at once, so a burst costs one disk sync instead of one per log. At the size limit each
// log evicts as a single save would, oldest candidates one at a time, inside the group's one
// transaction: the rows kept are by construction those that saving the logs one by one keeps,
// and no attempt is ever rolled back and tried again.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>

#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"

namespace {

// The statements of one group save, each prepared once for the whole group.
class GroupStatements {
 public:
  explicit GroupStatements(sqlite3* db) : db_(db) {}
  ~GroupStatements() {
    for (auto& [text, stmt] : inserts_) sqlite3_finalize(stmt);
    sqlite3_finalize(candidate_);
    sqlite3_finalize(delete_);
  }
  GroupStatements(const GroupStatements&) = delete;
  GroupStatements& operator=(const GroupStatements&) = delete;

  // The log's insert, written as INSERT ... SELECT of the same values: SQLite then keeps a
  // statement journal for it, so an insert refused at the page limit undoes only itself. An
  // insert of VALUES would undo the whole transaction, the group's earlier logs with it.
  int insert(const std::string& text, const BCDBBindings& bindings) {
    sqlite3_stmt*& stmt = inserts_[text];
    int rc = SQLITE_OK;
    if (!stmt) {
      std::string selecting = text;
      if (const auto values = selecting.find(" VALUES ("); values != std::string::npos && selecting.back() == ')') {
        selecting.pop_back();
        selecting.replace(values, 9, " SELECT ");
      }
      rc = sqlite3_prepare_v2(db_, selecting.c_str(), -1, &stmt, nullptr);
    }
    if (rc == SQLITE_OK) rc = BCDBStorage::bindValues(stmt, bindings);
    return rc == SQLITE_OK ? stepOnce(stmt) : rc;
  }
  // The first eviction candidate for a log of `priority`: lowest priority first, oldest first
  // within one. Read again for every deletion, as rows the group itself stored can come first.
  std::optional<std::int64_t> firstCandidate(std::int64_t priority, int* result) {
    *result = prepare(&candidate_,
                      "SELECT \"id\" FROM \"logs\" WHERE \"priority\" <= ? ORDER BY \"priority\" ASC, \"id\" "
                      "ASC LIMIT 1");
    if (*result == SQLITE_OK) *result = sqlite3_bind_int64(candidate_, 1, priority);
    if (*result != SQLITE_OK) return std::nullopt;
    std::optional<std::int64_t> id;
    *result = sqlite3_step(candidate_);
    if (*result == SQLITE_ROW) id = sqlite3_column_int64(candidate_, 0);
    *result = (*result == SQLITE_ROW || *result == SQLITE_DONE) ? SQLITE_OK : *result;
    sqlite3_reset(candidate_);
    return id;
  }
  int deleteRow(std::int64_t id) {
    int rc = prepare(&delete_, "DELETE FROM \"logs\" WHERE \"id\" = ?");
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(delete_, 1, id);
    return rc == SQLITE_OK ? stepOnce(delete_) : rc;
  }

 private:
  int prepare(sqlite3_stmt** stmt, const char* text) {
    return *stmt ? SQLITE_OK : sqlite3_prepare_v2(db_, text, -1, stmt, nullptr);
  }
  static int stepOnce(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    rc = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_reset(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc;
  }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> inserts_;  // with and without a target token
  sqlite3_stmt* candidate_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
};

}  // namespace

std::vector<bool> BCLogDBStorage::saveLogs(const std::vector<BCStorageSaveRequest>& requests,
                                           std::vector<std::int64_t>* rowIds) {
  std::vector<bool> saved(requests.size(), false);
  std::vector<std::int64_t> ids(requests.size(), 0);
  std::vector<std::optional<PreparedInsert>> prepared;
  prepared.reserve(requests.size());
  for (const auto& r : requests) prepared.push_back(prepareInsert(r.log, r.groupId, r.flags));

  const int result = executeQuery([&](sqlite3* db) -> int {
    ids.assign(ids.size(), 0);  // a block tried again starts over
    // At the limit a save reads the oldest rows and the index besides the pages it writes.
    readThroughMapping(db);
    // At the limit every log is an insert refused and undone, and an eviction that may be
    // undone: the pages they change are kept for that in memory, not in a temporary file.
    sqlite3_exec(db, "PRAGMA temp_store = MEMORY;", nullptr, nullptr, nullptr);
    int rc = SQLITE_OK;
    const std::int64_t maxPages = getMaxPageCountInOpenedDatabase(db, &rc);
    if (rc != SQLITE_OK) return rc;  // the single saves report why
    const std::int64_t limit = pageSize_ * maxPages;
    rc = executeNonSelectionQuery("BEGIN IMMEDIATE", db);
    if (rc != SQLITE_OK) return rc;
    GroupStatements statements(db);
    // Rows deleted for the current run of logs of one priority: one summary line per run.
    std::vector<std::int64_t> evictedInRun;
    std::int64_t runPriority = -1;
    std::vector<bool> inserted(prepared.size(), false);
    // Each log in turn, with the rules of a single save: at the limit the oldest rows of equal or
    // lower priority go one at a time until it fits, and all or none of them for one log. All of
    // it is one transaction, so the group costs one disk sync, however many rows it evicts.
    for (std::size_t i = 0; i < prepared.size() && rc == SQLITE_OK; ++i) {
      if (!prepared[i]) continue;  // not archived: not stored, as with a single save
      const PreparedInsert& p = *prepared[i];
      if (p.priority != runPriority) {
        if (!evictedInRun.empty()) logEvicted(evictedInRun);
        evictedInRun.clear();
        runPriority = p.priority;
      }
      if (p.logLength >= limit) {
        BCLogError(kBCLogTag, BCStringWithFormat("Log is too large (%lld bytes) to store in "
                                                 "database. Current maximum database size is %lld "
                                                 "bytes.",
                                                 static_cast<long long>(p.logLength), static_cast<long long>(limit)));
        continue;
      }
      rc = statements.insert(p.insert, p.bindings);
      if (rc != SQLITE_FULL) {
        inserted[i] = rc == SQLITE_OK;
        if (inserted[i]) ids[i] = sqlite3_last_insert_rowid(db);
        continue;
      }
      // SQLite may have given up the whole transaction; then the single saves decide.
      if (sqlite3_get_autocommit(db)) return rc;
      const std::int64_t pages = getPageCountInOpenedDatabase(db, &rc);
      if (rc != SQLITE_OK) break;
      // Deleting logs frees nothing on a full disk while the store is below its own limit.
      if (!isRefusedBySizeLimit(pages, pageSize_, maxPages, p.logLength)) {
        rc = SQLITE_FULL;
        break;
      }
      rc = executeNonSelectionQuery("SAVEPOINT \"evict\"", db);
      std::vector<std::int64_t> evicted;
      bool candidatesLeft = true;
      while (rc == SQLITE_OK) {
        const std::optional<std::int64_t> candidate = statements.firstCandidate(p.priority, &rc);
        if (rc != SQLITE_OK) break;
        if (!candidate) {
          candidatesLeft = false;
          break;
        }
        rc = statements.deleteRow(*candidate);
        if (rc != SQLITE_OK) break;
        evicted.push_back(*candidate);
        rc = statements.insert(p.insert, p.bindings);
        if (rc == SQLITE_FULL && !sqlite3_get_autocommit(db))
          rc = SQLITE_OK;  // one more goes
        else
          break;
      }
      if (sqlite3_get_autocommit(db)) return rc == SQLITE_OK ? SQLITE_ABORT : rc;
      if (rc == SQLITE_OK && !candidatesLeft) {
        // Not room even with every candidate gone: none of them goes, the log is discarded.
        rc = executeNonSelectionQuery("ROLLBACK TO \"evict\"", db);
        BCLogError(kBCLogTag, evicted.empty() ? "Storage is full and no logs with equal or lower priority exist; "
                                                "discarding the log."
                                              : "Storage is full and deleting every log with equal or lower "
                                                "priority would not make room; discarding the log.");
        evicted.clear();
      } else if (rc == SQLITE_OK) {
        inserted[i] = true;
        ids[i] = sqlite3_last_insert_rowid(db);
      }
      if (rc == SQLITE_OK) rc = executeNonSelectionQuery("RELEASE \"evict\"", db);
      evictedInRun.insert(evictedInRun.end(), evicted.begin(), evicted.end());
    }
    if (rc == SQLITE_OK) rc = executeNonSelectionQuery("COMMIT", db);
    if (!sqlite3_get_autocommit(db)) executeNonSelectionQuery("ROLLBACK", db);
    // A full disk, or any other failure: nothing of the group stays, and the single saves decide
    // and report, log by log.
    if (rc != SQLITE_OK) return rc;
    if (!evictedInRun.empty()) logEvicted(evictedInRun);
    saved = std::move(inserted);
    BCLogVerbose(kBCLogTag, BCStringWithFormat("%zu log(s) stored in one transaction.", requests.size()));
    return SQLITE_OK;
  });
  if (isBusy(result)) {
    // Another connection held the file through every attempt: single saves would only wait for
    // it again, one after another, with the group's queue held all the while.
    saved.assign(requests.size(), false);
    ids.assign(requests.size(), 0);
  } else if (result != SQLITE_OK) {
    saved.assign(requests.size(), false);
    ids.assign(requests.size(), 0);
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (prepared[i]) saved[i] = saveLog(requests[i].log, requests[i].groupId, requests[i].flags, &ids[i]);
  }
  for (const std::int64_t id : ids) noteRowId(id);
  if (rowIds) *rowIds = std::move(ids);
  return saved;
}
