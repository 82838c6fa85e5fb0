// The take-over of the crash engine's reports at the next launch, run as real children against a
// loopback collector that counts each crash log: a read that fails once, a file at the report path
// that is no report, a data folder that cannot take the copy while the program crashes again, two
// copies of the program crashing on shared folders, two launching at once, what writers killed at
// their first step leave, a launch that dies at each step of the take-over, and a planted record
// of a report taken over. Each crash arrives, once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "platform/app/folder_claim.h"
#include "platform/crash/pm_report_file.h"
#include "platform/crypto/sha256.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using platform::testing::LoopbackHttpServer;

// The crash engine's folder for the child program, under the child's caches.
fs::path takeOverEngineFolder(const fs::path& folder) {
  const auto queued = findFolder(folder / "cache", "queued_reports");
  return queued ? queued->parent_path() : fs::path();
}

// The entries of a folder whose names contain `text`.
std::vector<fs::path> takeOverEntriesWith(const fs::path& folder, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(text) != std::string::npos) found.push_back(it->path());
  return found;
}

// A run that crashed with SIGSEGV in a folder of its own, and the collector its next launches send
// to.
struct CrashedRun {
  explicit CrashedRun(const char* name) : folder(name), server(kCrashesCollector) {
    server.start();
    url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
    crashed = runCrashesChild(folder.path(), "segv", url);
  }
  kx_test::TempFolder folder;
  LoopbackHttpServer server;
  std::map<std::string, std::string> url;
  CrashesChildRun crashed;
};

// ---- reports being written ----

// A report is pending only once its writer has closed it: until then (another copy of the program
// crashing right now) a launch leaves it alone. A second report never replaces the first.
TEST(CrashesTakeOver, AReportIsPendingOnlyOnceItsWriterClosedIt) {
  kx_test::TempFolder folder("kx-takeover-writing");
  ::setenv("XDG_CACHE_HOME", (folder.path() / "cache").c_str(), 1);
  auto made = BCPMCrashReporter::initWithConfiguration(BCPMCrashReporterConfig::defaultConfiguration());
  ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(made.ok()) << made.errorMessage();
  const auto reporter = *made;
  fs::create_directories(reporter->crashReportDirectory());
  pm_report_names names;
  ASSERT_TRUE(pm_report_names_prepare(&names, reporter->crashReportDirectory().c_str(), "live_report.pmcrash"));

  std::vector<std::string> written;
  for (int i = 0; i < 2; ++i) {
    const char* chosen = nullptr;
    const int fd = pm_report_file_create(&names, &chosen);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(reporter->pendingCrashReportPaths(), written) << "report " << i << " is being written";
    ASSERT_EQ(::write(fd, "pmcrash\x01", 8), 8);
    EXPECT_EQ(reporter->pendingCrashReportPaths(), written);
    ::close(fd);
    written.push_back(chosen);
    EXPECT_EQ(reporter->pendingCrashReportPaths(), written) << "oldest first";
  }
  EXPECT_EQ(written[0], reporter->crashReportPath());
  EXPECT_NE(written[1], written[0]);
}

// ---- a read that fails once ----

TEST(CrashesTakeOver, AReportThatCouldNotBeReadStaysForTheNextLaunch) {
  for (const int err : {EIO, EMFILE, ENOMEM}) {
    SCOPED_TRACE(std::string("open fails with ") + strerrorname_np(err));
    const CrashedRun run("kx-takeover-unread");
    const auto& [folder, server, url, crashed] = run;
    ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;

    auto failing = url;
    failing["CRASHES_CHILD_FAIL_OPEN"] = "live_report:" + std::to_string(err);
    const CrashesChildRun unread = runCrashesChild(folder.path(), "drain", failing);
    EXPECT_TRUE(unread.exitedWith(0)) << "status " << unread.status;
    EXPECT_TRUE(arrivalsByType(server)["appleError"].empty()) << "nothing could be read, nothing was sent";
    EXPECT_TRUE(fs::exists(takeOverEngineFolder(folder.path()) / "live_report.pmcrash")) << "the report stays";

    const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url);
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    expectEachCrashOnce(server, {toldPid(crashed)});
  }
}

// ---- what lies at the report path ----

