// The guard over a report's whole processing, and the rules on how often a report is tried, run as
// real children against a loopback collector: a report whose conversion, or its log's save, ends
// the process is kept aside by the third launch, which runs on normally; a report the engine's folder will not let be
// read is kept aside at the third launch in a row that could not read it, not before, not after;
// a thousand reports that do not decode are all kept aside, none deleted, while the launch's own
// work goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"
#include "platform/build_info.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using platform::testing::LoopbackHttpServer;

std::vector<fs::path> entriesWith(const fs::path& folder, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().find(text) != std::string::npos) found.push_back(entry.path());
  return found;
}

std::string textOf(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A valid report at `name`, its own (incident id and crashed process `pid`).
void writeReport(const fs::path& crashes, const std::string& name, long pid) {
  CrashReportFixture fixture;
  fixture.uuid[0] = static_cast<std::uint8_t>(pid);
  fixture.uuid[1] = static_cast<std::uint8_t>(pid >> 8);
  fixture.uuid[2] = static_cast<std::uint8_t>(pid >> 16);
  fixture.process.process_id = static_cast<std::uint32_t>(pid);
  const auto bytes = fixture.bytes();
  std::ofstream(crashes / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int linesWith(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The names a take-over can give a copy from now on for `seconds`: "<second>" and "<second>-n"
// (n < `perSecond`), the second counted from 2001-01-01 00:00:00 UTC as the service does.
std::vector<std::string> copyNamesAhead(int seconds, int perSecond) {
  constexpr long long kUnixToReference = 978307200;
  const long long now = static_cast<long long>(::time(nullptr)) - kUnixToReference;
  std::vector<std::string> names;
  for (long long second = now - 1; second <= now + seconds; ++second)
    for (int n = 0; n < perSecond; ++n)
      names.push_back(std::to_string(second) + (n == 0 ? "" : "-" + std::to_string(n)));
  return names;
}

// The crash service's folder of crash-time log buffer files, made as the program makes it.
fs::path layOutLogBufferFolder(const fs::path& folder) {
  const fs::path buffer = layOutCrashesFolder(folder).parent_path() / "crasheslogbuffer";
  fs::create_directory(buffer);
  fs::permissions(buffer, fs::perms::owner_all);
  return buffer;
}

}  // namespace

// A report whose conversion into a crash log, or the store's save of that log (the archive of a
// large crash log), ends the process (a fault of the code there, or the system ending a process
// whose memory ran out): the first two launches die on it, the third keeps it aside unread and
// runs normally, sending the crashes the two faults left.
TEST(CrashesGuard, AReportWhoseConversionOrSaveEndsTheProcessIsKeptAsideByTheThirdLaunch) {
  struct Case {
    const char* name;
    const char* endAt;
    const char* endBy;
    int signal;
  };
  // The save's message names no report, and an abort leaves a crash of its own whose log the third
  // launch saves: the save is ended by SIGKILL only.
  const Case cases[] = {{"conversion, abort()", "Converting crash report 100.", "abort", SIGABRT},
                        {"conversion, SIGKILL", "Converting crash report 100.", "kill", SIGKILL},
                        {"the store's save, SIGKILL", "Saving log, type: appleError", "kill", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::TempFolder folder("kx-crash-guard");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    const fs::path crashes = layOutCrashesFolder(folder.path());
    CrashReportFixture fixture;
    const auto bytes = fixture.bytes();
    std::ofstream(crashes / "100", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Every launch meets the same fault: the code that ends the process is there to stay.
    const std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                    {"CRASHES_CHILD_END_AT", c.endAt},
                                                    {"CRASHES_CHILD_END_BY", c.endBy}};
    std::vector<long> faults;
    for (int launch = 1; launch <= 2; ++launch) {
      const CrashesChildRun run = runCrashesChild(folder.path(), "drain", env, 30);
      ASSERT_FALSE(run.timedOut) << "launch " << launch;
      ASSERT_TRUE(run.diedBy(c.signal)) << "launch " << launch << " status " << run.status;
      EXPECT_TRUE(fs::exists(crashes / "100")) << "launch " << launch << " keeps the report for the next";
      if (c.signal == SIGABRT) faults.push_back(toldPid(run));
    }
    const CrashesChildRun third = runCrashesChild(folder.path(), "drain", env, 30);
    ASSERT_FALSE(third.timedOut);
    EXPECT_TRUE(third.exitedWith(0)) << "status " << third.status;
    EXPECT_EQ(std::count(third.told.begin(), third.told.end(), "ending"), 0) << "the report is not read again";
    EXPECT_FALSE(fs::exists(crashes / "100"));
    const auto kept = entriesWith(crashes, "100.corrupt-");
    ASSERT_EQ(kept.size(), 1u) << "kept aside, never deleted";
    EXPECT_EQ(fs::file_size(kept[0]), bytes.size());
    EXPECT_TRUE(entriesWith(crashes, ".analyzer").empty()) << "no marker stays";
    // The faults' own crashes arrive (an abort leaves a report; SIGKILL none), each once.
    expectEachCrashOnce(server, faults);
  }
}

// Two reports waiting, and the conversion of one of them ends the process (first or second in
// the order of work): each launch counts against the report it was working on when it ended, so
// by the third launch that one is kept aside and the other arrives, once.
TEST(CrashesGuard, AReportWhoseConversionEndsTheProcessTakesNoOtherReportAsideWithIt) {
  struct Case {
    const char* name;
    const char* deadly;
    const char* good;
    const char* endBy;
    int signal;
  };
  const Case cases[] = {{"the deadly report first, abort()", "100", "200", "abort", SIGABRT},
                        {"the deadly report second, SIGKILL", "200", "100", "kill", SIGKILL}};
  constexpr long kGoodPid = 4200, kDeadlyPid = 4300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::TempFolder folder("kx-crash-guard-two");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    const fs::path crashes = layOutCrashesFolder(folder.path());
    writeReport(crashes, c.good, kGoodPid);
    writeReport(crashes, c.deadly, kDeadlyPid);
    const std::map<std::string, std::string> env = {
        {"CRASHES_CHILD_LOG_URL", server.baseUrl()},
        {"CRASHES_CHILD_END_AT", std::string("Converting crash report ") + c.deadly + "."},
        {"CRASHES_CHILD_END_BY", c.endBy}};
    std::vector<long> crashed = {kGoodPid};
    for (int launch = 1; launch <= 2; ++launch) {
      const CrashesChildRun run = runCrashesChild(folder.path(), "drain", env, 30);
      ASSERT_FALSE(run.timedOut) << "launch " << launch;
      ASSERT_TRUE(run.diedBy(c.signal)) << "launch " << launch << " status " << run.status;
      if (c.signal == SIGABRT) crashed.push_back(toldPid(run));
    }
    const CrashesChildRun third = runCrashesChild(folder.path(), "drain", env, 30);
    ASSERT_FALSE(third.timedOut);
    EXPECT_TRUE(third.exitedWith(0)) << "status " << third.status;
    EXPECT_EQ(entriesWith(crashes, std::string(c.deadly) + ".corrupt-").size(), 1u) << "the deadly one is kept aside";
    EXPECT_TRUE(entriesWith(crashes, std::string(c.good) + ".corrupt-").empty()) << "the good one is not";
    EXPECT_FALSE(fs::exists(crashes / c.good)) << "the good one is sent and gone";
    EXPECT_TRUE(entriesWith(crashes, ".analyzer").empty()) << "no marker stays";
    expectEachCrashOnce(server, crashed);
  }
}

// A backlog of reports (a crash loop, or an offline machine), and launches that end at points of
// their work chosen at random (a crash loop, a user closing a program that seems to hang), each
// while working on some report, then a launch that runs to its end: none of the reports is kept
// aside, and each arrives once. A few dozen in the suite, 400 under tools/stress-tests.sh.
TEST(CrashesGuard, LaunchesEndedAtRandomPointsOfABacklogKeepNoReportAside) {
  const int reports = kx_test::repetitions(30, 400);
  constexpr int kEndedLaunches = 3;
  kx_test::TempFolder folder("kx-crash-guard-backlog");
  LoopbackHttpServer server({.maxRequests = 4096, .lifetime = std::chrono::seconds(1800)});
  server.start();
  const fs::path crashes = layOutCrashesFolder(folder.path());
  std::vector<long> crashed;
  for (int i = 0; i < reports; ++i) {
    crashed.push_back(10000 + i);
    writeReport(crashes, std::to_string(100000 + i), crashed.back());
  }
  std::random_device seeds;
  const unsigned seed = seeds();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Each launch ends at one step (each names its report) of a report still waiting, one that no
  // earlier launch ended on: a report met by two launches that ended on it is kept aside by rule.
  const char* const steps[] = {"Reading", "Converting", "Enqueueing"};
  std::set<std::string> endedOn;
  for (int launch = 1; launch <= kEndedLaunches; ++launch) {
    std::vector<std::string> waiting;
    for (const auto& entry : fs::directory_iterator(crashes)) {
      const std::string name = entry.path().filename().string();
      if (name.find('.') == std::string::npos && endedOn.count(name) == 0) waiting.push_back(name);
    }
    // A launch that ended on the last report it took left no other waiting: nothing more to end on.
    if (waiting.empty()) break;
    std::sort(waiting.begin(), waiting.end());
    const std::string report = waiting[std::uniform_int_distribution<std::size_t>(0, waiting.size() - 1)(random)];
    const std::string step = steps[std::uniform_int_distribution<int>(0, 2)(random)];
    endedOn.insert(report);
    SCOPED_TRACE(step + " " + report);
    // Sending nowhere (a closed port): a batch the collector got just before a kill would come
    // again from the store, the one repeat no client can rule out, and not this test's matter.
    const CrashesChildRun run = runCrashesChild(folder.path(), "drain",
                                                {{"CRASHES_CHILD_LOG_URL", "http://127.0.0.1:9"},
                                                 {"CRASHES_CHILD_END_AT", step + " crash report " + report + "."},
                                                 {"CRASHES_CHILD_END_BY", "kill"}},
                                                600);
    ASSERT_FALSE(run.timedOut) << "launch " << launch;
    // A launch that runs to its end did not meet that report: an earlier launch kept it aside.
    EXPECT_TRUE(run.diedBy(SIGKILL)) << "launch " << launch << " status " << run.status;
  }
  // Then launches that run to their end, each waiting for its pass and for the replies to what it
  // sent (a batch in flight as the program exits would come again), until every crash arrived.
  const auto reportsWaiting = [&] {
    int left = 0;
    for (const auto& entry : fs::directory_iterator(crashes))
      if (entry.path().filename().string().find('.') == std::string::npos) ++left;
    return left;
  };
  for (int launch = 1; launch <= 3 && (launch == 1 || arrivalsByType(server)["appleError"].size() < crashed.size());
       ++launch) {
    const CrashesChildRun run = runCrashesChild(folder.path(), "drain",
                                                {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                 {"CRASHES_CHILD_PASS_WAIT_S", "600"},
                                                 {"CRASHES_CHILD_FLUSH_S", "300"}},
                                                900);
    ASSERT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exitedWith(0)) << "status " << run.status;
  }
  EXPECT_EQ(reportsWaiting(), 0);
  EXPECT_TRUE(entriesWith(crashes, ".corrupt-").empty())
      << entriesWith(crashes, ".corrupt-").size() << " of " << reports << " kept aside";
  expectEachCrashOnce(server, crashed);
}

// A marker's name held by something other than a regular file (copies are named by the second,
// so the name can be planted ahead): a link, a FIFO, a folder. The launch clears it without
// following the link (its target untouched), works on the report, and the crash arrives once.
TEST(CrashesGuard, AMarkerNameHeldByALinkAFifoOrAFolderIsClearedAndTheCrashArrives) {
  const fs::path decoyName = "decoy";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& marker, const fs::path& decoy);
  };
  const Case cases[] = {
      {"a link", [](const fs::path& marker, const fs::path& decoy) { fs::create_symlink(decoy, marker); }},
      {"a FIFO", [](const fs::path& marker, const fs::path&) { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }},
      {"a folder",
       [](const fs::path& marker, const fs::path&) {
         fs::create_directory(marker);
         std::ofstream(marker / "inside") << "x";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::TempFolder folder("kx-crash-guard-marker");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    const fs::path decoy = folder.path() / decoyName;
    std::ofstream(decoy) << "not yours";
    const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
    const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv", url);
    ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
    // A launch ended as its take-over is about to decode the copy: the copy stands under its
    // name, and nothing beside it.
    auto ending = url;
    ending["CRASHES_CHILD_END_AT"] = "Decoding crash report ";
    ending["CRASHES_CHILD_END_BY"] = "kill";
    const CrashesChildRun ended = runCrashesChild(folder.path(), "drain", ending);
    ASSERT_TRUE(ended.diedBy(SIGKILL)) << "status " << ended.status;
    const fs::path crashes = crashesFolder(folder.path());
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(crashes))
      if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u);
    fs::path marker = copies[0];
    marker += ".analyzer";
    c.plant(marker, decoy);

    const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url, 30);
    ASSERT_FALSE(next.timedOut);
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    expectEachCrashOnce(server, {toldPid(crashed)});
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker))) << "nothing stays at the marker's name";
    EXPECT_EQ(textOf(decoy), "not yours") << "the link's target is untouched";
    EXPECT_TRUE(entriesWith(crashes, ".corrupt-").empty());
  }
}

