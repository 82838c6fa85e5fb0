// Memory objects over real pages: windows across page boundaries, partial windows, unmapped
// versus unreadable pages, bounds checks, and copy semantics.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "PMCrashReporter/Source/pmcrash_async_mobject.h"
#include "PMCrashReporter/tests/readers_stderr_capture.h"

namespace {

// Four pages: 0 and 1 readable with a byte pattern, 2 PROT_NONE, 3 unmapped.
class MobjectPages : public ::testing::Test {
 protected:
  // The pattern i*7 is truncated to a byte, so neighboring offsets differ and windows at the wrong
  // offset fail memcmp.
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<uint8_t*>(mmap(nullptr, page_ * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, base_);
    for (size_t i = 0; i < page_ * 2; ++i) base_[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(0, mprotect(base_ + 2 * page_, page_, PROT_NONE));
    ASSERT_EQ(0, munmap(base_ + 3 * page_, page_));
    // The count of memory-entry ports is taken after setup, so TearDown can check that every
    // init/free pair gave its entries back.
    entries_before_ = pm_memory_entries_in_use();
  }
  void TearDown() override {
    // Page 3 was already unmapped in SetUp, so only the first three pages are released here.
    munmap(base_, page_ * 3);
    EXPECT_EQ(entries_before_, pm_memory_entries_in_use()) << "memory entry ports leaked";
  }
  pm_vm_address_t addr(size_t offset) const { return reinterpret_cast<pm_vm_address_t>(base_) + offset; }

  size_t page_ = 0;
  uint8_t* base_ = nullptr;
  int entries_before_ = 0;
};

}  // namespace

TEST_F(MobjectPages, WindowAcrossAPageBoundaryMapsTwoPages) {
  pmcrash_async_mobject_t mobj;
  // Ten bytes starting four before the page end cross into page 1. Both pages are mapped, and the
  // local pointer sits page_ - 4 bytes into the mapping.
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_init(&mobj, mach_task_self(), addr(page_ - 4), 10, true));
  EXPECT_EQ(10u, BCpmcrash_async_mobject_length(&mobj));
  EXPECT_EQ(2 * page_, mobj.mapped_length);
  EXPECT_EQ(mobj.mapped_address + page_ - 4, mobj.local_address);
  EXPECT_EQ(addr(page_ - 4), BCpmcrash_async_mobject_base_address(&mobj));
  EXPECT_EQ(mach_task_self(), BCpmcrash_async_mobject_task(&mobj));
  auto* local = static_cast<uint8_t*>(BCpmcrash_async_mobject_remap_address(&mobj, addr(page_ - 4), 0, 10));
  ASSERT_NE(nullptr, local);
  EXPECT_EQ(0, memcmp(local, base_ + page_ - 4, 10));
  EXPECT_NE(local, base_ + page_ - 4) << "the window is a copy, not the original pages";
  // The slide converts local to remote addresses: remote minus local.
  EXPECT_EQ(static_cast<pm_vm_off_t>(addr(page_ - 4) - mobj.local_address), mobj.slide);
  BCpmcrash_async_mobject_free(&mobj);
}

TEST_F(MobjectPages, WindowIsACopyTakenAtMappingTime) {
  pmcrash_async_mobject_t mobj;
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_init(&mobj, mach_task_self(), addr(0), 16, true));
  uint8_t before = base_[3];
  // The original byte is changed after the window was taken; the read must still return the
  // earlier value.
  base_[3] = static_cast<uint8_t>(before + 1);
  uint8_t seen = 0;
  EXPECT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_read_uint8(&mobj, addr(3), 0, &seen));
  EXPECT_EQ(before, seen);
  BCpmcrash_async_mobject_free(&mobj);
}

TEST_F(MobjectPages, PartialWindowStopsAtTheFirstUnreadablePage) {
  pmcrash_async_mobject_t mobj;
  ASSERT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_mobject_init(&mobj, mach_task_self(), addr(page_ + 100), 3 * page_, false));
  EXPECT_EQ(page_ - 100, BCpmcrash_async_mobject_length(&mobj));
  EXPECT_EQ(page_, mobj.mapped_length);
  BCpmcrash_async_mobject_free(&mobj);
}

TEST_F(MobjectPages, UnreadableFirstPageFailsAndLogs) {
  pmcrash_async_mobject_t mobj;
  ReadersStderrCapture capture;
  // Both a PROT_NONE page and an unmapped page fail when the very first page cannot be mapped. The
  // log shows the requested unaligned address, not the page start.
  EXPECT_EQ(PMCRASH_ERR_NOMEM, BCpmcrash_async_mobject_init(&mobj, mach_task_self(), addr(2 * page_ + 8), 16, false));
  EXPECT_EQ(PMCRASH_ERR_NOMEM, BCpmcrash_async_mobject_init(&mobj, mach_task_self(), addr(3 * page_), 16, false));
  std::string out = capture.text();
  EXPECT_NE(std::string::npos, out.find("pmcrash_async_mobject_remap_pages_workaround"));
  char expected[64];
  snprintf(expected, sizeof expected, "No mappable pages found at 0x%llx", (unsigned long long)addr(2 * page_ + 8));
  EXPECT_NE(std::string::npos, out.find(expected)) << out;
}