// A file at the report path that is no report (larger than any, or not decodable) is kept aside
// whole for whoever looks into it, never deleted, and the launch goes on.
TEST(CrashesTakeOver, AFileAtTheReportPathThatIsNoReportIsKeptAsideWhole) {
  struct Case {
    const char* name;
    std::uintmax_t size;
  };
  const Case cases[] = {{"100 MB", 100ull * 1000 * 1000}, {"300 bytes that do not decode", 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::TempFolder folder("kx-takeover-junk");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
    ASSERT_TRUE(runCrashesChild(folder.path(), "drain", url).exitedWith(0));
    const fs::path engine = takeOverEngineFolder(folder.path());
    ASSERT_FALSE(engine.empty());
    {
      std::ofstream(engine / "live_report.pmcrash") << "pmcrash\x01 not a report";
      fs::resize_file(engine / "live_report.pmcrash", c.size);
    }
    const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url);
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(engine / "live_report.pmcrash")));
    auto kept = takeOverEntriesWith(engine, ".corrupt-");
    for (const auto& p : takeOverEntriesWith(crashesFolder(folder.path()), ".corrupt-")) kept.push_back(p);
    ASSERT_EQ(kept.size(), 1u) << "kept aside once";
    EXPECT_EQ(fs::file_size(kept[0]), c.size) << kept[0];
    EXPECT_TRUE(arrivalsByType(server)["appleError"].empty());
  }
}

// ---- a data folder that cannot take the copy, then a second crash ----

TEST(CrashesTakeOver, ACrashWhileTheLastReportCouldNotBeTakenOverKeepsBoth) {
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only data folder" : "full data folder");
    kx_test::TempFolder folder("kx-takeover-nospace");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
    const CrashesChildRun first = runCrashesChild(folder.path(), "segv", url);
    ASSERT_TRUE(first.diedBy(SIGSEGV)) << "status " << first.status;

    const std::vector<fs::path> data = {folder.path() / "data"};
    const std::vector<fs::path> none;
    const CrashesChildRun second =
        runCrashesChild(folder.path(), "segv", url, 60, readOnly ? data : none, readOnly ? none : data);
    if (second.couldNotMount()) GTEST_SKIP() << "needs privilege: mounts in a mount namespace";
    ASSERT_TRUE(second.diedBy(SIGSEGV)) << "status " << second.status;
    EXPECT_EQ(takeOverEntriesWith(takeOverEngineFolder(folder.path()), ".pmcrash").size(), 2u) << "both reports wait";

    for (int launch = 3; launch <= 4; ++launch) {
      const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url);
      EXPECT_TRUE(next.exitedWith(0)) << "launch " << launch << " status " << next.status;
    }
    expectEachCrashOnce(server, {toldPid(first), toldPid(second)});
  }
}

// ---- two copies of the program on one user's folders ----

// Starts a child that waits on a FIFO (named in `env`); answers once it is ready.
class WaitingChild {
 public:
  WaitingChild(const fs::path& folder, const std::string& mode, const std::string& label,
               std::map<std::string, std::string> env)
      : folder_(folder), told_(folder / ("told-" + mode + "-" + label)) {
    env["CRASHES_CHILD_LABEL"] = label;
    thread_ = std::thread([this, mode, env] { run_ = runCrashesChild(folder_, mode, env); });
  }
  ~WaitingChild() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the child told it is ready (or has ended).
  bool waitReady() {
    for (int i = 0; i < 60 * 1000; ++i) {
      std::ifstream in(told_);
      for (std::string line; std::getline(in, line);)
        if (line == "ready") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The pid it told so far.
  long pid() const {
    const auto told = values("pid");
    return told.empty() ? -1 : std::stol(told.front());
  }
  // The words after `key` on the lines it told so far that start with it.
  std::vector<std::string> values(const std::string& key) const {
    std::vector<std::string> found;
    std::ifstream in(told_);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + " ", 0) == 0) found.push_back(line.substr(key.size() + 1));
    return found;
  }
  const CrashesChildRun& finish() {
    thread_.join();
    return run_;
  }

 private:
  fs::path folder_, told_;
  std::thread thread_;
  CrashesChildRun run_;
};

void go(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "no child waits on " << fifo;
  ASSERT_EQ(::write(fd, "go", 2), 2);
  ::close(fd);
}

