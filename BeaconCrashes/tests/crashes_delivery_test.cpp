// Delivery of crashes with real processes and a loopback server: every crash and every log the
// crash-time buffer kept arrives exactly once, whatever point a later launch is killed at, whatever
// its text, and whatever lies in the crash folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using platform::testing::LoopbackHttpServer;

// How often each crash log and handled-error log reached the server, by id.
struct Arrivals {
  std::map<std::string, int> crashes, handled;
  std::vector<json> crashLogs;
};

Arrivals arrivals(const LoopbackHttpServer& server) {
  Arrivals found;
  for (const auto& request : server.requests()) {
    if (request.path != "/logs") continue;
    const json body = json::parse(request.body);
    for (const auto& log : body.at("logs")) {
      if (log.at("type") == "appleError") {
        ++found.crashes[log.at("id").get<std::string>()];
        found.crashLogs.push_back(log);
      } else if (log.at("type") == "handledError") {
        ++found.handled[log.at("id").get<std::string>()];
      }
    }
  }
  return found;
}

std::vector<fs::path> movedAside(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().rfind(name + ".corrupt-", 0) == 0) found.push_back(entry.path());
  return found;
}

LoopbackHttpServer startServer() {
  return LoopbackHttpServer({.maxRequests = 64, .lifetime = std::chrono::seconds(120)});
}

// ---- a crash text that is not UTF-8 ----

TEST(CrashesDelivery, AReasonThatIsNotUtf8IsSentWithReplacementCharactersAndItsReportGoes) {
  kx_test::TempFolder folder("kx-crashes-utf8");
  const CrashesChildRun crashed = runCrashesChild(folder.path(), "throw-latin1");
  ASSERT_TRUE(crashed.diedBy(SIGABRT)) << "status " << crashed.status;

  auto server = startServer();
  server.start();
  const CrashesChildRun next = runCrashesChild(folder.path(), "report", {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}});
  ASSERT_FALSE(next.timedOut);
  EXPECT_TRUE(next.exitedWith(0)) << "the crash log was never sent";
  const Arrivals first = arrivals(server);
  ASSERT_EQ(first.crashLogs.size(), 1u);
  EXPECT_EQ(first.crashLogs[0].at("exceptionReason"), "caf\xEF\xBF\xBD.txt");

  // Nothing is left to send again: no report file, no stored row.
  const CrashesChildRun third = runCrashesChild(folder.path(), "drain", {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}});
  EXPECT_TRUE(third.exitedWith(0));
  EXPECT_EQ(arrivals(server).crashLogs.size(), 1u);
  const auto crashesFolder = findFolder(folder.path() / "data", "crashes");
  ASSERT_TRUE(crashesFolder);
  EXPECT_TRUE(fs::is_empty(*crashesFolder));
}

// ---- kill -9 of the launch that sends ----

struct KillPoint {
  long message = 0;
  bool killed = false;
  Arrivals afterThird, afterFourth;
  std::vector<std::string> buffered;
  std::string failure;
};

