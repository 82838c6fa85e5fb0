// The compact unwind reader against an outside truth (llvm-objdump-14 --unwind-info of the
// committed Mach-O images) and the decoding and application of its encodings.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_async_compact_unwind.h"
#include "PMCrashReporter/tests/unwind_test_support.h"

using namespace unwind_test;

namespace {

// One function of the dump: its offset in the image and its 32-bit compact encoding.
struct UnwindDumpFunction {
  uint64_t offset;
  uint32_t encoding;
};

// Second-level entries of the dump, in table order.
std::vector<UnwindDumpFunction> parse_unwind_dump(const std::string& text) {
  // Lines before the "Second level indices:" heading are ignored. They hold the header and the
  // first-level index, not per-function entries.
  std::vector<UnwindDumpFunction> out;
  bool second_level = false;
  for (const std::string& line : split_lines(text)) {
    if (line.find("Second level indices:") != std::string::npos) {
      second_level = true;
      continue;
    }
    if (!second_level) continue;
    unsigned long long off;
    unsigned idx, enc;
    // Compressed pages print "encoding[N]=0x..." and regular pages print "encoding=0x...". Either
    // form is accepted. In the first form, the encoding index overwrites idx and is not kept.
    if (sscanf(line.c_str(), " [%u]: function offset=0x%llx, encoding[%u]=0x%x", &idx, &off, &idx, &enc) == 4 ||
        sscanf(line.c_str(), " [%u]: function offset=0x%llx, encoding=0x%x", &idx, &off, &enc) == 3)
      out.push_back({off, enc});
  }
  return out;
}

struct SectionInfo {
  uint64_t address = 0, size = 0;
};

// Looks up a section in llvm-objdump's section header listing, given as index, name, size and
// address. When the name occurs more than once, the last line wins. A missing section gives size
// 0.
SectionInfo find_section(const std::string& section_headers, const std::string& name) {
  SectionInfo info;
  for (const std::string& line : split_lines(section_headers)) {
    char n[64];
    unsigned idx;
    unsigned long long size, vma;
    // %63s fits the 64-byte n with its terminator.
    if (sscanf(line.c_str(), " %u %63s %llx %llx", &idx, n, &size, &vma) == 4 && name == n) {
      info.address = vma;
      info.size = size;
    }
  }
  return info;
}

// Loads a committed dylib with its unwind dump, disassembly and section headers. The reader can
// then be aimed at the __unwind_info bytes inside the file's copy in memory.
class MachOImageFile {
 public:
  explicit MachOImageFile(const std::string& name) {
    const std::string base = fixtures_dir() + "/" + name;
    bytes_ = read_file(base + ".dylib");
    unwind_dump_ = read_file(base + ".unwind-info.txt");
    disasm_ = read_file(base + ".disasm.txt");
    unwind_info_ = find_section(read_file(base + ".section-headers.txt"), "__unwind_info");
    // The CPU type is chosen from the fixture name: any name containing "arm64" is arm64, anything
    // else x86-64.
    cpu_type_ = name.find("arm64") != std::string::npos ? PMCRASH_CPU_TYPE_ARM64 : PMCRASH_CPU_TYPE_X86_64;
  }
  // The file's bytes; its __TEXT segment starts at file offset 0, so a section's address is
  // its offset in the file.
  uint64_t address(uint64_t offset) const { return reinterpret_cast<uint64_t>(bytes_.data()) + offset; }
  const std::string& unwind_dump() const { return unwind_dump_; }
  const std::string& disasm() const { return disasm_; }
  SectionInfo unwind_info() const { return unwind_info_; }
  uint32_t cpu_type() const { return cpu_type_; }
  // False if the dylib is missing or its section headers list no __unwind_info. Tests assert this
  // before using the image.
  bool loaded() const { return !bytes_.empty() && unwind_info_.size != 0; }

 private:
  std::string bytes_, unwind_dump_, disasm_;
  SectionInfo unwind_info_;
  uint32_t cpu_type_;
};

}  // namespace

