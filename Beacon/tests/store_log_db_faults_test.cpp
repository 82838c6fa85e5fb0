// The log store against what other parties do to it: a full disk, another connection or
// process holding its lock, and a damaged file.

#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/tests/store_raw_db.h"
#include "Beacon/tests/store_test_support.h"
#include "platform/crypto/base64.h"
#include "platform/testing/repetitions.h"

using namespace std::chrono_literals;

namespace {

// A VFS over SQLite's default one whose files cannot grow while the disk is "full": a write
// past a file's end fails with SQLITE_FULL, as the default VFS answers ENOSPC. Installed as the
// default VFS for the life of the object. It also tells when a lock is refused (SQLITE_BUSY): the
// moment a connection starts waiting for another's lock.
class FullDiskVfs {
 public:
  FullDiskVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "kx-full-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pNext = nullptr;
    vfs_.xOpen = &FullDiskVfs::open;
    methods_.iVersion = 1;
    methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xRead(real(f), b, n, o);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      sqlite3_int64 size = 0;
      if (full_.load() && real(f)->pMethods->xFileSize(real(f), &size) == SQLITE_OK && o + n > size) return SQLITE_FULL;
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); };
    methods_.xSync = [](sqlite3_file* f, int fl) { return real(f)->pMethods->xSync(real(f), fl); };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); };
    methods_.xLock = [](sqlite3_file* f, int l) {
      const int rc = real(f)->pMethods->xLock(real(f), l);
      if (rc == SQLITE_BUSY && active_ && active_->onLockRefused_) active_->onLockRefused_();
      return rc;
    };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return real(f)->pMethods->xCheckReservedLock(real(f), r);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return real(f)->pMethods->xFileControl(real(f), op, a);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    active_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FullDiskVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
    active_ = nullptr;
    full_ = false;
  }
  void setFull(bool full) { full_ = full; }
  void setOnLockRefused(std::function<void()> onRefused) { onLockRefused_ = std::move(onRefused); }

 private:
  struct File {
    sqlite3_file base;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    f->pMethods = nullptr;
    int rc = active_->base_->xOpen(active_->base_, name, real(f), flags, out);
    if (rc == SQLITE_OK) f->pMethods = &active_->methods_;
    return rc;
  }

  static inline FullDiskVfs* active_ = nullptr;
  static inline std::atomic<bool> full_{false};
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::function<void()> onLockRefused_;
};

std::string payloadOfSize(const std::string& tag, std::size_t bytes) { return tag + std::string(bytes, '.'); }

std::size_t countContaining(const std::vector<BCTelemetryDirectoryFixture::LoggedLine>& lines,
                            const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.text.find(text) != std::string::npos; }));
}

}  // namespace

class StoreFaults : public BCTelemetryDirectoryFixture {};

// A full disk is not the store's own limit: the save fails at once with one clear error, and no
// stored log is deleted for it.
TEST_F(StoreFaults, FullDiskFailsTheSaveAtOnceWithOneErrorAndEvictsNothing) {
  FullDiskVfs vfs;
  BCLogDBStorage store;
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(store.saveLog(BCStoreTestLog::make(payloadOfSize("r", 100)), "g", BCFlagsNormal));
  vfs.setFull(true);
  recordLogs(BCLogLevelVerbose);
  EXPECT_FALSE(store.saveLog(BCStoreTestLog::make(payloadOfSize("new", 3000)), "g", BCFlagsCritical));
  auto lines = takeLogged();
  std::vector<std::string> errors;
  for (const auto& l : lines)
    if (l.level >= BCLogLevelError) errors.push_back(l.text);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("disk is full"), std::string::npos) << errors[0];
  EXPECT_EQ(countContaining(lines, "equal or lower priority"), 0u);
  EXPECT_EQ(countContaining(lines, "Deleted a log"), 0u);
  EXPECT_LE(lines.size(), 3u) << "one failing save logs a handful of lines, not one per row";
  vfs.setFull(false);
  EXPECT_EQ(store.countLogs(), 200u);
  EXPECT_TRUE(store.saveLog(BCStoreTestLog::make(payloadOfSize("later", 100)), "g", 1));
}

