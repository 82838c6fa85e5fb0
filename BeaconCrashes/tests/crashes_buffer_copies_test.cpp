// The crash-time log buffer as programs meet it: a data folder that is full at the next launch, two
// copies of the program sharing the user's folders (one per display), and two equal pages in one
// millisecond. Real children crash; a loopback collector counts what arrives.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "BeaconCrashes/tests/crashes_collector_support.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::LoopbackHttpServer;

const platform::testing::LoopbackHttpServerOptions kBufferCollector = {.maxRequests = 512,
                                                                       .lifetime = std::chrono::seconds(300)};

std::vector<std::string> bufferTestLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> bufferTestValues(const std::vector<std::string>& lines, const std::string& key) {
  CrashesChildRun run;
  run.told = lines;
  return run.values(key);
}

// A 1 MiB tmpfs over `folder`, in a mount namespace of this test process's own (its children
// share it): the mount goes with the process. Answers why it could not be made, or "".
std::string mountSmallTmpfs(const fs::path& folder) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  fs::create_directories(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    return std::string("mounting a tmpfs: ") + std::strerror(errno);
  return "";
}

// Fills the file system of `folder` with one file until it refuses more bytes.
void fillFileSystem(const fs::path& filler) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<char> block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {}
  ::close(fd);
}

// Launch 1 crashes with three events and a handled error in its buffer; launch 2 finds the data
// folder full, so the store refuses those logs as they come back, and crashes too. Once space
// returns, each of the four logs arrives once.
TEST(CrashesBufferFullDisk, LogsTheStoreRefusedArriveOnceSpaceReturns) {
  kx_test::TempFolder folder("kx-buffer-full");
  const fs::path data = folder.path() / "data";
  const std::string why = mountSmallTmpfs(data);
  if (!why.empty()) GTEST_SKIP() << "needs privilege: a tmpfs in a mount namespace (" << why << ")";
  // Unmounted before the folder is removed.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{data};
  LoopbackHttpServer server(kBufferCollector);
  server.start();
  const std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                  {"CRASHES_CHILD_ANALYTICS", "1"},
                                                  {"CRASHES_CHILD_BUFFER_EVENTS", "3"},
                                                  {"CRASHES_CHILD_BUFFER_ERRORS", "1"}};

  const CrashesChildRun first = runCrashesChild(folder.path(), "segv", env);
  ASSERT_TRUE(first.diedBy(SIGSEGV)) << "status " << first.status;
  const auto events = first.values("event");
  const auto errors = first.values("buffered");
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(errors.size(), 1u);

  fillFileSystem(data / "filler");
  auto fullEnv = env;
  fullEnv["CRASHES_CHILD_RECOVERED"] = "4";
  const CrashesChildRun full = runCrashesChild(folder.path(), "recovered-segv", fullEnv);
  ASSERT_TRUE(full.diedBy(SIGSEGV)) << "status " << full.status << " (6: the four logs never came back)";
  EXPECT_EQ(full.values("recovered"), std::vector<std::string>(4, "refused")) << "the store took them on a full disk";

  fs::remove(data / "filler");
  // Events come back where the analytics service runs, as in the program.
  const CrashesChildRun last = runCrashesChild(
      folder.path(), "drain", {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}, {"CRASHES_CHILD_ANALYTICS", "1"}});
  EXPECT_TRUE(last.exitedWith(0)) << "status " << last.status;

  auto seen = arrivalsByType(server);
  for (const auto& id : events) EXPECT_EQ(seen["event"][id], 1) << "event " << id;
  for (const auto& id : errors) EXPECT_EQ(seen["handledError"][id], 1) << "handled error " << id;
}

