#pragma once
// BCDBStorage: one SQLite database file in the telemetry directory. It creates the file and its
// tables from a schema, records the schema version in `user_version`, lets a subclass migrate or
// customise the database, keeps the file in full auto-vacuum mode and enforces a size limit
// through SQLite's page limit on every connection. No connection stays open: every operation
// opens the file, works and closes it. Every connection waits up to the busy time-out for a lock
// another connection (or process) holds, and a failure names SQLite's own reason. A store may
// leave its SQLite set-up to its first operation (setUpDatabaseOnFirstUse), so that whoever makes
// it never waits for another process's lock; and a program about to end can stop every wait for a
// lock (stopWaitingForLocks), so that what is left on its queue fails at once instead of waiting
// the lock out (six waits of the busy time-out each).
//
// A file that is not a database (or is damaged beyond opening) is never deleted: it is moved
// aside as "<name>.corrupt-<UTC time>" (with its journal) and the store starts a new file. The
// same holds for damage any later statement meets, and a file deleted or emptied while the store
// is in use is made anew at its next operation; a subclass hears of each new file
// (fileMadeAnew), to put back what it holds in memory of the old one.
//
// Every value that comes from outside is bound to its statement, never pasted into SQL text;
// only names of our own tables and columns and numbers we computed appear in statement texts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/app/file_identity.h"

// SQLite's connection and statement, opaque here: only the storage's .cpp files include sqlite3.h.
struct sqlite3;
struct sqlite3_stmt;

// One column: its name and its SQL words (type and constraints).
struct BCDBColumn {
  std::string name;
  std::vector<std::string> sqlWords;
};
// Table name to its columns in table order.
using BCDBSchema = std::map<std::string, std::vector<BCDBColumn>>;

// A value of a result row or of a binding: SQL NULL, a 64-bit integer or UTF-8 text. Reals and
// blobs are read as NULL, as the store keeps neither.
using BCDBValue = std::variant<std::monostate, std::int64_t, std::string>;
using BCDBRow = std::vector<BCDBValue>;
using BCDBBindings = std::vector<BCDBValue>;

inline const std::int64_t* BCDBInt(const BCDBValue& v) { return std::get_if<std::int64_t>(&v); }
inline const std::string* BCDBText(const BCDBValue& v) { return std::get_if<std::string>(&v); }

class BCDBStorage {
 public:
  static constexpr std::int64_t kDefaultMaxSizeInBytes = 10485760;  // 10 MiB
  static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

  BCDBStorage(std::optional<BCDBSchema> schema, std::uint64_t version, std::string filename);
  BCDBStorage(std::uint64_t version, std::string filename) : BCDBStorage(std::nullopt, version, std::move(filename)) {}
  virtual ~BCDBStorage() = default;
  BCDBStorage(const BCDBStorage&) = delete;
  BCDBStorage& operator=(const BCDBStorage&) = delete;

  // Creates, migrates or customises the file; answers an SQLite result code.
  int configureDatabase(const std::optional<BCDBSchema>& schema, std::uint64_t version, const std::string& filename);

  // Opens a connection with the size limit applied, runs the block, closes; the block's code, or
  // the code of the failure before it ran. A block that ends in SQLITE_BUSY (another connection's
  // lock outlasted the busy time-out, or SQLite refused to wait for it) is rolled back and run
  // again whole on the same connection, a bounded number of times with a growing pause, so a
  // block must leave nothing committed when it answers SQLITE_BUSY.
  static constexpr int kBusyAttempts = 6;
  int executeQuery(const std::function<int(sqlite3*)>& block);
  int executeNonSelectionQuery(const std::string& query, const BCDBBindings& bindings = {});
  // The rows; `result` (when given) receives the code, which includes a failure while stepping.
  std::vector<BCDBRow> executeSelectionQuery(const std::string& query, const BCDBBindings& bindings = {},
                                             int* result = nullptr);
  std::uint64_t countEntriesForTable(const std::string& table, const std::string& condition = {},
                                     const BCDBBindings& bindings = {});
  bool createTable(const std::string& table, const std::vector<BCDBColumn>& columns,
                   const std::vector<std::string>& uniqueColumns = {});
  bool dropTable(const std::string& table);
  void dropDatabase();
  // Answers through the handler, on the calling thread, in every case (NO when the file cannot be
  // opened).
  void setMaxStorageSize(std::int64_t sizeInBytes, const std::function<void(bool)>& completion);