// The same on a real full file system: a 96 KiB tmpfs, mounted in a mount namespace of a child
// process of its own, fills up long before the store's 10 MiB limit. Every refused save costs
// one error line and no eviction.
TEST_F(StoreFaults, FullTmpfsRefusesEachSaveWithOneErrorLine) {
  struct Report {
    int saved = 0, refused = 0, errorLines = 0, lines = 0, evictionLines = 0, worstSaveLines = 0;
  };
  const std::filesystem::path mountPoint = root_.path() / "small-disk";
  std::filesystem::create_directory(mountPoint);
  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(results[0]);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=96k") != 0) ::_exit(77);
    ::setenv("XDG_DATA_HOME", mountPoint.c_str(), 1);
    BCUtility::resetBeaconDirectoryForTesting();
    Report report;
    std::vector<LoggedLine> lines;
    BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
    BCLogger::setLogHandler([&](const BCLogMessageProvider& message, BCLogLevel level, const std::string&, const char*,
                                const char*, std::uint32_t) {
      if (message) lines.push_back({level, message()});
    });
    BCLogDBStorage store;
    for (int i = 0; i < 300; ++i) {
      lines.clear();
      const bool ok = store.saveLog(BCStoreTestLog::make(payloadOfSize("d", 1000)), "g", BCFlagsNormal);
      ok ? ++report.saved : ++report.refused;
      if (ok) continue;
      report.lines += static_cast<int>(lines.size());
      report.worstSaveLines = std::max(report.worstSaveLines, static_cast<int>(lines.size()));
      for (const auto& l : lines) {
        if (l.level >= BCLogLevelError) ++report.errorLines;
        if (l.text.find("Deleted a log") != std::string::npos ||
            l.text.find("equal or lower priority") != std::string::npos)
          ++report.evictionLines;
      }
    }
    const bool sent = ::write(results[1], &report, sizeof report) == sizeof report;
    ::_exit(sent ? 0 : 3);
  }
  ::close(results[1]);
  Report report;
  const auto got = ::read(results[0], &report, sizeof report);
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "needs privilege: mounting a tmpfs in a mount namespace (CAP_SYS_ADMIN)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
  EXPECT_GT(report.saved, 10);
  ASSERT_GT(report.refused, 100) << "the file system never filled up";
  EXPECT_EQ(report.errorLines, report.refused) << "one error line per refused save";
  EXPECT_EQ(report.evictionLines, 0);
  EXPECT_LE(report.worstSaveLines, 3);
}

// At the store's own limit a large log evicts exactly as many of the oldest rows as deleting
// one at a time would, found in a handful of transactions. The reference count comes from
// running that one-at-a-time loop with SQLite directly on a copy of the file.
TEST_F(StoreFaults, EvictionDeletesTheFewestRowsInAFewTransactions) {
  BCLogDBStorage store;
  bool limited = false;
  store.setMaxStorageSize(40960, [&](bool ok) { limited = ok; });
  ASSERT_TRUE(limited);
  {
    // Filled straight through SQLite, one stored row after another until the limit refuses one.
    auto archive = BCStorageArchiveLog(*BCStoreTestLog::make(payloadOfSize("s", 60)));
    ASSERT_TRUE(archive);
    const std::string row = platform::base64Encode(std::span<const std::uint8_t>(*archive));
    RawDb fill(storePath());
    fill.exec("PRAGMA synchronous = OFF");
    fill.exec("PRAGMA max_page_count = 10");
    int rc = SQLITE_OK;
    while (rc == SQLITE_OK) {
      rc = sqlite3_exec(fill.db,
                        ("INSERT INTO logs (groupId, log, priority, timestamp) VALUES "
                         "('g', '" +
                         row + "', 1, 0)")
                            .c_str(),
                        nullptr, nullptr, nullptr);
    }
    ASSERT_EQ(rc, SQLITE_FULL);
  }
  const std::uint64_t before = store.countLogs();
  ASSERT_GT(before, 50u);
  const std::filesystem::path copy = root_.path() / "copy.sqlite";
  std::filesystem::copy_file(storePath(), copy);

  recordLogs(BCLogLevelVerbose);
  ASSERT_TRUE(store.saveLog(BCStoreTestLog::make(payloadOfSize("big", 12000)), "g", BCFlagsNormal));
  auto lines = takeLogged();
  const std::uint64_t evicted = before + 1 - store.countLogs();

  // The one-at-a-time loop on the copy, inserting the very row the store inserted.
  std::int64_t reference = -1;
  {
    RawDb stored(storePath());
    const std::string newest = "SELECT %s FROM logs ORDER BY id DESC LIMIT 1";
    auto field = [&](const char* column) {
      char sql[128];
      std::snprintf(sql, sizeof sql, newest.c_str(), column);
      return stored.single(sql);
    };
    const std::string log = field("log"), timestamp = field("timestamp");
    RawDb raw(copy);
    raw.exec("PRAGMA max_page_count = 10");
    for (std::int64_t k = 1; k <= static_cast<std::int64_t>(before) && reference < 0; ++k) {
      raw.exec("BEGIN IMMEDIATE");
      raw.exec("DELETE FROM logs WHERE id IN (SELECT id FROM logs ORDER BY priority, id LIMIT " + std::to_string(k) +
               ")");
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw.db,
                                   "INSERT INTO logs (groupId, log, priority, timestamp) "
                                   "VALUES ('g', ?, 1, ?)",
                                   -1, &stmt, nullptr),
                SQLITE_OK);
      sqlite3_bind_text(stmt, 1, log.data(), static_cast<int>(log.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, std::stoll(timestamp));
      const int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      if (rc == SQLITE_DONE) reference = k;
      if (!sqlite3_get_autocommit(raw.db)) raw.exec("ROLLBACK");
    }
  }
  ASSERT_GT(reference, 1);
  EXPECT_EQ(static_cast<std::int64_t>(evicted), reference);

  // Every failed attempt leaves one line; the search makes about 2·log2(rows) of them.
  const auto failedAttempts = countContaining(lines, "database or disk is full");
  const auto bound = 2 * static_cast<std::size_t>(std::ceil(std::log2(before))) + 2;
  EXPECT_LE(failedAttempts, bound);
  EXPECT_EQ(countContaining(lines, "Deleted a log with id"), evicted);
  EXPECT_LE(lines.size(), evicted + bound + 5);
}