// A home folder on a file system that cannot rename without replacing (NFS, CIFS and FUSE ones
// answer EINVAL), and one that refuses hard links as well: the crash and the logs of its crash-time
// buffer arrive once, and no launch goes without its buffer.
TEST(CrashesBufferFileSystems, ACrashAndItsBufferedLogsArriveOnceWithoutRenameWithoutReplacingOrLinks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
  };
  const Case cases[] = {
      {"renameat2 answers EINVAL", {{"CRASHES_CHILD_NOREPLACE_ERRNO", std::to_string(EINVAL)}}},
      {"link answers EPERM too",
       {{"CRASHES_CHILD_NOREPLACE_ERRNO", std::to_string(EINVAL)},
        {"CRASHES_CHILD_LINK_ERRNO", std::to_string(EPERM)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::TempFolder folder("kx-buffer-fs");
    LoopbackHttpServer server(kBufferCollector);
    server.start();
    auto env = c.answers;
    env["CRASHES_CHILD_LOG_URL"] = server.baseUrl();
    const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv", env);
    ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
    const auto errors = crashed.values("buffered");
    ASSERT_EQ(errors.size(), 3u);

    const CrashesChildRun next = runCrashesChild(folder.path(), "drain", env);
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    auto seen = arrivalsByType(server);
    for (const auto& id : errors) EXPECT_EQ(seen["handledError"][id], 1) << "handled error " << id;
    expectEachCrashOnce(server, {toldPid(crashed)});
    for (const char* run : {"stderr-segv", "stderr-drain"}) {
      std::ifstream in(folder.path() / run);
      const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(said.find("has no folder"), std::string::npos) << run << ": " << said;
      EXPECT_EQ(said.find("Couldn't save crash report"), std::string::npos) << run << ": " << said;
    }
  }
}

// Two copies on one user's folders buffer two events and two handled errors each and crash: at the
// same moment, or one after the other with no launch between. The next launch delivers every log
// of both, once.
TEST(CrashesBufferTwoCopies, EachCopysBufferedLogsArriveOnce) {
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "crashing together" : "crashing in turn");
    kx_test::TempFolder folder("kx-buffer-copies");
    LoopbackHttpServer server(kBufferCollector);
    server.start();
    struct Copy {
      fs::path told, fifo;
      CrashesChildRun run;
      std::thread thread;
    };
    Copy copies[2];
    for (int i = 0; i < 2; ++i) {
      Copy& copy = copies[i];
      copy.told = folder.path() / ("told-copy-" + std::to_string(i));
      copy.fifo = folder.path() / ("crash-" + std::to_string(i));
      ASSERT_EQ(::mkfifo(copy.fifo.c_str(), 0600), 0);
      const std::map<std::string, std::string> env = {
          {"CRASHES_CHILD_LOG_URL", server.baseUrl()}, {"CRASHES_CHILD_ANALYTICS", "1"},
          {"CRASHES_CHILD_BUFFER_EVENTS", "2"},        {"CRASHES_CHILD_BUFFER_ERRORS", "2"},
          {"CRASHES_CHILD_OUT", copy.told.string()},   {"CRASHES_CHILD_GO", copy.fifo.string()}};
      copy.thread = std::thread([&copy, &folder, env] { copy.run = runCrashesChild(folder.path(), "segv", env); });
    }
    // Both have buffered their logs before either crashes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto ready = [](const Copy& copy) {
      const auto lines = bufferTestLines(copy.told);
      return std::find(lines.begin(), lines.end(), std::string("ready")) != lines.end();
    };
    for (const Copy& copy : copies)
      while (!ready(copy) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int writers[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      writers[i] = ::open(copies[i].fifo.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_EQ(::write(writers[i], "go", 2), 2) << "copy " << i;
      if (!together) copies[i].thread.join();
    }
    for (Copy& copy : copies)
      if (copy.thread.joinable()) copy.thread.join();
    for (int fd : writers) ::close(fd);

    std::vector<std::string> events, errors;
    for (const Copy& copy : copies) {
      EXPECT_TRUE(copy.run.diedBy(SIGSEGV)) << "status " << copy.run.status;
      const auto told = bufferTestLines(copy.told);
      for (const auto& id : bufferTestValues(told, "event")) events.push_back(id);
      for (const auto& id : bufferTestValues(told, "buffered")) errors.push_back(id);
    }
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(errors.size(), 4u);

    const CrashesChildRun next = runCrashesChild(
        folder.path(), "drain", {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}, {"CRASHES_CHILD_ANALYTICS", "1"}});
    EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
    auto seen = arrivalsByType(server);
    for (const auto& id : events) EXPECT_EQ(seen["event"][id], 1) << "event " << id;
    for (const auto& id : errors) EXPECT_EQ(seen["handledError"][id], 1) << "handled error " << id;
    EXPECT_EQ(seen["event"].size(), events.size()) << "no other event arrives";
    EXPECT_EQ(seen["handledError"].size(), errors.size()) << "no other handled error arrives";
  }
}

// Two pages of one name and properties in one millisecond: the first is stored, the second is in
// the crash-time buffer when the program crashes. They are two pages, and both arrive; what the
// collector receives carries nothing of the buffer's bookkeeping.
TEST(CrashesBufferEqualLogs, TwoEqualPagesInOneMillisecondBothArrive) {
  kx_test::TempFolder folder("kx-buffer-pages");
  LoopbackHttpServer server(kBufferCollector);
  server.start();
  const std::map<std::string, std::string> env = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                  {"CRASHES_CHILD_ANALYTICS", "1"}};
  const CrashesChildRun crashed = runCrashesChild(folder.path(), "pages-segv", env);
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  ASSERT_EQ(crashed.values("pages"), std::vector<std::string>{"2"});

  const CrashesChildRun next = runCrashesChild(folder.path(), "drain", env);
  EXPECT_TRUE(next.exitedWith(0)) << "status " << next.status;
  auto seen = arrivalsByType(server);
  EXPECT_EQ(seen["page"][""], 2) << "both pages arrive, once each";
  for (const auto& request : server.requests())
    EXPECT_EQ(request.body.find("localId"), std::string::npos) << "sent: " << request.body;
}