// A hard link to a file of the user's, at the names the crash service writes in place: the
// crash-time buffer's files, planted before the crash, and the markers of every copy the next
// launch's take-over can make in the coming minutes, planted after it (a launch clears markers
// without a report). Neither the crash nor the launch after it writes into that file; the crash
// arrives once.
TEST(CrashesGuard, AHardLinkAtAMarkerOrBufferNameIsReplacedAndTheLinkedFileKept) {
  struct Case {
    const char* name;
    bool beforeCrash;
    std::vector<fs::path> (*names)(const fs::path& folder);
  };
  const Case cases[] = {
      {"the crash-time buffer's files", true,
       [](const fs::path& folder) {
         std::vector<fs::path> slots;
         const fs::path buffer = layOutLogBufferFolder(folder);
         for (int i = 0; i < 60; ++i) slots.push_back(buffer / (std::to_string(i) + ".bccrasheslogbuffer"));
         return slots;
       }},
      {"the markers of the take-over's names", false,
       [](const fs::path& folder) {
         std::vector<fs::path> markers;
         const fs::path crashes = layOutCrashesFolder(folder);
         for (const auto& name : copyNamesAhead(180, 3)) markers.push_back(crashes / (name + ".analyzer"));
         return markers;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::TempFolder folder("kx-crash-guard-hard-link");
    LoopbackHttpServer server(kCrashesCollector);
    server.start();
    const fs::path mine = folder.path() / "mine";
    std::ofstream(mine) << "ORIGINAL";
    const auto plant = [&] {
      for (const auto& name : c.names(folder.path())) fs::create_hard_link(mine, name);
    };
    if (c.beforeCrash) plant();
    const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
    const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv", url);
    ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
    EXPECT_EQ(textOf(mine), "ORIGINAL") << "the crash wrote into the linked file";
    if (!c.beforeCrash) plant();
    const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url, 30);
    ASSERT_FALSE(next.timedOut);
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    EXPECT_EQ(textOf(mine), "ORIGINAL") << "the launch wrote into the linked file";
    expectEachCrashOnce(server, {toldPid(crashed)});
  }
}

// A folder at a marker's name that its owner cannot remove (a folder inside it of mode 0500 holding
// a file), planted at every name a take-over can pick in the coming minutes: the launch renames it
// aside, marks the report and sends the crash. Root removes anything, so the children run as an
// unprivileged user.
TEST(CrashesGuard, AMarkerNameHeldByWhatCannotBeRemovedIsRenamedAsideAndTheCrashArrives) {
  std::optional<CrashesChildUser> user;
  if (::geteuid() == 0) user = CrashesChildUser{65534, 65534};  // nobody
  kx_test::TempFolder folder("kx-crash-guard-stuck-marker");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const fs::path crashes = layOutCrashesFolder(folder.path());
  std::vector<fs::path> locked;
  for (const auto& name : copyNamesAhead(180, 2)) {
    const fs::path marker = crashes / (name + ".analyzer");
    fs::create_directories(marker / "locked");
    std::ofstream(marker / "locked" / "file") << "x";
    locked.push_back(marker / "locked");
  }
  if (user) {
    ASSERT_EQ(::chown(folder.path().c_str(), user->uid, user->gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user->uid, user->gid), 0) << entry.path();
    }
  }
  for (const auto& l : locked) fs::permissions(l, fs::perms::owner_read | fs::perms::owner_exec);
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
  const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv", url, 60, {}, {}, user);
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url, 30, {}, {}, user);
  ASSERT_FALSE(next.timedOut);
  EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
  expectEachCrashOnce(server, {toldPid(crashed)});
  EXPECT_EQ(linesWith(textOf(folder.path() / "stderr-drain"), "Couldn't mark crash report"), 0);
  EXPECT_EQ(entriesWith(crashes, ".analyzer.corrupt-").size(), 1u) << "the one in the way is kept aside";
  // The test's own clean-up may remove them (an unprivileged run of the suite).
  for (const auto& l : locked) {
    std::error_code ec;
    fs::permissions(l, fs::perms::owner_all, ec);
  }
  for (const auto& entry : entriesWith(crashes, ".analyzer.corrupt-")) {
    std::error_code ec;
    fs::permissions(entry / "locked", fs::perms::owner_all, ec);
  }
}

