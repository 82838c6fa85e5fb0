#include "Beacon/Internals/Storage/BCDBStorage.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCStringFormat.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/app/move_aside.h"
#include "platform/text/percent_encoding.h"

namespace {

// SQLite's global configuration happens when the library is loaded, before any connection.
const int gSQLiteConfigurationResult = BCDBStorage::configureSQLite();

void reportGlobalConfigurationOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (gSQLiteConfigurationResult == SQLITE_OK) {
      BCLogDebug(kBCLogTag, "SQLite global configuration successfully updated.");
    } else {
      BCLogError(kBCLogTag, BCStringWithFormat("Failed to update SQLite global configuration. "
                                               "Error: %s.",
                                               sqlite3_errstr(gSQLiteConfigurationResult)));
    }
  });
}

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';  // identifiers are ours, but keep them well-formed regardless
    out += c;
  }
  return out + "\"";
}

// A "file:" URI for the path, with the characters that mean something in a URI escaped.
std::string fileUri(const std::filesystem::path& path) {
  return "file:" + platform::percentEncoded(std::filesystem::absolute(path).string(), "/");
}

void logQueryFailure(const std::string& query, int code, const char* message) {
  if (code == SQLITE_FULL || (code & 0xFF) == SQLITE_BUSY) {  // the callers decide and report
    BCLogDebug(kBCLogTag, BCStringWithFormat("Query failed with error: %d - %s", code, message));
  } else if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
    BCLogError(kBCLogTag, BCStringWithFormat("A database file is corrupted: %d - %s", code, message));
  } else {
    BCLogError(kBCLogTag, BCStringWithFormat("Query \"%s\" failed with error: %d - %s", query.c_str(), code, message));
  }
}

}  // namespace

int BCDBStorage::configureSQLite() { return sqlite3_config(SQLITE_CONFIG_URI, 1); }

BCDBStorage::BCDBStorage(std::optional<BCDBSchema> schema, std::uint64_t version, std::string filename) {
  setUpDatabase(schema, version, filename);
}

int BCDBStorage::setUpDatabase(const std::optional<BCDBSchema>& schema, std::uint64_t version,
                               const std::string& filename) {
  reportGlobalConfigurationOnce();
  setUpArguments_ = PendingSetUp{schema, version, filename};
  int result = configureDatabase(schema, version, filename);
  if (result == SQLITE_NOTADB || result == SQLITE_CORRUPT) {
    // What is in the file cannot be read; keep it for whoever looks into it and start over.
    if (moveDamagedDatabaseAside(result)) result = configureDatabase(schema, version, filename);
  }
  if (isBusy(result))
    BCLogWarning(kBCLogTag, "Another process holds the database's lock; it is set up at its next use.");
  else if (result != SQLITE_OK)
    BCLogError(kBCLogTag, "Failed to initialize database.");
  return result;
}

void BCDBStorage::setUpDatabaseOnFirstUse(const std::optional<BCDBSchema>& schema, std::uint64_t version,
                                          const std::string& filename) {
  if (auto url = BCUtility::fullURLForPathComponent(filename)) dbFileURL_ = *url;
  std::lock_guard<std::mutex> lock(setUpMutex_);
  pendingSetUp_ = {schema, version, filename};
  setUpPending_ = true;
}

void BCDBStorage::finishSetUpIfPending() {
  // Once waits are stopped, a set-up could only fail on the same lock again.
  if (!setUpPending_ || !waitsForLocks()) return;
  std::lock_guard<std::mutex> lock(setUpMutex_);
  if (!setUpPending_) return;
  // The set-up starts from the default size; a size set meanwhile stays.
  const std::int64_t maxSize = maxSizeInBytes_;
  const int result = setUpDatabase(pendingSetUp_.schema, pendingSetUp_.version, pendingSetUp_.filename);
  maxSizeInBytes_ = maxSize;
  // Only a lock held elsewhere leaves it to the next use: any other failure would fail again.
  if (!isBusy(result)) setUpPending_ = false;
}