TEST(CrashesTwoCopies, EachCopysCrashArrivesOnce) {
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "crashing at once" : "crashing one after the other, no launch between");
    kx_test::TempFolder folder("kx-takeover-copies");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
    // A first launch lays out the shared folders.
    ASSERT_TRUE(runCrashesChild(folder.path(), "drain", url).exitedWith(0));
    const fs::path fifoA = folder.path() / "go-a", fifoB = together ? fifoA : folder.path() / "go-b";
    ASSERT_EQ(::mkfifo(fifoA.c_str(), 0600), 0);
    if (!together) {
      ASSERT_EQ(::mkfifo(fifoB.c_str(), 0600), 0);
    }
    std::vector<long> crashed;
    {
      auto envA = url, envB = url;
      envA["CRASHES_CHILD_GO"] = fifoA.string();
      envB["CRASHES_CHILD_GO"] = fifoB.string();
      WaitingChild a(folder.path(), "segv", "a", envA);
      WaitingChild b(folder.path(), "segv", "b", envB);
      ASSERT_TRUE(a.waitReady());
      ASSERT_TRUE(b.waitReady());
      go(fifoA);
      const CrashesChildRun& first = a.finish();
      EXPECT_TRUE(first.diedBy(SIGSEGV)) << "status " << first.status;
      if (!together) go(fifoB);
      const CrashesChildRun& second = b.finish();
      EXPECT_TRUE(second.diedBy(SIGSEGV)) << "status " << second.status;
      crashed = {toldPid(first), toldPid(second)};
    }
    for (int launch = 0; launch < 2; ++launch) {
      const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url);
      EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    }
    expectEachCrashOnce(server, crashed);
  }
}

// ---- two launches at the same time, one report ----

// Two copies of the program launch at once on one user's folders (two displays): while one takes
// the report over, the other passes it by, and a launch killed while it held the report leaves it
// to the next one. The crash arrives once.
TEST(CrashesTwoCopies, TwoLaunchesAtOnceTakeTheReportOverOnce) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the launch taking it over is killed" : "the launch taking it over goes on");
    const CrashedRun run("kx-takeover-launches");
    const auto& [folder, server, url, crashed] = run;
    ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
    const fs::path fifo = folder.path() / "take-over";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto holding = url;
    holding["CRASHES_CHILD_TAKEOVER_WAIT"] = fifo.string();
    WaitingChild taking(folder.path(), "drain", "taking", holding);
    ASSERT_TRUE(taking.waitReady());

    auto other = url;
    other["CRASHES_CHILD_LABEL"] = "other";
    const CrashesChildRun passing = runCrashesChild(folder.path(), "drain", other);
    EXPECT_TRUE(passing.exitedWith(0)) << "status " << passing.status;
    EXPECT_TRUE(arrivalsByType(server)["appleError"].empty()) << "the other launch passes the report by";
    EXPECT_TRUE(fs::exists(takeOverEngineFolder(folder.path()) / "live_report.pmcrash"));

    if (killed) {
      ASSERT_GT(taking.pid(), 0);
      ASSERT_EQ(::kill(static_cast<pid_t>(taking.pid()), SIGKILL), 0);
      EXPECT_TRUE(taking.finish().diedBy(SIGKILL));
    } else {
      go(fifo);
      EXPECT_TRUE(taking.finish().exitedWith(0));
    }
    const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url);
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    expectEachCrashOnce(server, {toldPid(crashed)});
  }
}

// ---- two launches at the same time, several reports ----

// `copies` copies of the program crash at once on the shared folders (as several reports wait after
// crashes while the data folder was full or read-only): their reports wait in the engine's folder.
// Answers the crashed processes.
std::vector<long> crashTogether(const fs::path& folder, const std::map<std::string, std::string>& url, int copies) {
  const fs::path fifo = folder / ("crash-together-" + std::to_string(copies));
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto env = url;
  env["CRASHES_CHILD_GO"] = fifo.string();
  std::vector<std::unique_ptr<WaitingChild>> children;
  for (int i = 0; i < copies; ++i) {
    children.push_back(std::make_unique<WaitingChild>(folder, "segv", "copy" + std::to_string(i), env));
    EXPECT_TRUE(children.back()->waitReady());
  }
  go(fifo);
  std::vector<long> crashed;
  for (auto& child : children) {
    const CrashesChildRun& run = child->finish();
    EXPECT_TRUE(run.diedBy(SIGSEGV)) << "status " << run.status;
    crashed.push_back(toldPid(run));
  }
  EXPECT_EQ(takeOverEntriesWith(takeOverEngineFolder(folder), ".pmcrash").size(), static_cast<std::size_t>(copies))
      << "every report waits";
  return crashed;
}