  // How long a connection waits for a lock held elsewhere before failing with "database is
  // locked"; applies to connections opened afterwards.
  void setBusyTimeout(std::chrono::milliseconds timeout) { busyTimeout_ = timeout; }
  std::chrono::milliseconds busyTimeout() const { return busyTimeout_; }
  // From now on no connection of this store waits for a lock held elsewhere, the one waiting now
  // included, and a block that meets one is not tried again: it fails at once with SQLITE_BUSY.
  // Any thread may call it (a program about to end, whose store's queue is held by such a wait).
  void stopWaitingForLocks() { lockWaitsStopped_ = true; }
  bool waitsForLocks() const { return !lockWaitsStopped_; }
  // Whether the SQLite part of the set-up is still to be done (a first use, or one that met a lock).
  bool isSetUpPending() const { return setUpPending_; }
  // Counts the files made anew after the set-up: for damage a statement met, or for a file
  // deleted, emptied or replaced (by another copy of the program too) while in use.
  std::uint64_t fileGeneration() const { return fileGeneration_; }
  // SQLITE_CORRUPT or SQLITE_NOTADB, plain or extended: what is in the file cannot be read.
  static bool isDamage(int sqliteResult);

  const std::filesystem::path& dbFileURL() const { return dbFileURL_; }
  std::int64_t maxSizeInBytes() const { return maxSizeInBytes_; }
  // The bytes the store's pages hold now (free pages not counted): at maxSizeInBytes() the store
  // makes room by evicting its oldest logs. None when the file cannot be read. Any thread.
  std::optional<std::int64_t> usedBytes();
  std::int64_t pageSize() const { return pageSize_; }

  // Called once each file made anew (fileGeneration grew) has been set up, on the thread of the
  // operation that found it; an operation the hook runs does not call it again.
  virtual void fileMadeAnew() {}
  // Hooks: called once when the file is new / when the file's version is below the requested one.
  virtual void customizeDatabase(sqlite3* db) { (void)db; }
  virtual void migrateDatabase(sqlite3* db, std::uint64_t fromVersion) {
    (void)db;
    (void)fromVersion;
  }