bool BCDBStorage::moveDamagedDatabaseAside(int sqliteResult) {
  const platform::Result<std::filesystem::path> moved = platform::moveAside(dbFileURL_);
  if (!moved) {
    BCLogError(kBCLogTag,
               BCStringWithFormat("The database \"%s\" is damaged (%s) and cannot be "
                                  "moved aside (%s); it is left as it is.",
                                  dbFileURL_.c_str(), sqlite3_errstr(sqliteResult), moved.errorMessage().c_str()));
    return false;
  }
  const std::filesystem::path& aside = *moved;
  std::error_code ec;
  // A journal left beside the damaged file belongs to it, not to the new one.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path companion = dbFileURL_;
    companion += suffix;
    std::filesystem::path companionAside = aside;
    companionAside += suffix;
    if (std::filesystem::exists(companion, ec)) std::filesystem::rename(companion, companionAside, ec);
  }
  BCLogWarning(kBCLogTag, BCStringWithFormat("The database \"%s\" is damaged (%s); kept it as "
                                             "\"%s\" and created a new one.",
                                             dbFileURL_.c_str(), sqlite3_errstr(sqliteResult), aside.c_str()));
  return true;
}

int BCDBStorage::configureDatabase(const std::optional<BCDBSchema>& schema, std::uint64_t version,
                                   const std::string& filename) {
  auto url = BCUtility::createFileAtPathComponent(filename, std::nullopt, false, false);
  if (!url) {
    BCLogError(kBCLogTag, "Failed to open database with result: 14.");
    return SQLITE_CANTOPEN;
  }
  dbFileURL_ = *url;
  maxSizeInBytes_ = kDefaultMaxSizeInBytes;
  int result = SQLITE_OK;
  sqlite3* db = openConnection(&result);
  if (!db) return result;
  pageSize_ = getPageSizeInOpenedDatabase(db);
  // An empty file reads as page size 0 until SQLite has written its first page.
  if (pageSize_ <= 0) pageSize_ = 4096;

  // What the file holds is read, and made what this version needs, under one write lock: two
  // copies starting at once on a new file make it once, the second finding it made, and a copy
  // never migrates a file another is making. A file is new when it holds nothing yet (an empty
  // file made by another copy that has not taken the lock yet is new too).
  result = executeNonSelectionQuery("BEGIN IMMEDIATE", db);
  std::uint64_t current = 0;
  bool isNew = false;
  if (result == SQLITE_OK) current = versionInOpenedDatabase(db, &result);
  if (result == SQLITE_OK)
    isNew = current == 0 && querySingleValue("SELECT COUNT(*) FROM \"sqlite_master\"", db, &result) == 0;
  if (result == SQLITE_OK && schema) {
    result = createTablesWithSchema(*schema, db);
    if (result != SQLITE_OK && !isBusy(result))
      BCLogError(kBCLogTag, BCStringWithFormat("Failed to create tables with schema with error "
                                               "\"%d\".",
                                               result));
  }
  if (result == SQLITE_OK) {
    if (isNew) {
      BCLogInfo(kBCLogTag, BCStringWithFormat("Created \"%s\" database with %llu version.", filename.c_str(),
                                              static_cast<unsigned long long>(version)));
      customizeDatabase(db);
    } else if (current < version) {
      BCLogInfo(kBCLogTag, BCStringWithFormat("Migrating \"%s\" database from version %llu to "
                                              "%llu.",
                                              filename.c_str(), static_cast<unsigned long long>(current),
                                              static_cast<unsigned long long>(version)));
      migrateDatabase(db, current);
    }
    if (isNew || current != version) result = setVersion(version, db);
  }
  if (result == SQLITE_OK) result = executeNonSelectionQuery("COMMIT", db);
  if (!sqlite3_get_autocommit(db)) executeNonSelectionQuery("ROLLBACK", db);
  if (result != SQLITE_OK) {
    sqlite3_close(db);
    return result;
  }
  enableAutoVacuumInOpenedDatabase(db);
  pageSize_ = getPageSizeInOpenedDatabase(db);
  if (pageSize_ <= 0) pageSize_ = 4096;
  sqlite3_close(db);
  setUpFile_ = platform::fileIdentity(dbFileURL_);
  return SQLITE_OK;
}