// Events buffered by a run with the analytics service come back at a launch whose crash service
// reads the buffer before that service has registered their class: later in the same launch (the
// services started one at a time), or at a later launch when this one runs without it. They are
// kept until their class is known, and then arrive once each; the handled error arrives at once.
TEST(CrashesBufferClasses, LogsOfAServiceNotStartedYetWaitForItAndArriveOnce) {
  using Launch = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<Launch> launches;
    std::size_t eventsAfterFirst;
  };
  const Case cases[] = {
      {"the analytics service starts after the crash service", {{{"CRASHES_CHILD_ANALYTICS_LATER", "1"}}}, 3},
      {"a launch without the analytics service, then one with it", {{}, {{"CRASHES_CHILD_ANALYTICS", "1"}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx_test::TempFolder folder("kx-buffer-classes");
    LoopbackHttpServer server(kBufferCollector);
    server.start();
    const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv",
                                                    {{"CRASHES_CHILD_LOG_URL", server.baseUrl()},
                                                     {"CRASHES_CHILD_ANALYTICS", "1"},
                                                     {"CRASHES_CHILD_BUFFER_EVENTS", "3"},
                                                     {"CRASHES_CHILD_BUFFER_ERRORS", "1"}});
    ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
    const auto events = crashed.values("event");
    const auto errors = crashed.values("buffered");
    ASSERT_EQ(events.size(), 3u);
    ASSERT_EQ(errors.size(), 1u);

    for (std::size_t i = 0; i < c.launches.size(); ++i) {
      Launch env = c.launches[i];
      env["CRASHES_CHILD_LOG_URL"] = server.baseUrl();
      const CrashesChildRun next = runCrashesChild(folder.path(), "drain", env);
      EXPECT_TRUE(next.exitedWith(0)) << "launch " << i << " status " << next.status;
      if (i == 0) {
        EXPECT_EQ(arrivalsByType(server)["event"].size(), c.eventsAfterFirst) << "after the first launch";
      }
    }
    auto seen = arrivalsByType(server);
    for (const auto& id : events) EXPECT_EQ(seen["event"][id], 1) << "event " << id;
    EXPECT_EQ(seen["event"].size(), events.size()) << "no other event arrives";
    EXPECT_EQ(seen["handledError"][errors[0]], 1);
  }
}

}  // namespace

// A copy crashes with three handled errors in its buffer; two copies launch at once: one brings
// the buffer back and stores the logs, and is held there before it hears them stored, while the
// other sends what the store holds (those logs among it). The first then goes on and ends, and a
// later launch finds nothing left to bring back: each log arrives once.
TEST(CrashesBufferTwoCopies, LogsBroughtBackBySomeLaunchAreSentByItAloneWhateverSendsThem) {
  kx_test::TempFolder folder("kx-buffer-launches");
  LoopbackHttpServer server(kBufferCollector);
  server.start();
  const std::map<std::string, std::string> url = {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}};
  const CrashesChildRun crashed = runCrashesChild(folder.path(), "segv", url);
  ASSERT_TRUE(crashed.diedBy(SIGSEGV)) << "status " << crashed.status;
  const auto errors = crashed.values("buffered");
  ASSERT_EQ(errors.size(), 3u);

  const fs::path fifo = folder.path() / "stored";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto heldEnv = url;
  heldEnv["CRASHES_CHILD_RECOVERED_WAIT"] = fifo.string();
  heldEnv["CRASHES_CHILD_LABEL"] = "held";
  CrashesChildRun held;
  std::thread heldThread([&] { held = runCrashesChild(folder.path(), "drain", heldEnv); });
  const fs::path told = folder.path() / "told-drain-held";
  bool ready = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !ready && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    const auto lines = bufferTestLines(told);
    ready = std::find(lines.begin(), lines.end(), std::string("ready")) != lines.end();
  }
  auto otherEnv = url;
  otherEnv["CRASHES_CHILD_LABEL"] = "other";
  const CrashesChildRun other = ready ? runCrashesChild(folder.path(), "drain", otherEnv) : CrashesChildRun{};
  {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "no launch waits";
    EXPECT_EQ(::write(fd, "go", 2), 2);
    ::close(fd);
  }
  heldThread.join();
  ASSERT_TRUE(ready) << "the launch never stored a log brought back; status " << held.status;
  EXPECT_TRUE(other.exitedWith(0)) << "status " << other.status;
  EXPECT_TRUE(held.exitedWith(0)) << "status " << held.status;

  const CrashesChildRun last = runCrashesChild(folder.path(), "drain", url);
  EXPECT_TRUE(last.exitedWith(0)) << "status " << last.status;
  auto seen = arrivalsByType(server);
  for (const auto& id : errors) EXPECT_EQ(seen["handledError"][id], 1) << "handled error " << id;
  expectEachCrashOnce(server, {toldPid(crashed)});
}
