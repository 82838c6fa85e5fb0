// Another process holding "Logs.sqlite"'s lock (a copy stopped in a debugger, a user's sqlite3
// with BEGIN EXCLUSIVE): the program starts without waiting for the store, ends within its exit's
// time while the lock is still held, and the logs it could not store come back at the next launch.
// The lock is held by this test's own process: SQLite's locks are the file's record locks, held per
// process, so for the program it is another process's lock like any other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Beacon/BCBeacon.h"
#include "Beacon/BCStartServiceLog.h"
#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconCrashes/BCCrashes.h"
#include "Beacon/tests/store_raw_db.h"
#include "platform/testing/child_process.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"
#include "shell/tests/shell_test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
extern char** environ;

namespace {
using shell_test::slurp;

class ShellTelemetryStoreLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.created()); }
  // The store read from this test's folder is not the next test's: its place is found again.
  void TearDown() override { BCUtility::resetBeaconDirectoryForTesting(); }

  // Starts kestrix on this test's folders, its terminal output going to `out`.
  pid_t startKestrix(const fs::path& out, bool stay) {
    const fs::path dir = temp_.path();
    std::vector<std::string> args = {KESTRIX_BINARY, "--settings", (dir / "settings").string()};
    if (stay) args.push_back("--stay");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("XDG_", 0) != 0 && entry.rfind("BEACON_", 0) != 0 && entry.rfind("KESTRIX_", 0) != 0 &&
          entry.rfind("DISPLAY=", 0) != 0)
        env.push_back(entry);
    }
    for (const char* name : {"config", "data", "cache"}) {
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      env.push_back("XDG_" + upper + "_HOME=" + (dir / name).string());
    }
    return kx_test::spawnProgram(args, env, out.string());
  }

  // A whole run of the launch sequence, as a user's short run is.
  void runOnce(const std::string& name) {
    const fs::path out = temp_.path() / (name + ".txt");
    EXPECT_EQ(kx_test::waitChild(startKestrix(out, false), 120s), 0) << slurp(out);
  }

  fs::path storePath() const { return temp_.path() / "data" / "io.kestrix.Kestrix" / "io.beacon" / "Logs.sqlite"; }

  // The start logs in the store: each run's own, on the entry point's channel, and those that came
  // back from a crash-time buffer, on the buffer's.
  std::size_t storedStartLogs() {
    environment_.set("XDG_DATA_HOME", (temp_.path() / "data").c_str());
    BCUtility::resetBeaconDirectoryForTesting();
    BCStartServiceLog::registerClass();
    BCLogDBStorage store;
    std::size_t found = 0;
    for (const char* group : {BCBeacon::kGroupId, BCCrashes::kBufferGroupId})
      for (const auto& log : store.storedLogsWithGroupId(group))
        found += std::dynamic_pointer_cast<BCStartServiceLog>(log) ? 1 : 0;
    return found;
  }

  kx_test::TempFolder temp_{"kx-store-lock"};
  kx_test::ScopedEnvironment environment_;  // declared after the folder: restored before it goes
};

}  // namespace

TEST_F(ShellTelemetryStoreLockTest, StartAndExitDoNotWaitForAnotherProcesssLockAndItsLogsComeBackLater) {
  runOnce("first");
  ASSERT_TRUE(fs::exists(storePath()));

  const fs::path out = temp_.path() / "locked.txt";
  {
    RawDb holder(storePath());
    holder.exec("BEGIN EXCLUSIVE");
    const pid_t pid = startKestrix(out, true);
    ASSERT_GT(pid, 0);
    // The launch reaches "running" while the lock is held, and before the store's first wait for
    // it has ended (it says so once the wait ends): the launch did not wait for the store.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (slurp(out).find("running until SIGTERM or SIGINT") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(slurp(out).find("running until SIGTERM or SIGINT"), std::string::npos) << slurp(out);

    // Its end, with the lock still held: it waits up to 5 seconds for the store and its answers,
    // then gives up; 20 seconds leave room for a machine whose every core is busy, and are well
    // under what waiting the lock out took (six tries of five seconds).
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(kx_test::waitChild(pid, 20s), 0) << "the end waited for the lock:\n" << slurp(out);
    holder.exec("ROLLBACK");
  }
  const std::string locked = slurp(out);
  const auto running = locked.find("running until SIGTERM or SIGINT");
  const auto storeWaited = locked.find("Another process holds the database's lock");
  EXPECT_NE(storeWaited, std::string::npos) << locked;
  EXPECT_LT(running, storeWaited) << "the launch waited for the store:\n" << locked;

  // What waited for the store comes back at the next launch, from the crash-time buffer: every
  // run's start log is stored, once.
  runOnce("after");
  EXPECT_EQ(storedStartLogs(), 3u) << slurp(out);
}