bool BCDBStorage::isDamage(int sqliteResult) {
  return (sqliteResult & 0xFF) == SQLITE_CORRUPT || (sqliteResult & 0xFF) == SQLITE_NOTADB;
}

bool BCDBStorage::setUpAgain() {
  if (!setUpArguments_) return false;
  const PendingSetUp arguments = *setUpArguments_;
  const std::int64_t maxSize = maxSizeInBytes_;  // a size set since the first set-up stays
  const int result = setUpDatabase(arguments.schema, arguments.version, arguments.filename);
  maxSizeInBytes_ = maxSize;
  // A failure other than a lock would fail again at every operation: the path is no longer
  // followed, and the operations fail as this set-up did.
  if (result != SQLITE_OK && !isBusy(result)) setUpFile_.reset();
  ++fileGeneration_;
  return result == SQLITE_OK;
}

void BCDBStorage::followFileIfReplaced() {
  if (setUpPending_ || !setUpFile_) return;
  const std::uint64_t generation = fileGeneration_;
  const std::optional<platform::FileIdentity> now = platform::fileIdentity(dbFileURL_);
  // A sound store is never empty: it holds its tables from its set-up on. An empty file is one
  // being made by another copy (its set-up waits for the lock and finds it made) or one emptied.
  if (now && now->sameFileAs(*setUpFile_) && now->size > 0) return;
  const bool replaced = now && !now->sameFileAs(*setUpFile_) && now->size > 0;
  const bool madeAnew = setUpAgain();
  if (replaced) {
    // Another copy made it anew (or something put another store in its place): it is only set up
    // here, never moved aside for damage this copy met on the old one.
    BCLogInfo(kBCLogTag, BCStringWithFormat("The database \"%s\" was replaced while in use; using the new one.",
                                            dbFileURL_.c_str()));
  } else if (madeAnew) {
    BCLogWarning(kBCLogTag, BCStringWithFormat("The database \"%s\" was %s while in use; created a new one.",
                                               dbFileURL_.c_str(), now ? "emptied" : "deleted"));
  }
  tellIfMadeAnew(generation);
}

void BCDBStorage::recoverFromDamage(int sqliteResult, const std::optional<platform::FileIdentity>& opened) {
  const std::optional<platform::FileIdentity> now = platform::fileIdentity(dbFileURL_);
  if (opened && now && now->sameFileAs(*opened)) {
    // Kept for whoever looks into it, as damage met at opening; the warning says where.
    if (!moveDamagedDatabaseAside(sqliteResult)) return;
  } else {
    BCLogInfo(kBCLogTag, BCStringWithFormat("The database \"%s\" met damage (%s) and was replaced meanwhile; "
                                            "using the new one.",
                                            dbFileURL_.c_str(), sqlite3_errstr(sqliteResult)));
  }
  setUpAgain();
}

bool BCDBStorage::schemaMissing(sqlite3* db) {
  if (!setUpArguments_ || !setUpArguments_->schema) return false;
  for (const auto& [table, columns] : *setUpArguments_->schema) {
    int rc = SQLITE_OK;
    if (!tableExists(table, db, &rc) && rc == SQLITE_OK) return true;
  }
  return false;
}

void BCDBStorage::tellIfMadeAnew(std::uint64_t generationBefore) {
  if (fileGeneration_ == generationBefore || tellingMadeAnew_) return;
  tellingMadeAnew_ = true;
  fileMadeAnew();
  tellingMadeAnew_ = false;
}

namespace {

// SQLite calls this with count 0 when a lock wait begins, then with 1, 2, ...; the argument is the
// time-out in milliseconds. Answers whether to try again.
int waitForLock(void* timeoutMilliseconds, int count) {
  thread_local std::chrono::steady_clock::time_point started;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) started = now;
  const auto timeout = std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(timeoutMilliseconds));
  if (now - started >= timeout) return 0;
  sqlite3_sleep(1);
  return 1;
}

}  // namespace

int BCDBStorage::waitForLockOfStore(void* store, int count) {
  const auto* self = static_cast<const BCDBStorage*>(store);
  if (!self->waitsForLocks()) return 0;
  return waitForLock(reinterpret_cast<void*>(static_cast<std::intptr_t>(self->busyTimeout_.count())), count);
}