// Each second-level entry that llvm-objdump lists must be found by the reader, with the same
// function start and encoding.
TEST(UnwindCompact, EveryFunctionOfEveryCommittedImageMatchesObjdump) {
  for (const char* name :
       {"libkxunwind_x86_64", "libkxunwind_arm64", "libkxsymbols_x86_64", "libkxobjc_x86_64", "libkxobjc_arm64"}) {
    SCOPED_TRACE(name);
    MachOImageFile image(name);
    ASSERT_TRUE(image.loaded());
    std::vector<UnwindDumpFunction> functions = parse_unwind_dump(image.unwind_dump());
    ASSERT_FALSE(functions.empty());

    // The mobject covers exactly the __unwind_info section of the file's bytes.
    pmcrash_async_mobject_t mobj;
    ASSERT_EQ(BCpmcrash_async_mobject_init(&mobj, mach_task_self(), image.address(image.unwind_info().address),
                                           image.unwind_info().size, true),
              PMCRASH_ERR_NONE);
    BCpmcrash_async_cfe_reader_t reader;
    ASSERT_EQ(BCpmcrash_async_cfe_reader_init(&reader, &mobj, image.cpu_type()), PMCRASH_ERR_NONE);

    for (size_t i = 0; i < functions.size(); i++) {
      const UnwindDumpFunction& f = functions[i];
      // The function's first byte, and its last byte before the next function.
      std::vector<uint64_t> pcs = {f.offset};
      // The last byte before the next function is added only when it differs from the first byte.
      // For a one-byte function, the first byte alone is tested.
      if (i + 1 < functions.size() && functions[i + 1].offset > f.offset + 1)
        pcs.push_back(functions[i + 1].offset - 1);
      for (uint64_t pc : pcs) {
        pm_vm_address_t function_base = 0;
        uint32_t encoding = 0;
        ASSERT_EQ(BCpmcrash_async_cfe_reader_find_pc(&reader, pc, &function_base, &encoding), PMCRASH_ERR_NONE)
            << std::hex << pc;
        // The reader reports function starts as offsets, so they compare directly with the dump's
        // offsets.
        EXPECT_EQ(function_base, f.offset) << std::hex << pc;
        EXPECT_EQ(encoding, f.encoding) << std::hex << pc;
      }
      BCpmcrash_async_cfe_entry_t entry;
      // Each encoding that occurs in the committed images must be accepted by the decoder.
      EXPECT_EQ(BCpmcrash_async_cfe_entry_init(&entry, image.cpu_type(), f.encoding), PMCRASH_ERR_NONE)
          << std::hex << f.encoding;
    }

    // Below the first function there is nothing.
    if (functions.front().offset > 0) {
      pm_vm_address_t function_base;
      uint32_t encoding;
      // One byte below the first function, no entry applies.
      EXPECT_EQ(BCpmcrash_async_cfe_reader_find_pc(&reader, functions.front().offset - 1, &function_base, &encoding),
                PMCRASH_ERR_NOTFOUND);
    }
    BCpmcrash_async_mobject_free(&mobj);
  }
}