// A report the engine would never write but a damaged or planted file can hold (a thread of
// frames without an address, binary images without a name, an address or a processor type, 256
// KiB in all) decodes into a crash log the channel refuses: the first launch that meets it keeps
// it aside, later launches do not convert it again, and the good reports beside it arrive once.
TEST(CrashesGuard, AReportWhoseCrashLogTheChannelRefusesIsKeptAsideOnce) {
  kx_test::TempFolder folder("kx-crash-guard-refused");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const fs::path crashes = layOutCrashesFolder(folder.path());
  writeReport(crashes, "100", 4200);
  writeReport(crashes, "300", 4400);
  {
    CrashReportFixture fixture;
    fixture.uuid[0] = 0x77;
    fixture.images.clear();
    fixture.image_ptrs.clear();
    for (int i = 0; i < 32732; ++i) {
      auto* image = fixture.add_image(0, 0, "", 0, 0);
      image->has_base_address = image->has_size = 0;
      image->code_type = nullptr;
    }
    auto* thread = fixture.threads.empty() ? nullptr : &fixture.threads.front();
    ASSERT_NE(thread, nullptr);
    auto& frames = fixture.frame_lists.front();
    frames.clear();
    for (int i = 0; i < 65468; ++i) {
      fixture.frames.push_back(PMCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT);
      frames.push_back(&fixture.frames.back());
    }
    thread->n_frames = frames.size();
    thread->frames = frames.data();
    const auto bytes = fixture.bytes();
    ASSERT_LE(bytes.size(), 262144u) << "no larger than the engine writes";
    std::ofstream(crashes / "200", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::map<std::string, std::string> env = {
      {"CRASHES_CHILD_LOG_URL", server.baseUrl()}, {"CRASHES_CHILD_VERBOSE", "1"}, {"KESTRIX_LOG_LEVEL", "debug"}};
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    const CrashesChildRun run = runCrashesChild(folder.path(), "drain", env, 60);
    ASSERT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exitedWith(0)) << "status " << run.status;
    const std::string told = textOf(folder.path() / "stderr-drain");
    EXPECT_EQ(linesWith(told, "Converting crash report 200."), launch == 1 ? 1 : 0);
    EXPECT_EQ(linesWith(told, "Log is not valid."), 0);
    EXPECT_FALSE(fs::exists(crashes / "200"));
    EXPECT_EQ(entriesWith(crashes, "200.corrupt-").size(), 1u);
  }
  expectEachCrashOnce(server, {4200, 4400});
}