// Two copies of the program launch at the same instant (two displays) while several reports wait:
// each report is taken over by one of them, each copy in "crashes" is saved under a name of its
// own and processed and sent by one of them. Every crash arrives exactly once (the rounds are
// KX_STRESS_RUNS; tools/stress-tests.sh runs 20).
TEST(CrashesTwoCopies, TwoLaunchesAtOnceWithSeveralReportsWaitingSendEachCrashOnce) {
  for (const int waiting : {3, 7}) {
    for (int round = 0; round < stressRunsOr(1); ++round) {
      SCOPED_TRACE(std::to_string(waiting) + " reports waiting, round " + std::to_string(round));
      kx_test::TempFolder folder("kx-takeover-several");
      LoopbackHttpServer server(kCrashesCollector);
      server.start();
      const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
      ASSERT_TRUE(runCrashesChild(folder.path(), "drain", url).exitedWith(0));
      const std::vector<long> crashed = crashTogether(folder.path(), url, waiting);

      const fs::path fifo = folder.path() / "launch";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      auto env = url;
      env["CRASHES_CHILD_GO"] = fifo.string();
      // Both wait on one FIFO before they start the telemetry, then go together.
      WaitingChild a(folder.path(), "drain", "a", env);
      WaitingChild b(folder.path(), "drain", "b", env);
      ASSERT_TRUE(a.waitReady());
      ASSERT_TRUE(b.waitReady());
      go(fifo);
      EXPECT_TRUE(a.finish().exitedWith(0)) << "status " << a.finish().status;
      EXPECT_TRUE(b.finish().exitedWith(0)) << "status " << b.finish().status;
      // Nothing is left for a later launch.
      expectEachCrashOnce(server, crashed);
      const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url);
      EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
      expectEachCrashOnce(server, crashed);
    }
  }
}

// While one launch processes the copies in "crashes" (decoded, not yet sent), a second launch
// passes them by instead of sending them too.
TEST(CrashesTwoCopies, CopiesBeingProcessedByOneLaunchArePassedByByTheOther) {
  kx_test::TempFolder folder("kx-takeover-processing");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
  ASSERT_TRUE(runCrashesChild(folder.path(), "drain", url).exitedWith(0));
  const std::vector<long> crashed = crashTogether(folder.path(), url, 3);

  const fs::path fifo = folder.path() / "processing";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto holding = url;
  holding["CRASHES_CHILD_PROCESSING_WAIT"] = fifo.string();
  WaitingChild processing(folder.path(), "drain", "processing", holding);
  ASSERT_TRUE(processing.waitReady());

  auto other = url;
  other["CRASHES_CHILD_LABEL"] = "other";
  const CrashesChildRun passing = runCrashesChild(folder.path(), "drain", other);
  EXPECT_TRUE(passing.exitedWith(0)) << "status " << passing.status;
  EXPECT_TRUE(arrivalsByType(server)["appleError"].empty()) << "the other launch passes the copies by";

  go(fifo);
  EXPECT_TRUE(processing.finish().exitedWith(0));
  expectEachCrashOnce(server, crashed);
}

// A crash log one launch has stored can be sent by the other launch before the first hears it is
// stored: its report file goes all the same, and no later launch sends the crash again.
TEST(CrashesTwoCopies, ACrashLogSentByTheOtherLaunchIsNotSentAgainLater) {
  const CrashedRun run("kx-takeover-stored");
  const auto& [folder, server, url, crashed] = run;
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  const fs::path fifo = folder.path() / "stored";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto holding = url;
  holding["CRASHES_CHILD_STORED_WAIT"] = fifo.string();
  WaitingChild storing(folder.path(), "drain", "storing", holding);
  ASSERT_TRUE(storing.waitReady());

  auto other = url;
  other["CRASHES_CHILD_LABEL"] = "other";
  const CrashesChildRun sending = runCrashesChild(folder.path(), "drain", other);
  EXPECT_TRUE(sending.exitedWith(0)) << "status " << sending.status;
  expectEachCrashOnce(server, {toldPid(crashed)});

  go(fifo);
  EXPECT_TRUE(storing.finish().exitedWith(0));
  const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url);
  EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
  expectEachCrashOnce(server, {toldPid(crashed)});
}

