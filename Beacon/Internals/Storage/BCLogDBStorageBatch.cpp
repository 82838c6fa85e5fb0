// Saving several logs in one transaction: the channel units hand over the logs waiting on the
// queue at once, so a burst costs one disk sync instead of one per log. At the size limit the
// eviction is done for a whole run of logs of one priority at once: the fewest oldest rows that
// make room for all of them go in the same transaction, which is the set that evicting for each
// log in turn would delete.
#include <algorithm>

#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"

bool BCLogDBStorage::saveRunEvictingInBulk(sqlite3* db, const std::vector<const PreparedInsert*>& run,
                                           std::int64_t limit, bool knownFull, int* result) {
  std::int64_t needed = 0;
  for (const auto* p : run) {
    if (p->logLength >= limit) return false;  // refused alone, with its own message
    needed += p->logLength;
  }
  const std::int64_t priority = run.front()->priority;
  // First the plain inserts (unless they just failed): below the limit nothing is evicted.
  if (!knownFull) {
    EvictionAttempt plain = tryEvictAndInsert(db, priority, 0, run, true);
    if (plain.rc != SQLITE_FULL) {
      *result = plain.rc;
      return plain.rc == SQLITE_OK;
    }
  }
  // Where to start looking: as many oldest candidates as hold the bytes of the run, scaled by
  // what the last bulk eviction needed (page boundaries make it a little more or less).
  const std::int64_t target = static_cast<std::int64_t>(static_cast<double>(needed) * evictionBytesRatio_);
  int rc = SQLITE_OK;
  auto lengths = executeSelectionQuery(
      "SELECT length(\"log\") FROM \"logs\" WHERE \"priority\" <= ? ORDER BY \"priority\" ASC, "
      "\"id\" ASC LIMIT ?",
      db, {priority, static_cast<std::int64_t>(run.size() * 3 + 64)}, &rc);
  std::size_t guess = 0;
  std::int64_t sum = 0;
  for (const auto& row : lengths) {
    if (sum >= target) break;
    if (auto* n = row.empty() ? nullptr : BCDBInt(row[0])) sum += *n;
    ++guess;
  }
  // One fewer first: when the guess is right that attempt fails and the next one is kept.
  std::vector<std::int64_t> deleted;
  rc = evictFewestAndInsert(db, priority, run, guess > 1 ? guess - 1 : 1, &deleted);
  if (rc != SQLITE_OK) return false;  // the single saves decide, and say why
  if (!deleted.empty() && needed > 0) {
    std::int64_t freed = 0;
    for (std::size_t i = 0; i < deleted.size() && i < lengths.size(); ++i)
      if (auto* n = lengths[i].empty() ? nullptr : BCDBInt(lengths[i][0])) freed += *n;
    if (deleted.size() <= lengths.size())
      evictionBytesRatio_ = std::clamp(static_cast<double>(freed) / static_cast<double>(needed), 0.25, 4.0);
  }
  logEvicted(deleted);
  *result = SQLITE_OK;
  return true;
}

std::vector<bool> BCLogDBStorage::saveLogs(const std::vector<BCStorageSaveRequest>& requests) {
  std::vector<bool> saved(requests.size(), false);
  std::vector<std::optional<PreparedInsert>> prepared;
  prepared.reserve(requests.size());
  for (const auto& r : requests) prepared.push_back(prepareInsert(r.log, r.groupId, r.flags));
  auto saveAlone = [&](std::size_t i) {
    if (prepared[i]) saved[i] = saveLog(requests[i].log, requests[i].groupId, requests[i].flags);
  };

  bool eachAlone = false;
  const int result = executeQuery([&](sqlite3* db) -> int {
    // At the limit a save reads the oldest rows and the index besides the pages it writes.
    readThroughMapping(db);
    int rc = SQLITE_OK;
    const std::int64_t maxPages = getMaxPageCountInOpenedDatabase(db, &rc);
    if (rc != SQLITE_OK) return rc;  // the single saves report why
    const std::int64_t limit = pageSize_ * maxPages;
    // All at once when everything fits as it is.
    rc = executeNonSelectionQuery("BEGIN IMMEDIATE", db);
    if (rc != SQLITE_OK) return rc;
    const std::int64_t pages = getPageCountInOpenedDatabase(db, &rc);
    std::int64_t neededPages = 0;
    const std::int64_t usable = std::max<std::int64_t>(pageSize_ - 64, 1);
    std::vector<const PreparedInsert*> all;
    for (const auto& p : prepared) {
      if (!p) continue;  // not archived: not stored, as with a single save
      neededPages += (p->logLength + 256 + usable - 1) / usable;
      if (p->logLength >= limit) rc = SQLITE_FULL;
      all.push_back(&*p);
    }
    if (rc == SQLITE_OK && !all.empty()) rc = insertAll(db, all);
    if (rc == SQLITE_OK) rc = executeNonSelectionQuery("COMMIT", db);
    if (!sqlite3_get_autocommit(db)) executeNonSelectionQuery("ROLLBACK", db);
    if (rc == SQLITE_OK) {
      for (std::size_t i = 0; i < prepared.size(); ++i) saved[i] = prepared[i].has_value();
      BCLogVerbose(kBCLogTag, BCStringWithFormat("%zu log(s) stored in one transaction.", requests.size()));
      return rc;
    }
    // A full disk, or any other failure: the single saves decide and report, log by log.
    if (rc != SQLITE_FULL || pages + neededPages + 4 <= maxPages) return rc;

    // At the limit: each run of logs of one priority evicts for all its logs at once, in order;
    // a run that cannot (a log too large, no room even with every candidate gone) is saved log by
    // log with the single saves' rules, before the next run.
    for (std::size_t start = 0; start < prepared.size();) {
      std::vector<const PreparedInsert*> run;
      std::vector<std::size_t> indexes;
      std::size_t end = start;
      for (; end < prepared.size(); ++end) {
        if (!prepared[end]) continue;
        if (!run.empty() && prepared[end]->priority != run.front()->priority) break;
        run.push_back(&*prepared[end]);
        indexes.push_back(end);
      }
      int runRc = SQLITE_OK;
      // The group's plain inserts just failed: a group of one run need not try them again.
      const bool knownFull = start == 0 && end == prepared.size();
      if (!run.empty() && saveRunEvictingInBulk(db, run, limit, knownFull, &runRc)) {
        for (auto i : indexes) saved[i] = true;
      } else {
        for (auto i : indexes) saveAlone(i);
      }
      start = end;
    }
    return SQLITE_OK;
  });
  eachAlone = result != SQLITE_OK;
  if (eachAlone)
    for (std::size_t i = 0; i < requests.size(); ++i) saveAlone(i);
  return saved;
}