// A report the launches cannot read (its open fails) waits for the next launch until the third in
// a row could not read it: that one keeps it aside, and no launch before it does.
TEST(CrashesGuard, AReportUnreadByThreeLaunchesInARowIsKeptAsideAtTheThird) {
  kx_test::TempFolder folder("kx-crash-unread");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
  const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv", url);
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  const auto queued = findFolder(folder.path() / "cache", "queued_reports");
  ASSERT_TRUE(queued);
  const fs::path engine = queued->parent_path();
  ASSERT_TRUE(fs::exists(engine / "live_report.pmcrash"));

  auto failing = url;
  // The engine's file only: the count of failed reads beside the copies stays readable.
  failing["CRASHES_CHILD_FAIL_OPEN"] = "/live_report.pmcrash:" + std::to_string(EIO);
  for (int launch = 1; launch <= 3; ++launch) {
    const CrashesChildRun run = runCrashesChild(folder.path(), "drain", failing);
    ASSERT_TRUE(run.exitedWith(0)) << "launch " << launch << " status " << run.status;
    const bool keptAside = !entriesWith(engine, "live_report.pmcrash.corrupt-").empty();
    EXPECT_EQ(keptAside, launch == 3) << "after " << launch << " launches that could not read it";
    EXPECT_EQ(fs::exists(engine / "live_report.pmcrash"), launch < 3) << "after " << launch << " launches";
  }
  EXPECT_TRUE(arrivalsByType(server)["appleError"].empty()) << "nothing could be read, nothing was sent";
}