sqlite3* BCDBStorage::openConnection(int* result) {
  sqlite3* db = openDatabaseAtFileURL(dbFileURL_, result, busyTimeout_);
  // The same waits, which stopWaitingForLocks can end even while one goes on.
  if (db) sqlite3_busy_handler(db, &waitForLockOfStore, this);
  return db;
}

sqlite3* BCDBStorage::openDatabaseAtFileURL(const std::filesystem::path& url, int* result,
                                            std::chrono::milliseconds busyTimeout) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(fileUri(url).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    if (result) *result = rc;
    BCLogError(kBCLogTag, BCStringWithFormat("Failed to open database with result: %d (%s).", rc,
                                             db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return nullptr;
  }
  // Another connection's lock is waited for, not taken for an empty or full store. SQLite's own
  // time-out backs off to 100 ms between tries, and a process saving back to back frees the lock
  // for well under that between its transactions: the waiter could miss every gap until it gives
  // up. Trying every millisecond catches the gaps.
  sqlite3_busy_handler(db, &waitForLock, reinterpret_cast<void*>(static_cast<std::intptr_t>(busyTimeout.count())));
  if (result) *result = SQLITE_OK;
  return db;
}

std::string BCDBStorage::columnsQueryFromColumnsSchema(const std::vector<BCDBColumn>& columns) {
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    out += quoted(column.name);
    for (const auto& word : column.sqlWords) out += " " + word;
  }
  return out;
}

int BCDBStorage::createTablesWithSchema(const BCDBSchema& schema, sqlite3* db) {
  std::string statements;
  for (const auto& [table, columns] : schema) {
    int result = SQLITE_OK;
    bool exists = tableExists(table, db, &result);
    if (exists) continue;
    if (result != SQLITE_OK) return result;
    if (!statements.empty()) statements += "; ";
    statements += "CREATE TABLE " + quoted(table) + " (" + columnsQueryFromColumnsSchema(columns) + ");";
  }
  if (statements.empty()) return SQLITE_OK;
  return executeNonSelectionQuery(statements, db);
}

std::map<std::string, std::map<std::string, std::size_t>> BCDBStorage::columnsIndexes(const BCDBSchema& schema) {
  std::map<std::string, std::map<std::string, std::size_t>> out;
  for (const auto& [table, columns] : schema)
    for (std::size_t i = 0; i < columns.size(); ++i) out[table][columns[i].name] = i;
  return out;
}

bool BCDBStorage::tableExists(const std::string& table, sqlite3* db, int* result) {
  int rc = SQLITE_OK;
  auto rows = executeSelectionQuery("SELECT COUNT(*) FROM \"sqlite_master\" WHERE \"type\"='table' AND \"name\"=?;", db,
                                    {table}, &rc);
  if (result) *result = rc;
  if (rows.empty() || rows[0].empty()) return false;
  auto* n = BCDBInt(rows[0][0]);
  return n && *n > 0;
}

std::uint64_t BCDBStorage::versionInOpenedDatabase(sqlite3* db, int* result) {
  auto rows = executeSelectionQuery("PRAGMA user_version", db, {}, result);
  if (rows.empty() || rows[0].empty()) return 0;
  auto* n = BCDBInt(rows[0][0]);
  return n ? static_cast<std::uint64_t>(*n) : 0;
}

int BCDBStorage::setVersion(std::uint64_t version, sqlite3* db) {
  return executeNonSelectionQuery("PRAGMA user_version = " + std::to_string(version), db);
}

int BCDBStorage::enableAutoVacuumInOpenedDatabase(sqlite3* db) {
  if (querySingleValue("PRAGMA auto_vacuum", db) == 1) return SQLITE_OK;
  BCLogDebug(kBCLogTag, "Vacuuming database and enabling auto_vacuum");
  return executeNonSelectionQuery("PRAGMA auto_vacuum = FULL; VACUUM", db);
}