// Another connection holding the write lock past the busy time-out: the save fails and says so,
// instead of claiming a size limit of 0 bytes; once the lock is gone the store works again.
TEST_F(StoreFaults, LockHeldPastTheBusyTimeOutIsNamedInTheError) {
  BCLogDBStorage store;
  store.setBusyTimeout(100ms);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("r"), "g", 1));
  RawDb other(storePath());
  other.exec("BEGIN EXCLUSIVE");
  recordLogs(BCLogLevelError);
  EXPECT_FALSE(store.saveLog(BCStoreTestLog::make("blocked"), "g", 1));
  auto lines = takeLogged();
  ASSERT_FALSE(lines.empty());
  EXPECT_GE(countContaining(lines, "database is locked"), 1u) << lines[0].text;
  EXPECT_EQ(countContaining(lines, "maximum database size"), 0u);
  EXPECT_EQ(countContaining(lines, "too large"), 0u);
  other.exec("COMMIT");
  EXPECT_EQ(store.countLogs(), 20u);
  EXPECT_TRUE(store.saveLog(BCStoreTestLog::make("after"), "g", 1));
}

// A second process holding the write lock until the store meets it: every store call waits for
// it and answers right (the count is not 0, the save is not refused). The lock is let go when the
// store's first attempt at it is refused, so the call that follows has surely waited.
TEST_F(StoreFaults, SecondProcessHoldingTheLockIsWaitedFor) {
  FullDiskVfs vfs;
  BCLogDBStorage store;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("r"), "g", 1));
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(locked[0]);
    ::close(release[1]);
    sqlite3* db = nullptr;
    if (sqlite3_open(storePath().c_str(), &db) != SQLITE_OK) ::_exit(2);
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
    char ready = 1;
    if (::write(locked[1], &ready, 1) != 1) ::_exit(4);
    // Held until the parent's store is refused the lock (or the parent closes its end).
    char go = 0;
    if (::read(release[0], &go, 1) < 0) ::_exit(5);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  std::atomic<int> refusals{0};
  vfs.setOnLockRefused([&] {
    if (refusals++ == 0) {
      const char go = 1;
      (void)!::write(release[1], &go, 1);
    }
  });
  char ready = 0;
  ASSERT_EQ(::read(locked[0], &ready, 1), 1) << "the second process did not take the lock";
  ::close(locked[0]);
  EXPECT_EQ(store.countLogs(), 200u);
  EXPECT_TRUE(store.saveLog(BCStoreTestLog::make("while-locked"), "g", 1));
  EXPECT_GE(refusals.load(), 1) << "the store never met the other process's lock";
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  vfs.setOnLockRefused(nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(store.countLogs(), 201u);
}