// A copy never replaces what stands at its name, even a file put there at the very instant it is
// named (another launch's copy of another report): both crashes arrive.
TEST(CrashesTakeOver, ACopyNeverReplacesAFileAtItsName) {
  const CrashedRun run("kx-takeover-noreplace");
  const auto& [folder, server, url, crashed] = run;
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  // Another crash, whose report stands in for another launch's copy.
  const fs::path otherRun = folder.path() / "other";
  fs::create_directories(otherRun);
  const CrashesChildRun other = runCrashesChild(otherRun, "segv", url);
  ASSERT_TRUE(other.diedBy(SIGSEGV)) << "status " << other.status;
  const fs::path otherReport = takeOverEngineFolder(otherRun) / "live_report.pmcrash";
  ASSERT_TRUE(fs::exists(otherReport));

  const fs::path fifo = folder.path() / "naming";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto holding = url;
  holding["CRASHES_CHILD_NAMING_WAIT"] = fifo.string();
  WaitingChild naming(folder.path(), "drain", "naming", holding);
  ASSERT_TRUE(naming.waitReady());
  const auto names = naming.values("naming");
  ASSERT_EQ(names.size(), 1u);
  fs::copy_file(otherReport, names[0]);

  go(fifo);
  EXPECT_TRUE(naming.finish().exitedWith(0));
  const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url);
  EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
  expectEachCrashOnce(server, {toldPid(crashed), toldPid(other)});
}

// ---- what crashes killed at their first step leave ----

// A writer killed between creating its report file and locking it leaves a file of mode 0; one
// killed before its first byte, an empty file; a copy killed before naming its buffer folder, an
// empty hidden folder. A launch removes them (and the crash beside them arrives), but a report or
// folder that a live copy holds stays.
TEST(CrashesTakeOver, FilesLeftByWritersKilledAtTheirFirstStepGoAndThoseOfLiveCopiesStay) {
  const CrashedRun run("kx-takeover-leftovers");
  const auto& [folder, server, url, crashed] = run;
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  const fs::path engine = takeOverEngineFolder(folder.path());
  const auto buffers = findFolder(folder.path() / "data", "crasheslogbuffer");
  ASSERT_TRUE(buffers);

  // Left by killed writers.
  const fs::path modeZero = engine / "live_report-0a-0.pmcrash", empty = engine / "live_report-0b-0.pmcrash";
  ::close(::open(modeZero.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0));
  std::ofstream(empty).flush();
  const fs::path deadFolder = *buffers / ".buffer-dead";
  fs::create_directory(deadFolder);
  // Held by live copies: a report being written, and a buffer folder before its rename.
  pm_report_names names;
  ASSERT_TRUE(pm_report_names_prepare(&names, engine.c_str(), "live_report.pmcrash"));
  const char* writing = nullptr;
  const int writer = pm_report_file_create(&names, &writing);
  ASSERT_GE(writer, 0) << strerror(errno);
  const fs::path liveFolder = *buffers / ".buffer-live";
  fs::create_directory(liveFolder);
  const auto held = platform::FolderClaim::tryClaim(liveFolder);
  ASSERT_TRUE(held);
  ASSERT_EQ(fs::status(modeZero).permissions(), fs::perms::none);

  const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url);
  EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
  expectEachCrashOnce(server, {toldPid(crashed)});
  EXPECT_FALSE(fs::exists(fs::symlink_status(modeZero)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(empty)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(deadFolder)));
  EXPECT_TRUE(fs::exists(writing)) << "the live writer's report stays";
  EXPECT_TRUE(pm_report_file_in_progress(writing));
  EXPECT_TRUE(fs::exists(liveFolder)) << "the live copy's folder stays";
  EXPECT_TRUE(takeOverEntriesWith(engine, ".corrupt-").empty()) << "nothing is kept aside";
  ::close(writer);
}

// ---- a launch that dies during the take-over, twice in a row ----

struct DeathPoint {
  long message = 0;
  std::string how;
  bool died = false;
  std::string failure;
  std::map<std::string, int> crashLogs;
  std::size_t keptAside = 0;
};