// The folders of one crashed run, copied for each kill point so that every point starts from the
// same crash.
void copyFolder(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

TEST(CrashesDelivery, EveryCrashAndBufferedLogArrivesOnceWhateverPointTheSendingLaunchIsKilledAt) {
  kx_test::TempFolder folder("kx-crashes-kill");
  const fs::path crashedRun = folder.path() / "crashed";
  fs::create_directories(crashedRun);
  const CrashesChildRun crashed = runCrashesChild(crashedRun, "segv");
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  const auto buffered = crashed.values("buffered");
  ASSERT_EQ(buffered.size(), 3u);

  // One point after another, four at a time, until a launch gets to sending the crash log before
  // its point comes and enough points were met. How many messages come before the sending varies
  // with the machine's load (a batch in flight puts the kill off), so a launch that gets there
  // early does not end the series before it killed enough.
  constexpr long kMaxPoints = 60;
  constexpr std::size_t kWantedKills = 10;
  constexpr int kWorkers = 4;
  std::mutex mutex;
  std::vector<KillPoint> points;
  long next = 0;
  std::size_t killedSoFar = 0;
  bool reachedSend = false;
  const auto worker = [&] {
    for (;;) {
      long k;
      {
        std::lock_guard hold(mutex);
        if ((reachedSend && killedSoFar >= kWantedKills) || next >= kMaxPoints) return;
        k = next++;
      }
      KillPoint point;
      point.message = k;
      const fs::path run = folder.path() / ("point-" + std::to_string(k));
      copyFolder(crashedRun, run);
      auto server = startServer();
      server.start();
      const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
      auto killEnv = url;
      killEnv["CRASHES_CHILD_KILL_AT"] = std::to_string(k);
      const CrashesChildRun second = runCrashesChild(run, "report", killEnv);
      point.killed = second.diedBy(SIGKILL);
      if (!point.killed && !second.exitedWith(0))
        point.failure = "the second launch ended with status " + std::to_string(second.status);
      const CrashesChildRun third = runCrashesChild(run, "drain", url);
      if (!third.exitedWith(0)) point.failure += " third launch status " + std::to_string(third.status);
      point.afterThird = arrivals(server);
      const CrashesChildRun fourth = runCrashesChild(run, "drain", url);
      if (!fourth.exitedWith(0)) point.failure += " fourth launch status " + std::to_string(fourth.status);
      point.afterFourth = arrivals(server);
      std::error_code ec;
      fs::remove_all(run, ec);
      std::lock_guard hold(mutex);
      if (!point.killed) reachedSend = true;
      if (point.killed) ++killedSoFar;
      points.push_back(std::move(point));
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(worker);
  for (auto& t : workers) t.join();

  ASSERT_TRUE(reachedSend) << "no launch got to sending within " << kMaxPoints << " messages";
  std::size_t killedPoints = 0;
  for (const auto& point : points) {
    if (point.killed) ++killedPoints;
    SCOPED_TRACE("killed at message " + std::to_string(point.message) + (point.killed ? "" : " (not reached)"));
    EXPECT_TRUE(point.failure.empty()) << point.failure;
    for (const Arrivals* seen : {&point.afterThird, &point.afterFourth}) {
      ASSERT_EQ(seen->crashes.size(), 1u) << "the crash arrives";
      EXPECT_EQ(seen->crashes.begin()->second, 1) << "the crash arrives once";
      for (const auto& id : buffered) {
        const auto found = seen->handled.find(id);
        EXPECT_TRUE(found != seen->handled.end() && found->second == 1)
            << "buffered log " << id << " arrives once, not " << (found == seen->handled.end() ? 0 : found->second);
      }
      EXPECT_EQ(seen->handled.size(), buffered.size());
    }
  }
  RecordProperty("killPoints", static_cast<int>(killedPoints));
  EXPECT_GE(killedPoints, kWantedKills) << "the series killed the launch at that many points only";
}

TEST(CrashesDelivery, ACrashWhoseFirstSendIsRefusedArrivesAtTheNextLaunch) {
  kx_test::TempFolder folder("kx-crashes-503");
  ASSERT_TRUE(runCrashesChild(folder.path(), "segv").diedBy(SIGSEGV));
  auto server = startServer();
  server.setDefaultReply(platform::testing::ScriptedReply::status_(503));
  server.start();
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
  // The launch that sends ends as soon as it has heard the refusal, before any retry (the first
  // comes 5 s after the refusal at the earliest).
  auto quitting = url;
  quitting["CRASHES_CHILD_QUIT_ON_REFUSAL"] = "1";
  const CrashesChildRun refused = runCrashesChild(folder.path(), "drain", quitting);
  ASSERT_TRUE(refused.exitedWith(0)) << "status " << refused.status << " (5: no refusal heard)";
  ASSERT_EQ(std::count(refused.told.begin(), refused.told.end(), "refused"), 1) << "the launch heard the refusal";
  ASSERT_GE(arrivals(server).crashLogs.size(), 1u) << "the first launch tried";
  const std::size_t tried = server.requests().size();
  server.setDefaultReply(platform::testing::ScriptedReply::status_(200));
  ASSERT_TRUE(runCrashesChild(folder.path(), "drain", url).exitedWith(0));
  std::size_t accepted = 0;
  const auto requests = server.requests();
  for (std::size_t i = tried; i < requests.size(); ++i) {
    if (requests[i].path != "/logs") continue;
    const json body = json::parse(requests[i].body);
    for (const auto& log : body.at("logs"))
      if (log.at("type") == "appleError") ++accepted;
  }
  EXPECT_EQ(accepted, 1u) << "the stored crash log leaves at the next launch without waiting for a new one";
}

// ---- a damaged report ----

TEST(CrashesDelivery, AReportWithAHugePathComponentIsSentAndAReportThatEndedItsProcessingIsMovedAside) {
  kx_test::TempFolder folder("kx-crashes-damaged");
  auto server = startServer();
  server.start();
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
  ASSERT_TRUE(runCrashesChild(folder.path(), "drain", url).exitedWith(0));
  const auto crashesFolder = findFolder(folder.path() / "data", "crashes");
  ASSERT_TRUE(crashesFolder);

  CrashReportFixture huge;
  huge.process.process_path = huge.str("/home/" + std::string(40000, 'u') + "/kestrix");
  const auto bytes = huge.bytes();
  std::ofstream(*crashesFolder / "800000000", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Another report, beside the marker a launch leaves while it works on a report: two launches in
  // a row died on it.
  CrashReportFixture deadly;
  deadly.uuid[0] = 0x77;
  const auto deadlyBytes = deadly.bytes();
  std::ofstream(*crashesFolder / "800000001", std::ios::binary)
      .write(reinterpret_cast<const char*>(deadlyBytes.data()), static_cast<std::streamsize>(deadlyBytes.size()));
  std::ofstream(*crashesFolder / "800000001.analyzer") << "2";

  const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url, 30);
  ASSERT_FALSE(next.timedOut);
  ASSERT_TRUE(next.exitedWith(0)) << "status " << next.status;
  const Arrivals seen = arrivals(server);
  ASSERT_EQ(seen.crashLogs.size(), 1u);
  EXPECT_EQ(seen.crashLogs[0].at("applicationPath"), "/home/USER/kestrix");
  EXPECT_EQ(movedAside(*crashesFolder, "800000001").size(), 1u);
  EXPECT_FALSE(fs::exists(*crashesFolder / "800000001"));
  EXPECT_FALSE(fs::exists(*crashesFolder / "800000001.analyzer"));

  // Nothing of it is met again.
  ASSERT_TRUE(runCrashesChild(folder.path(), "drain", url).exitedWith(0));
  EXPECT_EQ(arrivals(server).crashLogs.size(), 1u);
}

// ---- what lies in the crash folders ----

TEST(CrashesDelivery, FifosLinksAndJunkInTheCrashFoldersNeitherHangNorTruncateNorStopTheReport) {
  kx_test::TempFolder folder("kx-crashes-planted");
  const fs::path decoy = folder.path() / "decoy";
  std::ofstream(decoy) << "not yours";
  const auto decoyIntact = [&] {
    std::ifstream in(decoy);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text == "not yours";
  };

  auto server = startServer();
  server.start();
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
  // A first launch lays out the folders.
  ASSERT_TRUE(runCrashesChild(folder.path(), "drain", url).exitedWith(0));
  // At crash time: a FIFO nobody reads at one slot of the crashing copy, a link to the decoy at
  // another.
  auto planting = url;
  planting["CRASHES_CHILD_PLANT_FIFO"] = "58.bccrasheslogbuffer";
  planting["CRASHES_CHILD_PLANT_LINK"] = "59.bccrasheslogbuffer=" + decoy.string();
  const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv", planting, 30);
  ASSERT_FALSE(crashed.timedOut) << "a FIFO slot kept the crashed process alive";
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  EXPECT_TRUE(decoyIntact()) << "the crash-time writer followed the link";
  ASSERT_EQ(crashed.values("buffer-folder").size(), 1u);
  const std::optional<fs::path> buffer = fs::path(crashed.values("buffer-folder")[0]);

  // Private modes.
  const auto engine = findFolder(folder.path() / "cache", "queued_reports");
  ASSERT_TRUE(engine);
  const fs::path liveReport = engine->parent_path() / "live_report.pmcrash";
  struct stat info {};
  ASSERT_EQ(::stat(liveReport.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(engine->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(engine->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Junk beside the report that the next launch takes over: a 4.5 GiB file (sparse: it costs no
  // disk), a FIFO and a link.
  const auto crashesFolder = findFolder(folder.path() / "data", "crashes");
  ASSERT_TRUE(crashesFolder);
  {
    std::ofstream(*crashesFolder / "700000000").flush();
    fs::resize_file(*crashesFolder / "700000000", 4608ull * 1024 * 1024);
  }
  ASSERT_EQ(::mkfifo((*crashesFolder / "700000001").c_str(), 0600), 0);
  fs::create_symlink(decoy, *crashesFolder / "700000002");

  const std::size_t before = server.requests().size();
  const CrashesChildRun next = runCrashesChild(folder.path(), "drain", url, 30);
  ASSERT_FALSE(next.timedOut) << "a FIFO hung the launch";
  ASSERT_TRUE(next.exitedWith(0)) << "status " << next.status;
  const Arrivals seen = arrivals(server);
  EXPECT_GT(server.requests().size(), before);
  EXPECT_EQ(seen.crashLogs.size(), 1u) << "the valid report is sent";
  EXPECT_EQ(seen.handled.size(), 3u) << "the buffered logs are sent";
  EXPECT_TRUE(decoyIntact()) << "the launch truncated the link's target";
  for (const char* name : {"700000000", "700000001", "700000002"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(*crashesFolder / name))) << name;
    EXPECT_EQ(movedAside(*crashesFolder, name).size(), 1u) << name;
  }
  for (const char* name : {"58.bccrasheslogbuffer", "59.bccrasheslogbuffer"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*buffer / name))) << name << " is a plain slot again";
    EXPECT_EQ(movedAside(*buffer, name).size(), 1u) << name;
  }

  // A FIFO at the engine's live report: the launch neither hangs nor keeps it.
  ASSERT_EQ(::mkfifo(liveReport.c_str(), 0600), 0);
  const CrashesChildRun last = runCrashesChild(folder.path(), "drain", url, 30);
  ASSERT_FALSE(last.timedOut) << "a FIFO at the live report hung the launch";
  EXPECT_TRUE(last.exitedWith(0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(liveReport)));
  EXPECT_TRUE(decoyIntact());
  EXPECT_EQ(arrivals(server).crashLogs.size(), 1u);
}

}  // namespace
