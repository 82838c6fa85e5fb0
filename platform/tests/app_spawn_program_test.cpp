// A program this process starts holds standard input, output and error and nothing else, whatever
// this process had open without close-on-exec; a program that is not there says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/app/spawn_program.h"

namespace {

// The descriptors the kernel shows open in a process.
std::set<std::string> openDescriptors(pid_t pid) {
  std::set<std::string> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds.insert(entry.path().filename().string());
  return fds;
}

TEST(SpawnProgram, TheChildHoldsOnlyStandardInputOutputAndError) {
  // Held here as a library holds its own: a pipe and a socket pair, neither close-on-exec.
  int pipeFds[2], pair[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(openDescriptors(::getpid()).count(std::to_string(pair[1])));

  const platform::SpawnedProgram child = platform::spawnProgram({"sleep", "60"});
  ASSERT_EQ(child.error, 0) << std::strerror(child.error);
  ASSERT_GT(child.pid, 0);
  // The call returned once sleep runs in the child: its table is the one it keeps.
  EXPECT_EQ(openDescriptors(child.pid), (std::set<std::string>{"0", "1", "2"}));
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