int BCDBStorage::bindValues(sqlite3_stmt* stmt, const BCDBBindings& bindings) {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* n = BCDBInt(bindings[i]))
      rc = sqlite3_bind_int64(stmt, index, *n);
    else if (const auto* t = BCDBText(bindings[i]))
      rc = sqlite3_bind_text(stmt, index, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
    else
      rc = sqlite3_bind_null(stmt, index);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int BCDBStorage::executeNonSelectionQuery(const std::string& query, sqlite3* db, const BCDBBindings& bindings) {
  if (bindings.empty()) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, query.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) logQueryFailure(query, rc, message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return rc;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = bindValues(stmt, bindings);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {}
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) logQueryFailure(query, rc, sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  return rc;
}

std::vector<BCDBRow> BCDBStorage::executeSelectionQuery(const std::string& query, sqlite3* db,
                                                        const BCDBBindings& bindings, int* result) {
  std::vector<BCDBRow> rows;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = bindValues(stmt, bindings);
  if (rc != SQLITE_OK) {
    if (result) *result = rc;
    logQueryFailure(query, rc, sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return {};
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    int count = sqlite3_column_count(stmt);
    if (count == 0) continue;
    BCDBRow row;
    row.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i))); break;
        case SQLITE_TEXT: {
          auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
          break;
        }
        default: row.emplace_back(std::monostate{});
      }
    }
    rows.push_back(std::move(row));
  }
  // A failure while stepping is reported, never taken for the end of the rows.
  if (rc != SQLITE_DONE) {
    if (isBusy(rc))
      BCLogDebug(kBCLogTag,
                 BCStringWithFormat("Query \"%s\" stopped while reading rows: %s", query.c_str(), sqlite3_errmsg(db)));
    else
      BCLogError(kBCLogTag, BCStringWithFormat("Query \"%s\" failed while reading rows with error: "
                                               "%d - %s",
                                               query.c_str(), rc, sqlite3_errmsg(db)));
  } else {
    rc = SQLITE_OK;
  }
  if (result) *result = rc;
  sqlite3_finalize(stmt);
  return rows;
}

std::int64_t BCDBStorage::querySingleValue(const std::string& query, sqlite3* db, int* result) {
  auto rows = executeSelectionQuery(query, db, {}, result);
  if (rows.empty() || rows[0].empty()) return 0;
  auto* n = BCDBInt(rows[0][0]);
  return n ? *n : 0;
}

std::int64_t BCDBStorage::getPageSizeInOpenedDatabase(sqlite3* db) { return querySingleValue("PRAGMA page_size;", db); }
std::int64_t BCDBStorage::getPageCountInOpenedDatabase(sqlite3* db, int* result) {
  return querySingleValue("PRAGMA page_count;", db, result);
}
std::int64_t BCDBStorage::getMaxPageCountInOpenedDatabase(sqlite3* db, int* result) {
  return querySingleValue("PRAGMA max_page_count;", db, result);
}
int BCDBStorage::setMaxPageCount(std::int64_t pageCount, sqlite3* db) {
  return executeNonSelectionQuery("PRAGMA max_page_count = " + std::to_string(pageCount) + ";", db);
}

std::optional<std::int64_t> BCDBStorage::usedBytes() {
  std::int64_t pages = 0;
  const int result = executeQuery([&pages](sqlite3* db) {
    int rc = SQLITE_OK;
    const std::int64_t all = getPageCountInOpenedDatabase(db, &rc);
    if (rc != SQLITE_OK) return rc;
    pages = all - querySingleValue("PRAGMA freelist_count;", db, &rc);
    return rc;
  });
  if (result != SQLITE_OK) return std::nullopt;
  return pages * pageSize_;
}