// The frameless function with a 4 KiB frame: its encoding says where in the code the stack size
// is, the reader takes the 32-bit value from there (the operand of the "subq $4096, %rsp" of the
// disassembly) and restores the three registers it pushed.
TEST(UnwindCompact, StackSizeFromCodeReadsTheSubImmediateAndRestoresTheListedRegisters) {
  MachOImageFile image("libkxunwind_x86_64");
  ASSERT_TRUE(image.loaded());
  uint32_t encoding = 0;
  // 0x760 is the offset of _uf_nofp_indirect in the dump.
  for (const UnwindDumpFunction& f : parse_unwind_dump(image.unwind_dump()))
    if (f.offset == 0x760) encoding = f.encoding;
  ASSERT_EQ(encoding, 0x03088c0au);

  // Outside truth: the disassembly of _uf_nofp_indirect.
  const std::string& d = image.disasm();
  size_t at = d.find("_uf_nofp_indirect:");
  ASSERT_NE(at, std::string::npos);
  unsigned long long sub_immediate = 0;
  int pushes = 0;
  std::vector<std::string> pushed;
  // Scans from the function's label: it collects the pushed registers in order and stops at the
  // first "subq $N, %rsp".
  for (const std::string& line : split_lines(d.substr(at))) {
    char reg[16];
    unsigned long long addr, imm;
    // %% matches the '%' that precedes register names in AT&T syntax.
    if (sscanf(line.c_str(), " %llx: pushq %%%15s", &addr, reg) == 2) {
      pushes++;
      pushed.push_back(reg);
    } else if (sscanf(line.c_str(), " %llx: subq $%llu, %%rsp", &addr, &imm) == 2) {
      sub_immediate = imm;
      break;
    }
  }
  ASSERT_EQ(sub_immediate, 4096u);
  ASSERT_EQ(pushed, (std::vector<std::string>{"r15", "r14", "rbx"}));

  BCpmcrash_async_cfe_entry_t entry;
  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&entry, PMCRASH_CPU_TYPE_X86_64, encoding), PMCRASH_ERR_NONE);
  EXPECT_EQ(BCpmcrash_async_cfe_entry_type(&entry), PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_INDIRECT);
  // 8 bytes per pushed register, plus 8 for the return address. With the three pushes this is 32.
  EXPECT_EQ(BCpmcrash_async_cfe_entry_stack_adjust(&entry), (uint32_t)(pushes + 1) * 8);

  // A stack as the function leaves it at its call: [sp, sp+4096) locals, then rbx, r14, r15
  // (pushed in reverse), then the return address.
  std::vector<uint64_t> stack((4096 + 32) / 8, 0);
  // The stack is 516 words: 4096 bytes of locals, then three saved registers and the return
  // address.
  const uint64_t sp = reinterpret_cast<uint64_t>(stack.data());
  stack[4096 / 8 + 0] = 0xb0b0;  // rbx
  stack[4096 / 8 + 1] = 0x1414;  // r14
  stack[4096 / 8 + 2] = 0x1515;  // r15
  stack[4096 / 8 + 3] = 0x7777;  // return address

  pmcrash_async_thread_state_t current, caller;
  BCpmcrash_async_thread_state_init(&current, PMCRASH_CPU_TYPE_X86_64);
  BCpmcrash_async_thread_state_set_reg(&current, PMCRASH_X86_64_RSP, sp);
  BCpmcrash_async_thread_state_set_reg(&current, PMCRASH_X86_64_RIP, image.address(0x788));
  ASSERT_EQ(BCpmcrash_async_cfe_entry_apply(mach_task_self(), image.address(0x760), &current, &entry, &caller),
            PMCRASH_ERR_NONE);
  // The caller's stack pointer is past the locals, the three saved registers and the return
  // address: sp + 4096 + 32.
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_64_RSP), sp + 4096 + 32);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_64_RIP), 0x7777u);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_64_RBX), 0xb0b0u);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_64_R14), 0x1414u);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_64_R15), 0x1515u);
  // Only registers the entry lists are restored. RAX stays unknown in the caller's state.
  EXPECT_FALSE(BCpmcrash_async_thread_state_has_reg(&caller, PMCRASH_X86_64_RAX));
}

TEST(UnwindCompact, EncodingsDecodeIntoTheirFields) {
  BCpmcrash_async_cfe_entry_t e;
  uint32_t regs[10];

  // Bits 16-23 hold 2, giving an offset of -16: two 8-byte words below the frame pointer. The low
  // register field 1 is rbx, and the next field, 0x11 >> 3 = 2, is r12.
  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&e, PMCRASH_CPU_TYPE_X86_64, 0x01020011), PMCRASH_ERR_NONE);
  EXPECT_EQ(BCpmcrash_async_cfe_entry_type(&e), PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR);
  EXPECT_EQ(BCpmcrash_async_cfe_entry_stack_offset(&e), -16);
  ASSERT_EQ(BCpmcrash_async_cfe_entry_register_count(&e), 2u);
  BCpmcrash_async_cfe_entry_register_list(&e, regs);
  EXPECT_EQ(regs[0], (uint32_t)PMCRASH_X86_64_RBX);
  EXPECT_EQ(regs[1], (uint32_t)PMCRASH_X86_64_R12);

  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&e, PMCRASH_CPU_TYPE_X86_64, 0x01010005), PMCRASH_ERR_NONE);
  // Offset byte 1 gives -8, and the single register field 5 is r15.
  EXPECT_EQ(BCpmcrash_async_cfe_entry_stack_offset(&e), -8);
  ASSERT_EQ(BCpmcrash_async_cfe_entry_register_count(&e), 1u);
  BCpmcrash_async_cfe_entry_register_list(&e, regs);
  EXPECT_EQ(regs[0], (uint32_t)PMCRASH_X86_64_R15);

  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&e, PMCRASH_CPU_TYPE_X86_64, 0x02020000), PMCRASH_ERR_NONE);
  EXPECT_EQ(BCpmcrash_async_cfe_entry_type(&e), PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_IMMD);
  EXPECT_EQ(BCpmcrash_async_cfe_entry_stack_offset(&e), 16);
  EXPECT_EQ(BCpmcrash_async_cfe_entry_register_count(&e), 0u);

  // FRAME_INDIRECT with bits 16-23 = 5 and bits 13-15 = 1.
  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&e, PMCRASH_CPU_TYPE_X86_64, 0x03052000), PMCRASH_ERR_NONE);
  // For FRAME_INDIRECT, stack_offset is the raw byte value 5, not scaled. That is where in the
  // code the stack size is read.
  EXPECT_EQ(BCpmcrash_async_cfe_entry_stack_offset(&e), 5);
  // Bits 13-15 hold 1, so the adjust is 1 × 8 bytes.
  EXPECT_EQ(BCpmcrash_async_cfe_entry_stack_adjust(&e), 8u);

  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&e, PMCRASH_CPU_TYPE_X86_64, 0x04001234), PMCRASH_ERR_NONE);
  EXPECT_EQ(BCpmcrash_async_cfe_entry_type(&e), PMCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF);
  // For DWARF entries, the low 24 bits are returned as they are: 0x1234.
  EXPECT_EQ(BCpmcrash_async_cfe_entry_stack_offset(&e), 0x1234);

  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&e, PMCRASH_CPU_TYPE_X86_64, 0), PMCRASH_ERR_NONE);
  EXPECT_EQ(BCpmcrash_async_cfe_entry_type(&e), PMCRASH_ASYNC_CFE_ENTRY_TYPE_NONE);

  // Mode 5 is not a known mode, so it is rejected.
  EXPECT_EQ(BCpmcrash_async_cfe_entry_init(&e, PMCRASH_CPU_TYPE_X86_64, 0x05000000), PMCRASH_ERR_NOTSUP);
  // 12 is not a CPU type the decoder handles, so init fails whatever the encoding.
  EXPECT_EQ(BCpmcrash_async_cfe_entry_init(&e, 12, 0x01000000), PMCRASH_ERR_NOTSUP);
}

