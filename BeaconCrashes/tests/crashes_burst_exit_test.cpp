// A program's last burst of logs: it tracks events and handled errors and ends at once, with
// exit(0) and no flush of its own (the channels' queue still saves while static objects go), or
// with an abort() a moment later. The exit never faults and leaves no crash report; after the
// abort every log arrives, and only once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/testing/temp_folder.h"

namespace {

using platform::testing::LoopbackHttpServer;

// The program logs through a handler of its own, as an application that collects the telemetry's
// messages does: the handler is the logger's state that the queue's saves reach at exit.
const std::map<std::string, std::string> kOwnLogHandler = {{"CRASHES_CHILD_LOG_HANDLER", "1"}};

// The runs are shared among a few sequences of launches side by side, each in a folder of its
// own: a run spends most of its time waiting for its store's disk syncs, and the sequences' waits
// overlap.
constexpr int kSequences = 4;

// Why the runs `first`, first + kSequences, ... of `runs` in `folder` failed; empty when none did.
std::string runSequence(const std::filesystem::path& folder, int first, int runs) {
  for (int i = first; i < runs; i += kSequences) {
    // Each run is the next launch of the one before: it would find and report its crash.
    const CrashesChildRun run = runCrashesChild(folder, "burst-exit", kOwnLogHandler);
    const std::string which = "run " + std::to_string(i) + " of " + folder.filename().string();
    if (run.timedOut) return which + " timed out";
    if (!run.exitedWith(0)) return which + ": status " + std::to_string(run.status);
    if (!run.values("asked").empty()) return which + " found a crash report";
  }
  return "";
}

TEST(CrashesBurstExit, ExitRightAfterABurstNeverFaultsAndLeavesNoCrashReport) {
  kx_test::TempFolder folder("kx-burst-exit");
  const int runs = stressRunsOr(kx_test::repetitions(20, 200));
  std::vector<std::filesystem::path> sequences;
  for (int s = 0; s < kSequences; ++s) {
    sequences.push_back(folder.path() / ("sequence-" + std::to_string(s)));
    std::filesystem::create_directories(sequences.back());
  }
  std::vector<std::string> failures(kSequences);
  runInBatches(kSequences, kSequences, [&](int s) { failures[s] = runSequence(sequences[s], s, runs); });
  for (const auto& failure : failures) ASSERT_EQ(failure, "");
  auto server = LoopbackHttpServer({.maxRequests = 4096, .lifetime = std::chrono::seconds(120)});
  server.start();
  for (const auto& sequence : sequences) {
    const CrashesChildRun last = runCrashesChild(sequence, "drain", {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}});
    EXPECT_TRUE(last.exitedWith(0)) << sequence.filename() << ": status " << last.status;
    EXPECT_EQ(last.values("asked").size(), 0u) << sequence.filename() << ": the last launch found a crash report";
  }
  EXPECT_EQ(arrivalsByType(server)["appleError"].size(), 0u) << "a crash reached the collector";
}

}  // namespace