int BCDBStorage::executeQuery(const std::function<int(sqlite3*)>& block) {
  finishSetUpIfPending();
  followFileIfReplaced();
  const std::uint64_t generation = fileGeneration_;
  int result = SQLITE_OK;
  sqlite3* db = openConnection(&result);
  if (!db) {
    tellIfMadeAnew(generation);
    return result;
  }
  // Which file this connection works on: damage met below is that file's.
  const std::optional<platform::FileIdentity> opened = platform::fileIdentity(dbFileURL_);
  for (int attempt = 1;; ++attempt) {
    result = setMaxPageCount(maxSizeInBytes_ / pageSize_, db);
    if (result != SQLITE_OK && !isBusy(result)) {
      // Without its size limit the connection could grow the file past it: nothing runs on it.
      BCLogError(kBCLogTag, BCStringWithFormat("Failed to open database with specified maximum "
                                               "size constraint: %s.",
                                               sqlite3_errmsg(db)));
      break;
    }
    if (result == SQLITE_OK) result = block(db);
    if (!isBusy(result)) break;
    // A COMMIT refused for a reader keeps its transaction and the lock that bars every new
    // reader, this process's other connections too: it is given up before anything is tried
    // again.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!waitsForLocks()) {
      BCLogDebug(kBCLogTag, BCStringWithFormat("Another connection holds the database (%s) and this store waits "
                                               "no more: given up at once.",
                                               sqlite3_errstr(result)));
      break;
    }
    if (attempt == kBusyAttempts) {
      BCLogError(kBCLogTag, BCStringWithFormat("Gave up after %d attempts, another connection holds the "
                                               "database: %s.",
                                               attempt, sqlite3_errstr(result)));
      break;
    }
    BCLogDebug(kBCLogTag, BCStringWithFormat("The database is busy (%s); trying again, attempt %d of %d.",
                                             sqlite3_errstr(result), attempt + 1, kBusyAttempts));
    pauseBeforeBusyRetry(attempt);
  }
  // A file emptied in place (same file, no tables) fails every statement on a missing table.
  const bool emptied = (result & 0xFF) == SQLITE_ERROR && setUpFile_ && schemaMissing(db);
  sqlite3_close(db);
  if (isDamage(result) && setUpFile_) {
    recoverFromDamage(result, opened);
  } else if (emptied) {
    BCLogWarning(kBCLogTag, BCStringWithFormat("The database \"%s\" was emptied while in use; created a new one.",
                                               dbFileURL_.c_str()));
    setUpAgain();
  }
  tellIfMadeAnew(generation);
  return result;
}

bool BCDBStorage::isBusy(int sqliteResult) { return (sqliteResult & 0xFF) == SQLITE_BUSY; }

void BCDBStorage::pauseBeforeBusyRetry(int attempt) {
  // Growing, and spread at random, so two processes that met on the lock do not meet again at
  // the same moment.
  thread_local std::minstd_rand random{std::random_device{}()};
  const int base = 5 << std::min(attempt - 1, 5);  // 5, 10, 20, ... 160 ms
  sqlite3_sleep(base + static_cast<int>(random() % static_cast<unsigned>(base)));
}

int BCDBStorage::executeNonSelectionQuery(const std::string& query, const BCDBBindings& bindings) {
  return executeQuery([&](sqlite3* db) { return executeNonSelectionQuery(query, db, bindings); });
}

std::vector<BCDBRow> BCDBStorage::executeSelectionQuery(const std::string& query, const BCDBBindings& bindings,
                                                        int* result) {
  std::vector<BCDBRow> rows;
  int rc = executeQuery([&](sqlite3* db) {
    readThroughMapping(db);  // loads visit every row of a group to order them
    int inner = SQLITE_OK;
    rows = executeSelectionQuery(query, db, bindings, &inner);
    return inner;
  });
  if (result) *result = rc;
  return rows;
}

void BCDBStorage::readThroughMapping(sqlite3* db) const {
  sqlite3_exec(db, ("PRAGMA mmap_size = " + std::to_string(maxSizeInBytes_) + ";").c_str(), nullptr, nullptr, nullptr);
}

std::uint64_t BCDBStorage::countEntriesForTable(const std::string& table, const std::string& condition,
                                                const BCDBBindings& bindings) {
  std::string query = "SELECT COUNT(*) FROM " + quoted(table) + " ";
  if (!condition.empty()) query += "WHERE " + condition;
  auto rows = executeSelectionQuery(query, bindings);
  if (rows.empty() || rows[0].empty()) return 0;
  auto* n = BCDBInt(rows[0][0]);
  return n ? static_cast<std::uint64_t>(*n) : 0;
}

