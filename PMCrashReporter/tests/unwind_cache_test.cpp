// The unwinder's per-walk page cache: one kernel read per page, no fault on any address, and
// stack contents never carried from one walk to the next.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "PMCrashReporter/Source/pmcrash_unwind_cache.h"
#include "PMCrashReporter/tests/unwind_live_support.h"

namespace {

// A claimed cache made active for the scope, as a cursor step does.
struct ActiveCache {
  pmunwind_cache_t* cache;
  pmunwind_cache_t* outer;
  ActiveCache() : cache(pmunwind_cache_claim(mach_task_self())), outer(pmunwind_cache_enter(cache)) {}
  ~ActiveCache() {
    pmunwind_cache_leave(outer);
    pmunwind_cache_release(cache);
  }
};

}  // namespace

TEST(UnwindCache, ReadsOfOnePageCostOneKernelRead) {
  static uint64_t words[256] __attribute__((aligned(4096)));
  for (int i = 0; i < 256; i++) words[i] = (uint64_t)i * 3;
  ActiveCache active;
  ASSERT_NE(active.cache, nullptr);
  const uint64_t before = pmunwind_kernel_reads();
  for (int i = 0; i < 256; i++) {
    uint64_t value = 0;
    ASSERT_EQ(pmunwind_read(mach_task_self(), reinterpret_cast<uint64_t>(&words[i]), &value, sizeof value),
              PMCRASH_ERR_NONE);
    EXPECT_EQ(value, (uint64_t)i * 3);
  }
  EXPECT_EQ(pmunwind_kernel_reads() - before, 1u);
}

// Ranges that run into an unmapped page, or lie in one, fail with the kernel's answer.
TEST(UnwindCache, UnreadableRangesFailWithoutFaulting) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* region =
      static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  ASSERT_EQ(munmap(region + page, page), 0);
  region[page - 4] = 0x5a;
  ActiveCache active;
  uint8_t bytes[8];
  const uint64_t base = reinterpret_cast<uint64_t>(region);
  EXPECT_EQ(pmunwind_read(mach_task_self(), base + page - 4, bytes, 4), PMCRASH_ERR_NONE);
  EXPECT_EQ(bytes[0], 0x5a);
  EXPECT_NE(pmunwind_read(mach_task_self(), base + page - 4, bytes, 8), PMCRASH_ERR_NONE);
  EXPECT_NE(pmunwind_read(mach_task_self(), base + page + 16, bytes, 8), PMCRASH_ERR_NONE);
  EXPECT_NE(pmunwind_read(mach_task_self(), UINT64_MAX - 3, bytes, 8), PMCRASH_ERR_NONE);
  EXPECT_NE(pmunwind_read(mach_task_self(), 0, bytes, 8), PMCRASH_ERR_NONE);
  munmap(region, page);
}

// A stack changes between walks: the next walk reads it anew. Image pages (tagged with their
// image record) are the only ones kept.
TEST(UnwindCache, StackPagesLastOneWalk) {
  static uint64_t word __attribute__((aligned(64)));
  word = 1;  // a static, so the same on every run of the test
  const uint64_t address = reinterpret_cast<uint64_t>(&word);
  uint64_t value = 0;
  {
    ActiveCache active;
    ASSERT_EQ(pmunwind_read(mach_task_self(), address, &value, sizeof value), PMCRASH_ERR_NONE);
    EXPECT_EQ(value, 1u);
  }
  word = 2;
  {
    ActiveCache active;
    ASSERT_EQ(pmunwind_read(mach_task_self(), address, &value, sizeof value), PMCRASH_ERR_NONE);
    EXPECT_EQ(value, 2u);
  }
}

// With every cache of the pool claimed, walks still read (uncached).
TEST(UnwindCache, AnExhaustedPoolReadsDirectly) {
  pmunwind_cache_t* claimed[16];
  int count = 0;
  while (count < 16 && (claimed[count] = pmunwind_cache_claim(mach_task_self())) != nullptr) count++;
  EXPECT_LT(count, 16);
  static uint64_t word = 77;
  uint64_t value = 0;
  ActiveCache none;
  EXPECT_EQ(none.cache, nullptr);
  EXPECT_EQ(pmunwind_read(mach_task_self(), reinterpret_cast<uint64_t>(&word), &value, sizeof value), PMCRASH_ERR_NONE);
  EXPECT_EQ(value, 77u);
  for (int i = 0; i < count; i++) pmunwind_cache_release(claimed[i]);
}

namespace {

struct TwoWalks {
  unwind_test::Walk cold, warm;
  uint64_t cold_reads = 0, warm_reads = 0;
};

__attribute__((noinline)) void walk_twice(TwoWalks* walks) {
  pmcrash_async_thread_state_t state;
  BCpmcrash_async_thread_state_init_current(&state);
  pmunwind_cache_drop_kept();
  uint64_t before = pmunwind_kernel_reads();
  unwind_test::walk_from(&state, &walks->cold);
  walks->cold_reads = pmunwind_kernel_reads() - before;
  before = pmunwind_kernel_reads();
  unwind_test::walk_from(&state, &walks->warm);
  walks->warm_reads = pmunwind_kernel_reads() - before;
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) int recurse(int depth, TwoWalks* walks) {
  if (depth == 0) {
    walk_twice(walks);
    return 0;
  }
  int r = recurse(depth - 1, walks);
  asm volatile("" ::: "memory");
  return r + 1;
}

}  // namespace

// A walk that finds image pages and evaluated rules kept from the walk before yields exactly
// the frames of a walk that starts with nothing kept, with fewer kernel reads.
TEST(UnwindCache, AWarmWalkEqualsAColdOne) {
  unwind_test::live_image_list();
  TwoWalks walks;
  recurse(20, &walks);
  ASSERT_GT(walks.cold.count, 20);
  EXPECT_EQ(walks.cold.end, PMFRAME_ERR_NO_FRAME);
  EXPECT_EQ(walks.warm.end, walks.cold.end);
  EXPECT_EQ(unwind_test::to_vector(walks.warm), unwind_test::to_vector(walks.cold));
  EXPECT_LT(walks.warm_reads, walks.cold_reads);
}
