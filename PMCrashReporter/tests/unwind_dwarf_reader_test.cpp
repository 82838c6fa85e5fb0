// The DWARF frame reader on a small Mach-O image placed in memory: its __TEXT,__eh_frame is
// mapped and walked (the path of images without a search table).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>

#include "PMCrashReporter/Source/pmcrash_frame_cursor.h"
#include "PMCrashReporter/Source/pmcrash_image_list.h"

namespace {

class PlacedMachO {
 public:
  // `section_name` names the one section of __TEXT (so a test can leave __eh_frame out).
  explicit PlacedMachO(const char* section_name) {
    void* p = mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<uint8_t*>(p);
    memset(base_, 0, 0x2000);
    size_t at = 0;
    auto u32 = [&](uint32_t v) {
      memcpy(base_ + at, &v, 4);
      at += 4;
    };
    auto u64 = [&](uint64_t v) {
      memcpy(base_ + at, &v, 8);
      at += 8;
    };
    auto name16 = [&](const char* n) {
      memset(base_ + at, 0, 16);
      memcpy(base_ + at, n, strlen(n));
      at += 16;
    };
    // Mach header (64-bit), one LC_SEGMENT_64 with one section.
    u32(0xfeedfacf);
    u32(0x01000007);
    u32(3);
    u32(6);
    u32(1);
    u32(72 + 80);
    u32(0);
    u32(0);
    u32(0x19);
    u32(72 + 80);
    name16("__TEXT");
    u64(0);
    u64(0x2000);
    u64(0);
    u64(0x2000);
    u32(5);
    u32(5);
    u32(1);
    u32(0);
    name16(section_name);
    name16("__TEXT");
    u64(0x800);
    u64(52);
    u32(0x800);
    u32(3);
    u32(0);
    u32(0);
    u32(0x6800000b);
    u32(0);
    u32(0);
    u32(0);

    // CIE: "zR" with pc-relative 32-bit pointers; CFA = rsp + 8, return address at CFA - 8.
    const uint8_t cie[] = {20, 0,    0,    0, 0,    0,    0,    0,    1,    'z',  'R', 0,
                           1,  0x78, 0x10, 1, 0x1b, 0x0c, 0x07, 0x08, 0x90, 0x01, 0,   0};
    memcpy(base_ + 0x800, cie, sizeof cie);
    // FDE for [0x100, 0x200): CFA = rsp + 16, rbx at CFA - 16.
    const size_t fde = 0x800 + sizeof cie;
    const int32_t pc_start = (int32_t)(0x100 - (int64_t)(fde + 8));
    uint8_t body[24] = {20, 0, 0, 0};
    const uint32_t cie_pointer = (uint32_t)(fde + 4 - 0x800);
    memcpy(body + 4, &cie_pointer, 4);
    memcpy(body + 8, &pc_start, 4);
    const uint32_t range = 0x100;
    memcpy(body + 12, &range, 4);
    const uint8_t program[] = {0, 0x0e, 0x10, 0x83, 0x02, 0, 0, 0};  // augmentation length 0
    memcpy(body + 16, program, sizeof program);
    memcpy(base_ + fde, body, sizeof body);

    BCpmcrash_nasync_image_list_init(&list_, mach_task_self());
    BCpmcrash_nasync_image_list_append(&list_, address(0), "placed.dylib");
  }
  ~PlacedMachO() {
    BCpmcrash_nasync_image_list_free(&list_);
    munmap(base_, 0x2000);
  }
  uint64_t address(uint64_t offset) const { return reinterpret_cast<uint64_t>(base_) + offset; }
  BCpmcrash_nasync_image_list_t* list() { return &list_; }

 private:
  uint8_t* base_;
  BCpmcrash_nasync_image_list_t list_;
};

pmcrash_async_thread_state_t frame_at(uint64_t ip, uint64_t sp) {
  pmcrash_async_thread_state_t state;
  BCpmcrash_async_thread_state_init(&state, PMCRASH_CPU_TYPE_X86_64);
  BCpmcrash_async_thread_state_set_reg(&state, PMCRASH_X86_64_RIP, ip);
  BCpmcrash_async_thread_state_set_reg(&state, PMCRASH_X86_64_RSP, sp);
  BCpmcrash_async_thread_state_set_reg(&state, PMCRASH_X86_64_RBX, 1);
  state.ip_is_exact = 1;
  return state;
}

}  // namespace

TEST(UnwindDwarfReader, MachOImageWalkedThroughItsMappedEhFrame) {
  PlacedMachO image("__eh_frame");
  uint64_t stack[4] = {0xb0b0, 0x7777, 0, 0};
  const uint64_t sp = reinterpret_cast<uint64_t>(stack);
  pmcrash_async_thread_state_t current = frame_at(image.address(0x150), sp), caller;
  ASSERT_EQ(BCpmframe_cursor_read_dwarf_unwind(mach_task_self(), image.list(), &current, nullptr, &caller),
            PMFRAME_ERR_NONE);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_64_RIP), 0x7777u);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_64_RSP), sp + 16);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_64_RBX), 0xb0b0u);
  EXPECT_FALSE(caller.ip_is_exact);

  // The FDE's end is not covered; outside every FDE the frame goes on to the next reader.
  current = frame_at(image.address(0x200), sp);
  EXPECT_EQ(BCpmframe_cursor_read_dwarf_unwind(mach_task_self(), image.list(), &current, nullptr, &caller),
            PMFRAME_ERR_NOTSUP);
  // A return address just past the function is looked up inside it.
  current.ip_is_exact = 0;
  EXPECT_EQ(BCpmframe_cursor_read_dwarf_unwind(mach_task_self(), image.list(), &current, nullptr, &caller),
            PMFRAME_ERR_NONE);
  // No image at all.
  current = frame_at(0x1234, sp);
  EXPECT_EQ(BCpmframe_cursor_read_dwarf_unwind(mach_task_self(), image.list(), &current, nullptr, &caller),
            PMFRAME_ERR_NOTSUP);
  // Without the stack pointer the rule cannot be applied: the walk ends here for this reader.
  current = frame_at(image.address(0x150), sp);
  BCpmcrash_async_thread_state_clear_reg(&current, PMCRASH_X86_64_RSP);
  EXPECT_EQ(BCpmframe_cursor_read_dwarf_unwind(mach_task_self(), image.list(), &current, nullptr, &caller),
            PMFRAME_ERR_NO_FRAME);
}

TEST(UnwindDwarfReader, ImageWithoutCallFrameSectionsHasNoFrame) {
  PlacedMachO image("__other");
  uint64_t stack[4] = {};
  pmcrash_async_thread_state_t current = frame_at(image.address(0x150), reinterpret_cast<uint64_t>(stack)), caller;
  EXPECT_EQ(BCpmframe_cursor_read_dwarf_unwind(mach_task_self(), image.list(), &current, nullptr, &caller),
            PMFRAME_ERR_NO_FRAME);
}
