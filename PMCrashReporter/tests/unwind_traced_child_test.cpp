// A stopped, traced child walked from the parent: registers from the kernel's
// user_regs_struct, memory read through the child's task port. The truth is the child's own
// backtrace() taken just before it stopped.
#include <gtest/gtest.h>

#include <execinfo.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PMCrashReporter/tests/unwind_live_support.h"
#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"

using namespace unwind_test;

namespace {

struct ChildTruth {
  int count;
  void* frames[kMaxFrames];
};

__attribute__((noinline)) void child_stop_here(int fd) {
  ChildTruth truth;
  truth.count = backtrace(truth.frames, kMaxFrames);
  if (write(fd, &truth, sizeof truth) != sizeof truth) _exit(2);
  ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  raise(SIGSTOP);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void child_outer(int fd) {
  child_stop_here(fd);
  asm volatile("" ::: "memory");
}

}  // namespace

TEST(UnwindTracedChild, StoppedChildWalkedFromItsRegistersAndTask) {
  live_image_list();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child_outer(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  ChildTruth truth;
  const ssize_t n = read(fds[0], &truth, sizeof truth);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, WUNTRACED);
  ASSERT_EQ(n, (ssize_t)sizeof truth);
  ASSERT_TRUE(WIFSTOPPED(status));

  struct user_regs_struct regs;
  ASSERT_EQ(ptrace(PTRACE_GETREGS, pid, nullptr, &regs), 0);
  pmcrash_async_thread_state_t state;
  ASSERT_EQ(BCpmcrash_async_thread_state_init_from_user_regs(&state, &regs), PMCRASH_ERR_NONE);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&state, PMCRASH_X86_64_RIP), regs.rip);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&state, PMCRASH_X86_64_RSP), regs.rsp);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&state, PMCRASH_X86_64_RBX), regs.rbx);

  task_t task = MACH_PORT_NULL;
  ASSERT_EQ(task_for_pid(mach_task_self(), pid, &task), KERN_SUCCESS);
  BCpmframe_cursor_t cursor;
  Walk walk;
  ASSERT_EQ(BCpmframe_cursor_init(&cursor, task, &state, live_image_list()), PMFRAME_ERR_NONE);
  while (walk.count < kMaxFrames && BCpmframe_cursor_next(&cursor) == PMFRAME_ERR_NONE) {
    uint64_t ip;
    BCpmframe_cursor_get_reg(&cursor, PMCRASH_REG_IP, &ip);
    walk.ips[walk.count++] = ip;
  }
  BCpmframe_cursor_free(&cursor);
  mach_port_deallocate(mach_task_self(), task);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);

  // The stop is inside the C library's raise(); from child_stop_here on, the frames are the
  // callers backtrace() saw (the child is a copy of this process, so addresses agree).
  int stop = -1;
  for (int i = 0; i < walk.count && stop < 0; i++)
    if (function_of(walk.ips[i]) == reinterpret_cast<uint64_t>(&child_stop_here)) stop = i;
  ASSERT_GE(stop, 1) << describe(to_vector(walk));
  int first = 0;
  while (first < truth.count &&
         function_of(reinterpret_cast<uint64_t>(truth.frames[first])) != reinterpret_cast<uint64_t>(&child_stop_here))
    first++;
  ASSERT_LT(first, truth.count);
  std::vector<uint64_t> ours = to_vector(walk, stop + 1), theirs = to_vector(truth.frames, truth.count, first + 1);
  EXPECT_EQ(ours, theirs) << "ours:\n" << describe(ours) << "backtrace():\n" << describe(theirs);
}
