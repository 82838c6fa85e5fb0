// A traced child process as a second kind of task: its memory is read through the same calls,
// and unmapped pages are told from unreadable ones by its memory map.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PMCrashReporter/Source/pmcrash_async_mobject.h"

namespace {

struct ChildPages {
  uint64_t readable;    // two readable pages with a pattern
  uint64_t protected_;  // a PROT_NONE page
  uint64_t unmapped;    // a page that was unmapped
};

// Forks a child that prepares its pages, reports their addresses and stops itself under ptrace.
pid_t start_child(ChildPages* pages) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* p =
        static_cast<uint8_t*>(mmap(nullptr, page * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (size_t i = 0; i < page * 2; ++i) p[i] = static_cast<uint8_t>(i * 11);
    mprotect(p + 2 * page, page, PROT_NONE);
    munmap(p + 3 * page, page);
    ChildPages out{reinterpret_cast<uint64_t>(p), reinterpret_cast<uint64_t>(p + 2 * page),
                   reinterpret_cast<uint64_t>(p + 3 * page)};
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    if (write(fds[1], &out, sizeof out) != sizeof out) _exit(2);
    raise(SIGSTOP);
    pause();
    _exit(0);
  }
  close(fds[1]);
  ssize_t n = read(fds[0], pages, sizeof *pages);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, WUNTRACED);
  if (n != sizeof *pages || !WIFSTOPPED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return pid;
}

}  // namespace

TEST(ReadersTracedTask, ChildMemoryIsReadThroughItsTaskPort) {
  ChildPages pages;
  pid_t pid = start_child(&pages);
  ASSERT_GT(pid, 0);
  task_t task = MACH_PORT_NULL;
  ASSERT_EQ(KERN_SUCCESS, task_for_pid(mach_task_self(), pid, &task));
  EXPECT_EQ(pid, pm_task_pid(task));
  EXPECT_NE(mach_task_self(), task);
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

  uint8_t b = 0;
  EXPECT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_task_read_uint8(task, pages.readable, 7, &b));
  EXPECT_EQ(static_cast<uint8_t>(7 * 11), b);
  EXPECT_EQ(PMCRASH_ERR_ACCESS, BCpmcrash_async_task_read_uint8(task, pages.protected_, 0, &b));
  EXPECT_EQ(PMCRASH_ERR_NOTFOUND, BCpmcrash_async_task_read_uint8(task, pages.unmapped, 0, &b));

  pmcrash_async_mobject_t mobj;
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_init(&mobj, task, pages.readable + page - 8, 16, true));
  uint64_t v = 0;
  EXPECT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_read_uint64(&mobj, BCpmcrash_async_byteorder_direct(),
                                                                  pages.readable + page, 0, &v));
  uint64_t expected = 0;
  for (int i = 7; i >= 0; --i) expected = (expected << 8) | static_cast<uint8_t>((page + i) * 11);
  EXPECT_EQ(expected, v);
  BCpmcrash_async_mobject_free(&mobj);
  // A window running into the protected page is cut to the readable pages.
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_init(&mobj, task, pages.readable + 100, 4 * page, false));
  EXPECT_EQ(2 * page - 100, BCpmcrash_async_mobject_length(&mobj));
  BCpmcrash_async_mobject_free(&mobj);
  EXPECT_EQ(PMCRASH_ERR_NOMEM, BCpmcrash_async_mobject_init(&mobj, task, pages.readable, 3 * page, true));

  EXPECT_EQ(KERN_SUCCESS, mach_port_deallocate(mach_task_self(), task));
  EXPECT_EQ(0, pm_task_send_refs(task));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // The task of a process that is gone cannot be read.
  EXPECT_NE(PMCRASH_ERR_NONE, BCpmcrash_async_task_read_uint8(task, pages.readable, 0, &b));
}
