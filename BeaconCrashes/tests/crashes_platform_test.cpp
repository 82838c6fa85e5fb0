// The two platform facts the crash service reads: whether a debugger is attached
// (/proc/self/status) and the memory-pressure watch (/proc/pressure/memory).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/app/memory_pressure_source.h"
#include "platform/crash/pm_debugger.h"
#include "platform/exec/manual_executor.h"

namespace {

TEST(CrashesPlatform, ADebuggerIsSeenOnlyWhileOneIsAttached) {
  EXPECT_FALSE(pm_debugger_attached());
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char go = 0;
    (void)!::read(toChild[0], &go, 1);
    const char answer = pm_debugger_attached() ? 'y' : 'n';
    (void)!::write(fromChild[1], &answer, 1);
    ::_exit(0);
  }
  const bool traced = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0;
  const char go = 1;
  (void)!::write(toChild[1], &go, 1);
  char answer = 0;
  ASSERT_EQ(::read(fromChild[0], &answer, 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
  if (!traced) GTEST_SKIP() << "needs privilege: tracing a child process (ptrace) is not allowed here";
  EXPECT_EQ(answer, 'y');
}

TEST(CrashesPlatform, NoPressureInformationMeansNoSource) {
  platform::ManualExecutor executor;
  EXPECT_EQ(platform::MemoryPressureSource::create([] {}, "/nonexistent/pressure/memory"), nullptr);
  // Where the kernel offers a trigger to this process, the watch starts and stops cleanly.
  if (auto source = platform::MemoryPressureSource::create([] {})) {
    source->cancel();
    source->cancel();
  }
}

}  // namespace
