// A walk allocates nothing: the engine tests' counting allocator counts every allocation while
// a walk goes through project code, the C library (qsort) and a signal trampoline.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cstring>

#include "PMCrashReporter/tests/pmcrash_alloc_counter.h"
#include "PMCrashReporter/tests/unwind_live_support.h"
#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"

using namespace unwind_test;

namespace {

// The count starts at -1, so a walk that never ran leaves a value that fails the zero-allocation
// checks instead of passing them.
struct CountedWalk {
  Walk walk;
  long allocations = -1;
};

// The counter is created after the thread state is captured, so only what walk_from allocates is
// counted, and the count is read before the counter goes out of scope.
__attribute__((noinline)) void walk_counting(CountedWalk* out) {
  pmcrash_async_thread_state_t state;
  BCpmcrash_async_thread_state_init_current(&state);
  PMCrashAllocationCounter counter;
  walk_from(&state, &out->walk);
  out->allocations = (long)counter.count();
}

// This is set just before qsort or raise. The comparator clears it after its first call, so one
// walk is recorded however many comparisons qsort makes.
CountedWalk* g_counted;

int counting_compare(const void* a, const void* b) {
  if (g_counted != nullptr) {
    walk_counting(g_counted);
    g_counted = nullptr;
  }
  // A plain difference is enough here because the sorted values are small and cannot overflow an
  // int.
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// The walk starts inside signal delivery, so it must step back through the signal trampoline to
// reach the test.
void counting_handler(int) { walk_counting(g_counted); }

}  // namespace

TEST(UnwindNoAllocation, WalksAllocateNothing) {
  live_image_list();

  // The counter itself works.
  {
    PMCrashAllocationCounter counter;
    // The volatile pointer keeps the malloc/free pair from being optimised away, so this proves
    // the counter sees allocations at all.
    void* volatile p = malloc(32);
    free(p);
    ASSERT_GE(counter.count(), 1u);
  }

  CountedWalk plain;
  walk_counting(&plain);
  EXPECT_GT(plain.walk.count, 3);
  EXPECT_EQ(plain.allocations, 0);

  CountedWalk sorted;
  g_counted = &sorted;
  int values[] = {4, 2, 3, 1};
  qsort(values, 4, sizeof(int), counting_compare);
  EXPECT_GT(sorted.walk.count, 4);
  EXPECT_EQ(sorted.allocations, 0);

  CountedWalk signalled;
  g_counted = &signalled;
  struct sigaction action, previous;
  memset(&action, 0, sizeof action);
  action.sa_handler = counting_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, &previous);
  // raise delivers the signal to this single thread before it returns, so signalled is filled in
  // by the time the old action is restored.
  raise(SIGUSR1);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GT(signalled.walk.count, 4);
  EXPECT_EQ(signalled.allocations, 0);
}
