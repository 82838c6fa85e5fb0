// Folders of the crash-time log buffer that ended copies left behind, as years of crashes and
// kills (or a planted thousand) leave them: a launch removes the empty ones and holds open only
// what it is bringing back, so it starts, keeps its settings and sends the pending crash under the
// usual limit of 1,024 descriptors. A real child; a loopback collector counts the crash logs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackHttpServer;

std::size_t entriesIn(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CrashesStaleBufferFolders, AThousandEmptyOnesAreRemovedAndHoldNoDescriptors) {
  kx_test::TempFolder folder("kx-crash-stale-folders");
  LoopbackHttpServer server(kCrashesCollector);
  server.start();
  const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv", {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}});
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  const auto buffers = findFolder(folder.path() / "data", "crasheslogbuffer");
  ASSERT_TRUE(buffers);
  constexpr int kStale = 1000;
  for (int i = 0; i < kStale; ++i) {
    const fs::path stale = *buffers / ("buffer-stale-" + std::to_string(i));
    ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0) << stale;
  }

  // The crashed copy may have died before it saved its settings: then there is no file yet.
  const fs::path settings = folder.path() / "config" / "kestrix" / "settings";
  const std::string settingsBefore = fileText(settings);

  // The next launch, under the usual descriptor limit, holds at its end until the test has counted
  // its descriptors.
  const fs::path fifo = folder.path() / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                  {"CRASHES_CHILD_FD_LIMIT", "1024"},
                                                  {"CRASHES_CHILD_HOLD_AT_END", fifo.string()}};
  auto launch = std::async(std::launch::async, [&] { return runCrashesChild(folder.path(), "drain", env); });
  const fs::path told = folder.path() / "told-drain";
  std::string lines;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       lines.find("\nready\n") == std::string::npos && std::chrono::steady_clock::now() < until &&
       launch.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout;)
    lines = "\n" + fileText(told);
  long pid = -1;
  if (const auto at = lines.find("\npid "); at != std::string::npos) pid = std::stol(lines.substr(at + 5));
  const bool holding = lines.find("\nready\n") != std::string::npos;
  const std::size_t descriptors = pid > 0 ? entriesIn("/proc/" + std::to_string(pid) + "/fd") : 0;
  {
    std::ofstream go(fifo);
    go << "go\n";
  }
  const CrashesChildRun next = launch.get();
  ASSERT_TRUE(holding) << "the launch never got to its end; status " << next.status;
  EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
  EXPECT_GT(descriptors, 0u);
  EXPECT_LT(descriptors, 100u) << "descriptors open in the running launch";

  const std::string errors = fileText(folder.path() / "stderr-drain");
  EXPECT_EQ(errors.find("Could not enable crash reporter"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Too many open files"), std::string::npos) << errors;
  // The launch saved its settings (its session among them).
  const std::string settingsAfter = fileText(settings);
  EXPECT_FALSE(settingsAfter.empty()) << "the settings file was not written";
  EXPECT_NE(settingsAfter, settingsBefore) << "the settings file was not written";
  expectEachCrashOnce(server, {toldPid(crashed)});
  int staleLeft = 0;
  for (int i = 0; i < kStale; ++i)
    staleLeft += fs::exists(fs::symlink_status(*buffers / ("buffer-stale-" + std::to_string(i))));
  EXPECT_EQ(staleLeft, 0) << "stale folders left";
  // What is left: the launch's own folder, and none of the crashed copy's.
  EXPECT_LE(entriesIn(*buffers), 1u);
}

}  // namespace