// A damaged "Logs.sqlite" is kept beside the new store under a ".corrupt-<time>" name, and a
// warning says where.
TEST_F(StoreFaults, DamagedFileIsMovedAsideWithAWarning) {
  std::filesystem::create_directories(storePath().parent_path());
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>(i * 7 + 3));
  std::ofstream(storePath(), std::ios::binary) << garbage;
  recordLogs(BCLogLevelWarning);

  BCLogDBStorage store;
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(storePath().parent_path()))
    if (entry.path().filename().string().rfind("Logs.sqlite.corrupt-", 0) == 0) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);

  auto lines = takeLogged();
  std::size_t warnings = 0;
  for (const auto& l : lines)
    if (l.level == BCLogLevelWarning && l.text.find(kept[0].string()) != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(store.saveLog(BCStoreTestLog::make("after"), "g", BCFlagsNormal));
  EXPECT_EQ(store.countLogs(), 1u);
}

// Two processes saving into one store at its limit: each save finds room by evicting the oldest
// rows as they are at that moment, so no save is refused and no lock error shows, however the
// two interleave. Each process saves about twice what the store holds in the suite (tools/stress-tests.sh: ten
// times).
TEST_F(StoreFaults, TwoProcessesEvictingFromOneStoreLoseNoLog) {
  const int kSaves = kx_test::repetitions(600, 3000);
  constexpr std::int64_t kLimit = 128 * 1024;
  struct Report {
    int refused = 0, errorLines = 0;
    char firstError[160] = {};
  };
  { BCLogDBStorage create; }  // the file exists before both start
  int go[2], results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] != 0) continue;
    ::close(go[1]);
    ::close(results[0]);
    Report report;
    BCLogger::setCurrentLogLevel(BCLogLevelError);
    BCLogger::setLogHandler([&](const BCLogMessageProvider& message, BCLogLevel level, const std::string&, const char*,
                                const char*, std::uint32_t) {
      if (!message || level < BCLogLevelError) return;
      if (report.errorLines++ == 0) std::snprintf(report.firstError, sizeof report.firstError, "%s", message().c_str());
    });
    BCLogDBStorage store;
    bool limited = false;
    store.setMaxStorageSize(kLimit, [&](bool ok) { limited = ok; });
    char start = 0;
    if (!limited || ::read(go[0], &start, 1) != 1) ::_exit(2);
    for (int i = 0; i < kSaves; ++i)
      if (!store.saveLog(BCStoreTestLog::make(payloadOfSize("p" + std::to_string(c), 300)), "g", BCFlagsNormal))
        ++report.refused;
    ::_exit(::write(results[1], &report, sizeof report) == sizeof report ? 0 : 3);
  }
  ::close(go[0]);
  ::close(results[1]);
  const char start[2] = {1, 1};
  ASSERT_EQ(::write(go[1], start, 2), 2);
  ::close(go[1]);
  for (int c = 0; c < 2; ++c) {
    Report report;
    EXPECT_EQ(::read(results[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
    EXPECT_EQ(report.refused, 0) << report.firstError;
    EXPECT_EQ(report.errorLines, 0) << report.firstError;
  }
  ::close(results[0]);
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  BCLogDBStorage store;
  EXPECT_GT(store.countLogs(), 50u);
  // Each save inserted its row exactly once, and every row that went was older than every row
  // kept: the ids left are the newest ones, without a gap.
  RawDb raw(storePath());
  EXPECT_EQ(raw.single("SELECT MAX(id) FROM logs"), std::to_string(2 * kSaves));
  EXPECT_EQ(raw.single("SELECT MAX(id) - MIN(id) + 1 = COUNT(*) FROM logs"), "1");
}

// Two copies of the program started at the same instant on a new profile: one makes the store,
// the other finds it made; neither migrates what the other has just made, so no error is logged
// and the file has its schema and version. A few rounds in the suite (tools/stress-tests.sh: many).
TEST_F(StoreFaults, TwoProcessesOpeningANewStoreAtOnceLogNoError) {
  const int kRounds = kx_test::repetitions(4, 100);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const char* suffix : {"", "-journal"}) std::filesystem::remove(storePath().string() + suffix);
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child != 0) continue;
      ::close(go[1]);
      ::close(results[0]);
      char firstError[160] = {};
      int errorLines = 0;
      BCLogger::setCurrentLogLevel(BCLogLevelError);
      BCLogger::setLogHandler([&](const BCLogMessageProvider& message, BCLogLevel level, const std::string&,
                                  const char*, const char*, std::uint32_t) {
        if (!message || level < BCLogLevelError) return;
        if (errorLines++ == 0) std::snprintf(firstError, sizeof firstError, "%s", message().c_str());
      });
      char start = 0;
      if (::read(go[0], &start, 1) != 1) ::_exit(2);
      { BCLogDBStorage store; }
      if (errorLines == 0) ::_exit(0);
      ::_exit(::write(results[1], firstError, sizeof firstError) == sizeof firstError ? 1 : 3);
    }
    ::close(go[0]);
    ::close(results[1]);
    const char start[2] = {1, 1};
    ASSERT_EQ(::write(go[1], start, 2), 2);
    ::close(go[1]);
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
    }
    char firstError[160] = {};
    while (::read(results[0], firstError, sizeof firstError) == sizeof firstError)
      ADD_FAILURE() << "an error was logged: " << firstError;
    ::close(results[0]);
    RawDb raw(storePath());
    EXPECT_EQ(raw.single("PRAGMA user_version"), "4");
    EXPECT_EQ(raw.single("SELECT COUNT(*) FROM pragma_table_info('logs')"), "7");
    EXPECT_EQ(raw.single("SELECT COUNT(*) FROM sqlite_master WHERE name='ix_logs_priority'"), "1");
  }
}

