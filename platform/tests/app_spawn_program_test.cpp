// A program this process starts holds standard input, output and error and nothing else, whatever
// this process had open without close-on-exec; a program that is not there says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "platform/app/spawn_program.h"
#include "platform/testing/process_descriptors.h"

namespace {

TEST(SpawnProgram, TheChildHoldsOnlyStandardInputOutputAndError) {
  // Held here as a library holds its own: a pipe and a socket pair, neither close-on-exec.
  int pipeFds[2], pair[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(kx_test::openDescriptors(::getpid()).count(pair[1]));

  const platform::SpawnedProgram child = platform::spawnProgram({"sleep", "60"});
  ASSERT_EQ(child.error, 0) << std::strerror(child.error);
  ASSERT_GT(child.pid, 0);
  // Once sleep sleeps, its loader is done: the table is the one it keeps.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!kx_test::sleepsInClockNanosleep(child.pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(kx_test::sleepsInClockNanosleep(child.pid)) << "sleep never slept";
  const auto fds = kx_test::openDescriptors(child.pid);
  std::set<int> numbers;
  for (const auto& [fd, target] : fds) numbers.insert(fd);
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2})) << ::testing::PrintToString(fds);
  ::kill(child.pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  for (int fd : {pipeFds[0], pipeFds[1], pair[0], pair[1]}) ::close(fd);
}

TEST(SpawnProgram, AProgramThatIsNotThereIsNoSuchFile) {
  const platform::SpawnedProgram child = platform::spawnProgram({"kx-no-such-program-anywhere"});
  EXPECT_EQ(child.error, ENOENT);
  EXPECT_EQ(child.pid, 0);
  EXPECT_EQ(platform::spawnProgram({}).error, EINVAL);
}

}  // namespace