TEST(UnwindCompact, ApplyingImmediateFramelessAndDwarfEntries) {
  uint64_t stack[4] = {0x1111, 0x9999, 0x2222, 0};
  pmcrash_async_thread_state_t current, caller;
  BCpmcrash_async_thread_state_init(&current, PMCRASH_CPU_TYPE_X86_64);
  BCpmcrash_async_thread_state_set_reg(&current, PMCRASH_X86_64_RSP, reinterpret_cast<uint64_t>(stack));
  BCpmcrash_async_thread_state_set_reg(&current, PMCRASH_X86_64_RIP, 0x5000);

  // Stack size 16: the caller's stack pointer is 16 bytes up, the return address 8 below it.
  BCpmcrash_async_cfe_entry_t immd;
  // Frameless with a stack size of 2 words: 16 bytes on x86-64.
  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&immd, PMCRASH_CPU_TYPE_X86_64, 0x02020000), PMCRASH_ERR_NONE);
  ASSERT_EQ(BCpmcrash_async_cfe_entry_apply(mach_task_self(), 0x4000, &current, &immd, &caller), PMCRASH_ERR_NONE);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_64_RSP), reinterpret_cast<uint64_t>(stack) + 16);
  // The return address comes from stack[1], 8 bytes below the caller's stack pointer at stack +
  // 16.
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_64_RIP), 0x9999u);

  // "See DWARF" and "no information" entries are not applied here.
  BCpmcrash_async_cfe_entry_t dwarf, none;
  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&dwarf, PMCRASH_CPU_TYPE_X86_64, 0x04000010), PMCRASH_ERR_NONE);
  // DWARF entries need the DWARF reader; this call returns NOTSUP rather than guessing a frame.
  EXPECT_EQ(BCpmcrash_async_cfe_entry_apply(mach_task_self(), 0x4000, &current, &dwarf, &caller), PMCRASH_ERR_NOTSUP);
  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&none, PMCRASH_CPU_TYPE_X86_64, 0), PMCRASH_ERR_NONE);
  EXPECT_EQ(BCpmcrash_async_cfe_entry_apply(mach_task_self(), 0x4000, &current, &none, &caller), PMCRASH_ERR_NOTSUP);

  // A frame-pointer entry needs the frame pointer.
  BCpmcrash_async_cfe_entry_t fp;
  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&fp, PMCRASH_CPU_TYPE_X86_64, 0x01000000), PMCRASH_ERR_NONE);
  // current has no RBP set, so the frame-pointer entry cannot find the frame and reports NOTFOUND.
  EXPECT_EQ(BCpmcrash_async_cfe_entry_apply(mach_task_self(), 0x4000, &current, &fp, &caller), PMCRASH_ERR_NOTFOUND);
}