TEST(CrashesTakeOver, ALaunchDyingAtAnyStepOfTheTakeOverTwiceInARowLosesNoCrash) {
  kx_test::TempFolder folder("kx-takeover-die");
  const fs::path crashedRun = folder.path() / "crashed";
  fs::create_directories(crashedRun);
  const CrashesChildRun crashed = runCrashesChild(crashedRun, "segv");
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;

  // Each point of each kind, four at a time, until a launch gets through the take-over alive.
  constexpr long kMaxPoints = 40;
  std::mutex mutex;
  std::vector<DeathPoint> points;
  std::map<std::string, long> next = {{"kill", 0}, {"fault", 0}};
  std::map<std::string, bool> passed = {{"kill", false}, {"fault", false}};
  const auto worker = [&] {
    for (;;) {
      DeathPoint point;
      {
        std::lock_guard hold(mutex);
        const char* how = !passed["kill"] && next["kill"] < kMaxPoints     ? "kill"
                          : !passed["fault"] && next["fault"] < kMaxPoints ? "fault"
                                                                           : nullptr;
        if (how == nullptr) return;
        point.how = how;
        point.message = next[how]++;
      }
      const fs::path run = folder.path() / (point.how + "-" + std::to_string(point.message));
      fs::copy(crashedRun, run, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      LoopbackHttpServer server(kCrashesCollector);
      server.start();
      const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
      auto dying = url;
      dying["CRASHES_CHILD_TAKEOVER_DIE_AT"] = std::to_string(point.message);
      dying["CRASHES_CHILD_TAKEOVER_DIE_BY"] = point.how;
      const int signo = point.how == "kill" ? SIGKILL : SIGSEGV;
      for (int launch = 0; launch < 2; ++launch) {
        const CrashesChildRun died = runCrashesChild(run, "drain", dying);
        if (died.diedBy(signo)) {
          point.died = true;
          continue;
        }
        if (!died.exitedWith(0)) point.failure += " launch status " + std::to_string(died.status);
        break;
      }
      const CrashesChildRun last = runCrashesChild(run, "drain", url);
      if (!last.exitedWith(0)) point.failure += " last launch status " + std::to_string(last.status);
      point.crashLogs = arrivalsByType(server)["appleError"];
      point.keptAside = takeOverEntriesWith(crashesFolder(run), ".corrupt-").size() +
                        takeOverEntriesWith(takeOverEngineFolder(run), ".corrupt-").size();
      std::error_code ec;
      fs::remove_all(run, ec);
      std::lock_guard hold(mutex);
      if (!point.died) passed[point.how] = true;
      points.push_back(std::move(point));
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(worker);
  for (auto& t : workers) t.join();

  EXPECT_TRUE(passed["kill"] && passed["fault"]) << "a launch gets through the take-over within " << kMaxPoints;
  std::map<std::string, int> deaths;
  for (const auto& point : points) {
    SCOPED_TRACE(point.how + " at message " + std::to_string(point.message) + (point.died ? "" : " (not reached)"));
    deaths[point.how] += point.died;
    EXPECT_TRUE(point.failure.empty()) << point.failure;
    ASSERT_EQ(point.crashLogs.size(), 1u) << "the crash arrives";
    EXPECT_EQ(point.crashLogs.begin()->second, 1) << "the crash arrives once";
    EXPECT_EQ(point.keptAside, 0u) << "nothing is set aside";
  }
  RecordProperty("killPoints", deaths["kill"]);
  RecordProperty("faultPoints", deaths["fault"]);
  EXPECT_GE(deaths["kill"], 3) << "the take-over has a read, a copy and a removal to die at";
  EXPECT_GE(deaths["fault"], 3);
}

// ---- a planted record of a report taken over ----

TEST(CrashesTakeOver, APlantedTakenOverRecordIsNoRecord) {
  enum class Plant { Sparse8TiB, Sparse1GiB, LinkToTheDigest, Fifo };
  const std::pair<Plant, const char*> cases[] = {{Plant::Sparse8TiB, "an 8 TiB sparse file"},
                                                 {Plant::Sparse1GiB, "a 1 GiB sparse file"},
                                                 {Plant::LinkToTheDigest, "a link to a file holding the digest"},
                                                 {Plant::Fifo, "a FIFO"}};
  for (const auto& [plant, name] : cases) {
    SCOPED_TRACE(name);
    const CrashedRun run("kx-takeover-record");
    const auto& [folder, server, url, crashed] = run;
    ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
    const fs::path record = crashesFolder(folder.path()) / "BCCrashes.takenover";
    switch (plant) {
      case Plant::Sparse8TiB:
      case Plant::Sparse1GiB:
        std::ofstream(record).flush();
        fs::resize_file(record, plant == Plant::Sparse8TiB ? (8ull << 40) : (1ull << 30));
        break;
      case Plant::LinkToTheDigest: {
        std::ifstream in(takeOverEngineFolder(folder.path()) / "live_report.pmcrash", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(folder.path() / "digest") << platform::sha256Hex(bytes);
        fs::create_symlink(folder.path() / "digest", record);
        break;
      }
      case Plant::Fifo: ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); break;
    }
    const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url, 30);
    ASSERT_FALSE(next.timedOut);
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    expectEachCrashOnce(server, {toldPid(crashed)});
  }
}

}  // namespace
