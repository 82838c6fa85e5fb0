// Saving several logs in one transaction: the channel units hand over every log waiting on the
// queue at once, so a burst costs one disk sync instead of one per log.
#include "Beacon/Internals/Storage/BCLogDBStorage.h"

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"

std::vector<bool> BCLogDBStorage::saveLogs(const std::vector<BCStorageSaveRequest>& requests) {
  std::vector<bool> saved(requests.size(), false);
  std::vector<std::optional<PreparedInsert>> prepared;
  prepared.reserve(requests.size());
  for (const auto& r : requests) prepared.push_back(prepareInsert(r.log, r.groupId, r.flags));

  // The fast way holds only while no log needs eviction or is refused: a full database makes
  // SQLite roll the whole transaction back, and then the single saves decide log by log, with the
  // same eviction, size limit and priority rules, in the same order.
  const int result = executeQuery([&](sqlite3* db) -> int {
    int rc = SQLITE_OK;
    const std::int64_t limit = pageSize_ * getMaxPageCountInOpenedDatabase(db, &rc);
    if (rc != SQLITE_OK) return rc;  // the single saves report why
    rc = executeNonSelectionQuery("BEGIN IMMEDIATE", db);
    if (rc != SQLITE_OK) return rc;
    for (const auto& p : prepared) {
      if (!p) continue;  // could not be archived: not stored, as with a single save
      if (p->logLength >= limit) {
        rc = SQLITE_FULL;
        break;
      }
      rc = executeNonSelectionQuery(p->insert, db, p->bindings);
      if (rc != SQLITE_OK) break;
    }
    if (rc == SQLITE_OK) rc = executeNonSelectionQuery("COMMIT", db);
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db)) executeNonSelectionQuery("ROLLBACK", db);
    return rc;
  });
  if (result == SQLITE_OK) {
    for (std::size_t i = 0; i < prepared.size(); ++i) saved[i] = prepared[i].has_value();
    BCLogVerbose(kBCLogTag, BCStringWithFormat("%zu log(s) stored in one transaction.",
                                               requests.size()));
    return saved;
  }
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (prepared[i]) saved[i] = saveLog(requests[i].log, requests[i].groupId, requests[i].flags);
  return saved;
}