TEST(UnwindCompact, RegisterPermutationsRoundTrip) {
  // Each case pairs a register count and its permutation number with the register list it stands
  // for. Decoding the number must give the list, and encoding the list must give back the number.
  struct Case {
    uint32_t count, permutation;
    std::vector<uint32_t> registers;
  } cases[] = {
      {3, 0, {1, 2, 3}}, {5, 566, {5, 4, 3, 2, 1}}, {6, 719, {6, 5, 4, 3, 2, 1}}, {2, 14, {3, 6}},
      {1, 5, {6}},       {4, 0, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    uint32_t regs[6] = {};
    // regs holds 6 entries, which is enough for the largest count among the cases.
    ASSERT_EQ(BCpmcrash_async_cfe_register_decode(c.permutation, c.count, regs), PMCRASH_ERR_NONE);
    EXPECT_EQ(std::vector<uint32_t>(regs, regs + c.count), c.registers) << c.permutation;
    EXPECT_EQ(BCpmcrash_async_cfe_register_encode(c.registers.data(), c.count), c.permutation);
  }
  uint32_t regs[7];
  // A count of 7 is refused with INVAL before anything is written.
  EXPECT_EQ(BCpmcrash_async_cfe_register_decode(0, 7, regs), PMCRASH_ERR_INVAL);
}

namespace {

// A hand-made __unwind_info section: header, common encodings, a two-entry index and one page.
struct SyntheticUnwindInfo {
  // Bytes are appended in host order with u32 and u16 calls. The reader is given them as the
  // section's contents.
  std::vector<uint8_t> bytes;
  void u32(uint32_t v) { bytes.insert(bytes.end(), (uint8_t*)&v, (uint8_t*)&v + 4); }
  void u16(uint16_t v) { bytes.insert(bytes.end(), (uint8_t*)&v, (uint8_t*)&v + 2); }
};

// index_count is written as the header's first-level index count. 2 covers the real entry plus the
// closing one, and 1 leaves only the closing entry. entry_count is the page's function count, so 0
// gives an empty page.
SyntheticUnwindInfo compressed_page_table(uint32_t index_count, uint16_t entry_count) {
  SyntheticUnwindInfo s;
  // header (28) + 1 common encoding (4) = 32; index at 32 (2 entries = 24) -> page at 56.
  s.u32(1);
  s.u32(28);
  s.u32(1);
  s.u32(32);
  s.u32(0);
  s.u32(32);
  // The only header field the tests vary: with 1, no index entry precedes the closing one.
  s.u32(index_count);
  s.u32(0x02020000);  // common encoding 0
  s.u32(0x1000);
  s.u32(56);
  s.u32(0);  // index 0
  s.u32(0x2000);
  s.u32(0);
  s.u32(0);  // closing index entry
  s.u32(3);
  s.u16(12);
  // The page's function count. A page whose count is 0 lists no functions.
  s.u16(entry_count);
  s.u16(12 + 4 * 2);
  s.u16(1);           // compressed page header
  s.u32(0x00000000);  // +0x0, common encoding 0
  s.u32(0x01000100);  // +0x100, first local encoding
  s.u32(0x01010001);  // local encoding 0
  return s;
}

}  // namespace

// One common encoding and one local encoding, selected by compressed page entries at function
// offsets +0x0 and +0x100 from the index entry's 0x1000.
TEST(UnwindCompact, CompressedPagesSelectCommonAndLocalEncodings) {
  SyntheticUnwindInfo s = compressed_page_table(2, 2);
  pmcrash_async_mobject_t mobj;
  ASSERT_EQ(BCpmcrash_async_mobject_init(&mobj, mach_task_self(), reinterpret_cast<uint64_t>(s.bytes.data()),
                                         s.bytes.size(), true),
            PMCRASH_ERR_NONE);
  BCpmcrash_async_cfe_reader_t reader;
  ASSERT_EQ(BCpmcrash_async_cfe_reader_init(&reader, &mobj, PMCRASH_CPU_TYPE_X86_64), PMCRASH_ERR_NONE);
  pm_vm_address_t base;
  uint32_t encoding;
  ASSERT_EQ(BCpmcrash_async_cfe_reader_find_pc(&reader, 0x1000, &base, &encoding), PMCRASH_ERR_NONE);
  EXPECT_EQ(base, 0x1000u);
  EXPECT_EQ(encoding, 0x02020000u);
  // 0x1180 lies in the second function, which starts at 0x1000 + 0x100 = 0x1100.
  ASSERT_EQ(BCpmcrash_async_cfe_reader_find_pc(&reader, 0x1180, &base, &encoding), PMCRASH_ERR_NONE);
  EXPECT_EQ(base, 0x1100u);
  EXPECT_EQ(encoding, 0x01010001u);  // index == common count: the page's first local encoding
  // 0xfff is below the index's first function at 0x1000.
  EXPECT_EQ(BCpmcrash_async_cfe_reader_find_pc(&reader, 0xfff, &base, &encoding), PMCRASH_ERR_NOTFOUND);
  BCpmcrash_async_mobject_free(&mobj);

  // Only the closing index entry, or an empty page: nothing to find.
  for (auto table : {compressed_page_table(1, 2), compressed_page_table(2, 0)}) {
    ASSERT_EQ(BCpmcrash_async_mobject_init(&mobj, mach_task_self(), reinterpret_cast<uint64_t>(table.bytes.data()),
                                           table.bytes.size(), true),
              PMCRASH_ERR_NONE);
    ASSERT_EQ(BCpmcrash_async_cfe_reader_init(&reader, &mobj, PMCRASH_CPU_TYPE_X86_64), PMCRASH_ERR_NONE);
    // Each table fails with NOTFOUND even at 0x1000, where the full table succeeds.
    EXPECT_EQ(BCpmcrash_async_cfe_reader_find_pc(&reader, 0x1000, &base, &encoding), PMCRASH_ERR_NOTFOUND);
    BCpmcrash_async_mobject_free(&mobj);
  }
}

// x86 frames use 4-byte words: a frame-pointer entry with ebx and esi saved below the frame
// pointer, on a stack placed below 4 GiB so that 32-bit registers can address it.
TEST(UnwindCompact, ThirtyTwoBitFramePointerEntry) {
  // MAP_FIXED_NOREPLACE fails rather than replacing an existing mapping at that address. The test
  // is then skipped.
  void* low = mmap(reinterpret_cast<void*>(0x20000000), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (low == MAP_FAILED) GTEST_SKIP() << "not possible here: no free mapping below 4 GiB";
  uint32_t* words = static_cast<uint32_t*>(low);
  // ebp points at word 8: saved ebp, return address; two registers 8 bytes below.
  words[6] = 0xbbbb;  // ebx (compact 1) at ebp - 8
  words[7] = 0x5151;  // esi (compact 5) at ebp - 4
  words[8] = 0x20000800;
  words[9] = 0x8048abc;
  // The page lies below 4 GiB, so its address fits in the 32-bit EBP.
  const uint32_t ebp = (uint32_t) reinterpret_cast<uint64_t>(&words[8]);

  // FRAME_PTR, offset 2 words, registers: field 0 = ebx (1), field 1 = esi (5).
  BCpmcrash_async_cfe_entry_t entry;
  // The register field at bits 0-2 is 1 (ebx), and the field at bits 3-5 is 5 (esi). The offset
  // byte is 2.
  ASSERT_EQ(BCpmcrash_async_cfe_entry_init(&entry, PMCRASH_CPU_TYPE_X86, 0x01020000 | 1 | (5 << 3)), PMCRASH_ERR_NONE);
  // On x86 a word is 4 bytes, so 2 words give -8, where x86-64 would give -16.
  EXPECT_EQ(BCpmcrash_async_cfe_entry_stack_offset(&entry), -8);
  pmcrash_async_thread_state_t current, caller;
  BCpmcrash_async_thread_state_init(&current, PMCRASH_CPU_TYPE_X86);
  BCpmcrash_async_thread_state_set_reg(&current, PMCRASH_X86_EBP, ebp);
  BCpmcrash_async_thread_state_set_reg(&current, PMCRASH_X86_EIP, 0x8048000);
  ASSERT_EQ(BCpmcrash_async_cfe_entry_apply(mach_task_self(), 0x8048000, &current, &entry, &caller), PMCRASH_ERR_NONE);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_EIP), 0x8048abcu);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_EBP), 0x20000800u);
  // The caller's ESP is past the saved EBP and the return address: ebp + 8.
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_ESP), ebp + 8u);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_EBX), 0xbbbbu);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&caller, PMCRASH_X86_ESI), 0x5151u);
  munmap(low, 4096);
}