  // ---- On an open handle ----
  static int configureSQLite();
  static sqlite3* openDatabaseAtFileURL(const std::filesystem::path& url, int* result,
                                        std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
  static std::string columnsQueryFromColumnsSchema(const std::vector<BCDBColumn>& columns);
  static int createTablesWithSchema(const BCDBSchema& schema, sqlite3* db);
  static std::map<std::string, std::map<std::string, std::size_t>> columnsIndexes(const BCDBSchema& schema);
  static bool tableExists(const std::string& table, sqlite3* db, int* result = nullptr);
  static std::uint64_t versionInOpenedDatabase(sqlite3* db, int* result);
  static int setVersion(std::uint64_t version, sqlite3* db);
  static int enableAutoVacuumInOpenedDatabase(sqlite3* db);
  // Binds the values to the statement's parameters 1, 2, ... in order. The texts are not copied:
  // they must stay as they are until the statement is reset or finalized.
  static int bindValues(sqlite3_stmt* stmt, const BCDBBindings& bindings);
  // Runs every statement of the text when there are no bindings; with bindings, the one
  // statement is prepared, bound and stepped to its end.
  static int executeNonSelectionQuery(const std::string& query, sqlite3* db, const BCDBBindings& bindings = {});
  static std::vector<BCDBRow> executeSelectionQuery(const std::string& query, sqlite3* db,
                                                    const BCDBBindings& bindings = {}, int* result = nullptr);
  // The first column of the first row; 0 when there is none or the query fails (`result`, when
  // given, receives SQLite's code).
  static std::int64_t querySingleValue(const std::string& query, sqlite3* db, int* result = nullptr);
  static std::int64_t getPageSizeInOpenedDatabase(sqlite3* db);
  static std::int64_t getPageCountInOpenedDatabase(sqlite3* db, int* result = nullptr);
  static std::int64_t getMaxPageCountInOpenedDatabase(sqlite3* db, int* result = nullptr);
  static int setMaxPageCount(std::int64_t pageCount, sqlite3* db);
  // SQLITE_BUSY, plain or extended.
  static bool isBusy(int sqliteResult);

 protected:
  // For subclasses: builds nothing yet. The subclass calls setUpDatabase() at the end of its own
  // constructor, once its hooks (customizeDatabase, migrateDatabase) can be dispatched to it.
  struct DeferSetUp {};
  explicit BCDBStorage(DeferSetUp) {}
  // Creates, migrates, or (for a file that is not a database) recreates the file; SQLite's code.
  int setUpDatabase(const std::optional<BCDBSchema>& schema, std::uint64_t version, const std::string& filename);
  // Makes the file's place now and leaves the rest of setUpDatabase (which reads the file, and so
  // waits for a lock another process holds) to the first operation; an operation that finds the
  // file still locked leaves it to the next one.
  void setUpDatabaseOnFirstUse(const std::optional<BCDBSchema>& schema, std::uint64_t version,
                               const std::string& filename);
  // Called first by every operation: the set-up left to it, if any.
  void finishSetUpIfPending();
  // Called next: a file deleted, emptied to nothing or replaced since this store last set it up is
  // set up again (made anew when it is gone), and fileMadeAnew is called. An operation that works
  // on what it read before (row ids) calls it itself first, before it reads anything.
  void followFileIfReplaced();
  // Renames the damaged file (and its journal) to "<name>.corrupt-<UTC time>"; false (logged)
  // when it cannot be moved.
  bool moveDamagedDatabaseAside(int sqliteResult);
  // Every connection starts with an empty page cache; reading pages through a mapping of the file
  // spares copying each one in again. Writes still go through the journal as before.
  void readThroughMapping(sqlite3* db) const;
  static void pauseBeforeBusyRetry(int attempt);
  // A connection to the file that waits for locks as this store says (its time-out, unless
  // stopWaitingForLocks was called).
  sqlite3* openConnection(int* result);

  std::filesystem::path dbFileURL_;
  std::int64_t maxSizeInBytes_ = kDefaultMaxSizeInBytes;
  std::int64_t pageSize_ = 4096;
  std::chrono::milliseconds busyTimeout_ = kDefaultBusyTimeout;

 private:
  static int waitForLockOfStore(void* store, int count);
  // The set-up once more, keeping the size limit in force; true when it worked.
  bool setUpAgain();
  // After damage a statement met on a connection opened on `opened`: the file is moved aside and
  // made anew, unless the path names another file by now (another copy already did it: its new
  // file is sound, it is only set up here).
  void recoverFromDamage(int sqliteResult, const std::optional<platform::FileIdentity>& opened);
  // Whether a table of the schema is missing on the connection (the file was emptied).
  bool schemaMissing(sqlite3* db);
  void tellIfMadeAnew(std::uint64_t generationBefore);

  std::atomic<bool> lockWaitsStopped_{false};
  struct PendingSetUp {
    std::optional<BCDBSchema> schema;
    std::uint64_t version = 0;
    std::string filename;
  };
  std::mutex setUpMutex_;
  std::atomic<bool> setUpPending_{false};
  PendingSetUp pendingSetUp_;
  // What the last set-up was asked for, to do it again on a new file.
  std::optional<PendingSetUp> setUpArguments_;
  // The file the last successful set-up worked on; none while no set-up has worked (then the
  // operations do not follow the path: they fail as the set-up did).
  std::optional<platform::FileIdentity> setUpFile_;
  std::uint64_t fileGeneration_ = 0;
  bool tellingMadeAnew_ = false;
};