TEST_F(MobjectPages, RequireFullFailsOnAnyMissingPageAndLeavesNothing) {
  // Other users of the task (a reporter enabled earlier in this process) may hold references of
  // their own; a failed init must only leave the count as it found it.
  const int32_t before = pm_task_send_refs(mach_task_self());
  pmcrash_async_mobject_t mobj;
  ReadersStderrCapture capture;
  // Each request reaches page 2, and the second also reaches the unmapped page 3. With
  // require_full both fail even though earlier pages are readable.
  EXPECT_EQ(PMCRASH_ERR_NOMEM, BCpmcrash_async_mobject_init(&mobj, mach_task_self(), addr(page_), 2 * page_, true));
  EXPECT_EQ(PMCRASH_ERR_NOMEM, BCpmcrash_async_mobject_init(&mobj, mach_task_self(), addr(0), 4 * page_, true));
  EXPECT_EQ(before, pm_task_send_refs(mach_task_self()));
}

TEST_F(MobjectPages, AddressRangeWrappingPastTheTopFailsWithoutReading) {
  pmcrash_async_mobject_t mobj;
  // UINT64_MAX - 15 + 32 passes the top of the address space, so both modes fail before any page
  // is touched.
  EXPECT_EQ(PMCRASH_ERR_NOMEM, BCpmcrash_async_mobject_init(&mobj, mach_task_self(), UINT64_MAX - 15, 32, true));
  EXPECT_EQ(PMCRASH_ERR_NOMEM, BCpmcrash_async_mobject_init(&mobj, mach_task_self(), UINT64_MAX - 15, 32, false));
}

TEST_F(MobjectPages, TypedReadsAndBoundsChecks) {
  pmcrash_async_mobject_t mobj;
  // A 32-byte window at offset 64, so valid reads must end at addr(96).
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_init(&mobj, mach_task_self(), addr(64), 32, true));
  const auto* direct = BCpmcrash_async_byteorder_direct();
  uint32_t v32 = 0;
  uint32_t expected32;
  memcpy(&expected32, base_ + 64 + 28, 4);
  // Offset 28 plus 4 bytes ends exactly at the window's end. Offset 29 needs one byte past it, and
  // -1 starts before it; both are refused.
  EXPECT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_read_uint32(&mobj, direct, addr(64), 28, &v32));
  EXPECT_EQ(expected32, v32);
  EXPECT_EQ(PMCRASH_ERR_INVAL, BCpmcrash_async_mobject_read_uint32(&mobj, direct, addr(64), 29, &v32));
  EXPECT_EQ(PMCRASH_ERR_INVAL, BCpmcrash_async_mobject_read_uint32(&mobj, direct, addr(64), -1, &v32));
  uint64_t v64 = 0;
  uint64_t expected64;
  memcpy(&expected64, base_ + 64 + 8, 8);
  EXPECT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_mobject_read_uint64(&mobj, BCpmcrash_async_byteorder_swapped(), addr(72), 0, &v64));
  EXPECT_EQ(__builtin_bswap64(expected64), v64);
  uint16_t v16 = 0;
  // addr(94) is window offset 30, so a 16-bit read uses the last two bytes. addr(95) would need
  // byte 32.
  EXPECT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_read_uint16(&mobj, direct, addr(94), 0, &v16));
  EXPECT_EQ(PMCRASH_ERR_INVAL, BCpmcrash_async_mobject_read_uint16(&mobj, direct, addr(95), 0, &v16));

  EXPECT_EQ(nullptr, BCpmcrash_async_mobject_remap_address(&mobj, addr(64), -4, 4));
  // A zero-length range starting exactly at the end is accepted.
  EXPECT_NE(nullptr, BCpmcrash_async_mobject_remap_address(&mobj, addr(96), 0, 0)) << "empty range at the end";
  // UINT64_MAX - 3 plus 8 wraps, so the address is refused rather than compared after wrapping.
  EXPECT_EQ(nullptr, BCpmcrash_async_mobject_remap_address(&mobj, UINT64_MAX - 3, 8, 1));
  // Offsets that overflow the pointer sum are rejected. Offset 31 with length 1 is the last byte,
  // and length 2 runs one past the end.
  EXPECT_FALSE(BCpmcrash_async_mobject_verify_local_pointer(&mobj, mobj.local_address, INT64_MAX, 1));
  EXPECT_FALSE(BCpmcrash_async_mobject_verify_local_pointer(&mobj, UINTPTR_MAX - 2, 0, 8));
  EXPECT_TRUE(BCpmcrash_async_mobject_verify_local_pointer(&mobj, mobj.local_address, 31, 1));
  EXPECT_FALSE(BCpmcrash_async_mobject_verify_local_pointer(&mobj, mobj.local_address, 31, 2));
  BCpmcrash_async_mobject_free(&mobj);
}

TEST_F(MobjectPages, HoldsOneTaskReferenceUntilFreed) {
  task_t self = mach_task_self();
  int32_t before = pm_task_send_refs(self);
  pmcrash_async_mobject_t mobj;
  ASSERT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_mobject_init(&mobj, self, addr(0), 8, true));
  // A live memory object holds one extra send right on the task, and free returns it.
  EXPECT_EQ(before + 1, pm_task_send_refs(self));
  BCpmcrash_async_mobject_free(&mobj);
  EXPECT_EQ(before, pm_task_send_refs(self));
}