// A reader in another process keeps its read lock past the busy time-out, so the save's commit
// is refused. The store gives its transaction up and tries the whole save again on the same
// connection; once the reader lets go, the save gets through, exactly once, with no error.
TEST_F(StoreFaults, SaveOutlastsAReaderHoldingItsLockPastTheBusyTimeOut) {
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "group save" : "single save");
    std::filesystem::remove(storePath());
    BCLogDBStorage store;
    store.setBusyTimeout(50ms);
    ASSERT_TRUE(store.saveLog(BCStoreTestLog::make("first"), "g", BCFlagsNormal));
    int toReader[2], fromReader[2];
    ASSERT_EQ(::pipe(toReader), 0);
    ASSERT_EQ(::pipe(fromReader), 0);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      ::close(toReader[1]);
      ::close(fromReader[0]);
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(2);
      if (sqlite3_exec(db, "BEGIN; SELECT COUNT(*) FROM logs;", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
      char byte = 1;
      if (::write(fromReader[1], &byte, 1) != 1 || ::read(toReader[0], &byte, 1) != 1) ::_exit(4);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      ::_exit(::write(fromReader[1], &byte, 1) == 1 ? 0 : 5);
    }
    ::close(toReader[0]);
    ::close(fromReader[1]);
    char byte = 0;
    ASSERT_EQ(::read(fromReader[0], &byte, 1), 1) << "the reader did not take its lock";

    // The reader lets go only once the store has met its lock and said it tries again.
    std::mutex mutex;
    std::vector<std::string> errors;
    int retries = 0;
    BCLogger::setCurrentLogLevel(BCLogLevelDebug);
    BCLogger::setLogHandler([&](const BCLogMessageProvider& message, BCLogLevel level, const std::string&, const char*,
                                const char*, std::uint32_t) {
      if (!message) return;
      const std::string text = message();
      std::lock_guard<std::mutex> lock(mutex);
      if (level >= BCLogLevelError) errors.push_back(text);
      if (text.find("trying again") == std::string::npos || retries++ > 0) return;
      char released = 0;
      if (::write(toReader[1], &released, 1) != 1 || ::read(fromReader[0], &released, 1) != 1)
        errors.push_back("the reader did not let go");
    });
    if (group) {
      for (bool saved : store.saveLogs(
               {{BCStoreTestLog::make("a"), "g", BCFlagsNormal}, {BCStoreTestLog::make("b"), "g", BCFlagsNormal}}))
        EXPECT_TRUE(saved);
    } else {
      EXPECT_TRUE(store.saveLog(BCStoreTestLog::make("a"), "g", BCFlagsNormal));
    }
    BCLogger::resetForTesting();
    int status = 0;
    ::waitpid(reader, &status, 0);
    ::close(toReader[1]);
    ::close(fromReader[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(retries, 1);
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(store.countLogs(), group ? 3u : 2u);
  }
}