bool BCDBStorage::createTable(const std::string& table, const std::vector<BCDBColumn>& columns,
                              const std::vector<std::string>& uniqueColumns) {
  int rc = executeQuery([&](sqlite3* db) {
    if (tableExists(table, db)) return SQLITE_OK;
    std::string unique;
    if (!uniqueColumns.empty()) {
      unique = ", UNIQUE(";
      for (size_t i = 0; i < uniqueColumns.size(); ++i) unique += (i ? ", " : "") + quoted(uniqueColumns[i]);
      unique += ")";
    }
    int result = executeNonSelectionQuery(
        "CREATE TABLE " + quoted(table) + " (" + columnsQueryFromColumnsSchema(columns) + unique + ");", db);
    if (result == SQLITE_OK)
      BCLogVerbose(kBCLogTag, BCStringWithFormat("Table %s has been created", table.c_str()));
    else
      BCLogError(kBCLogTag, BCStringWithFormat("Failed to create table %s", table.c_str()));
    return result;
  });
  return rc == SQLITE_OK;
}

bool BCDBStorage::dropTable(const std::string& table) {
  int rc = executeQuery([&](sqlite3* db) {
    if (!tableExists(table, db)) return SQLITE_OK;
    int result = executeNonSelectionQuery("DROP TABLE " + quoted(table) + ";", db);
    if (result == SQLITE_OK)
      BCLogVerbose(kBCLogTag, BCStringWithFormat("Table %s has been deleted", table.c_str()));
    else
      BCLogError(kBCLogTag, BCStringWithFormat("Failed to delete table %s", table.c_str()));
    return result;
  });
  return rc == SQLITE_OK;
}

void BCDBStorage::dropDatabase() {
  if (BCUtility::deleteFileAtURL(dbFileURL_))
    BCLogVerbose(kBCLogTag, BCStringWithFormat("Database %s has been deleted.", fileUri(dbFileURL_).c_str()));
  else
    BCLogError(kBCLogTag, "Failed to delete database.");
}

void BCDBStorage::setMaxStorageSize(std::int64_t sizeInBytes, const std::function<void(bool)>& completion) {
  finishSetUpIfPending();
  int rc = SQLITE_OK;
  sqlite3* db = openConnection(&rc);
  bool success = false;
  if (db) {
    std::int64_t pages = getPageCountInOpenedDatabase(db);
    BCLogDebug(kBCLogTag, BCStringWithFormat("Found %lld pages in the database.", static_cast<long long>(pages)));
    std::int64_t requested = sizeInBytes / pageSize_ + (sizeInBytes % pageSize_ ? 1 : 0);
    if (sizeInBytes <= 0 || pages > requested) {
      BCLogWarning(kBCLogTag, BCStringWithFormat("Cannot change database size to %lld bytes as it would "
                                                 "cause a loss of data. Maximum database size will not be "
                                                 "changed.",
                                                 static_cast<long long>(sizeInBytes)));
    } else if (int result = setMaxPageCount(requested, db); result != SQLITE_OK) {
      BCLogError(kBCLogTag, BCStringWithFormat("Could not change maximum database size to %lld "
                                               "bytes. SQLite error code: %i",
                                               static_cast<long long>(sizeInBytes), result));
    } else {
      std::int64_t limit = getMaxPageCountInOpenedDatabase(db);
      std::int64_t currentMaximum = pageSize_ * limit;
      if (limit == requested) {
        if (currentMaximum == sizeInBytes)
          BCLogInfo(kBCLogTag, BCStringWithFormat("Changed maximum database size to %lld bytes.",
                                                  static_cast<long long>(sizeInBytes)));
        else
          BCLogInfo(kBCLogTag, BCStringWithFormat("Changed maximum database size to %lld bytes "
                                                  "(next multiple of 4KiB).",
                                                  static_cast<long long>(currentMaximum)));
        maxSizeInBytes_ = currentMaximum;
        success = true;
      } else {
        BCLogError(kBCLogTag,
                   BCStringWithFormat("Could not change maximum database size to "
                                      "%lld bytes, current maximum size is %lld bytes.",
                                      static_cast<long long>(sizeInBytes), static_cast<long long>(currentMaximum)));
      }
    }
    sqlite3_close(db);
  }
  // The caller always hears the outcome; a file that cannot be opened is a refusal.
  if (completion) completion(success);
}