// A thousand files at report names in the crash engine's folder that do not decode (left by a
// crash loop, or planted): the launch takes over a few itself and leaves the rest to the pass,
// whose work never holds the launch's own (a handled error tracked on the main thread while the
// pass is held at a report; the crash-time buffer takes it under the service's lock). Each is
// kept aside, none deleted.
TEST(CrashesGuard, AThousandReportsThatDoNotDecodeAreAllKeptAsideWithoutHoldingTheLaunch) {
  kx_test::TempFolder folder("kx-crash-thousand");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const fs::path crashes = layOutCrashesFolder(folder.path());
  const fs::path engine = folder.path() / "cache" / kPMCrashReporterDataDirectoryName / KX_BUNDLE_IDENTIFIER;
  fs::create_directories(engine / "queued_reports");
  constexpr int kReports = 1000;
  for (int i = 1; i <= kReports; ++i)
    std::ofstream(engine / ("report_" + std::to_string(i) + kPMCrashReporterReportExtension)) << "not a report " << i;
  const std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                  {"CRASHES_CHILD_HOLD_PASS", "1"},
                                                  {"CRASHES_CHILD_PASS_WAIT_S", "300"},
                                                  {"KESTRIX_LOG_LEVEL", "debug"}};
  const CrashesChildRun run = runCrashesChild(folder.path(), "drain", env, 400);
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(run.exitedWith(0)) << "status " << run.status;
  EXPECT_EQ(std::count(run.told.begin(), run.told.end(), "tracked while the pass is held"), 1)
      << "the launch waited for the reports";
  // The launch's path took over a few at most before the service was up.
  const std::string errors = textOf(folder.path() / "stderr-drain");
  const std::size_t enabled = errors.find("Crashes service has been enabled");
  ASSERT_NE(enabled, std::string::npos);
  EXPECT_LE(linesWith(errors.substr(0, enabled), "Taking over crash report"), 4);

  EXPECT_EQ(static_cast<int>(entriesWith(crashes, ".corrupt-").size()), kReports);
  EXPECT_EQ(entriesWith(engine, kPMCrashReporterReportExtension).size(), 0u) << "every report is taken over";
  int left = 0;
  for (const auto& entry : fs::directory_iterator(crashes))
    if (entry.path().filename().string().find(".corrupt-") == std::string::npos) ++left;
  EXPECT_EQ(left, 0) << "every report is kept aside, and no marker stays";
  EXPECT_EQ(linesWith(errors, "is deleted"), 0);
  EXPECT_EQ(linesWith(errors, "and not read again"), kReports);
  EXPECT_TRUE(arrivalsByType(server)["appleError"].empty());
}
