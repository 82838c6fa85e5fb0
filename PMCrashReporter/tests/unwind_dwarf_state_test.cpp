// The DWARF layers on small hand-made inputs: LEB128 and pointer encodings, CIE/FDE parsing, the
// call-frame state machine (remembered states, the register pool), the expression evaluator and
// the register maps of both image kinds.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_async_dwarf_cfa_state.hpp"
#include "PMCrashReporter/tests/readers_stderr_capture.h"

using namespace pmcrash::async;

namespace {

typedef dwarf_cfa_state<uint64_t, int64_t> cfa_state64;
typedef dwarf_cfa_state<uint32_t, int32_t> cfa_state32;

// Bytes in this process, seen through a memory object.
class Bytes {
 public:
  explicit Bytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    bytes_.resize(bytes_.size() + 16, 0xee);  // a tail that is not part of the data
    EXPECT_EQ(BCpmcrash_async_mobject_init(&mobj_, mach_task_self(), address(), bytes_.size() - 16, true),
              PMCRASH_ERR_NONE);
  }
  ~Bytes() { BCpmcrash_async_mobject_free(&mobj_); }
  pm_vm_address_t address() const { return reinterpret_cast<pm_vm_address_t>(bytes_.data()); }
  pm_vm_size_t size() const { return bytes_.size() - 16; }
  pmcrash_async_mobject_t* mobj() { return &mobj_; }
  // Changes bytes in place and maps them again (a memory object is a copy).
  void rewrite(size_t offset, const void* data, size_t n) {
    memcpy(bytes_.data() + offset, data, n);
    BCpmcrash_async_mobject_free(&mobj_);
    EXPECT_EQ(BCpmcrash_async_mobject_init(&mobj_, mach_task_self(), address(), size(), true), PMCRASH_ERR_NONE);
  }

 private:
  std::vector<uint8_t> bytes_;
  pmcrash_async_mobject_t mobj_;
};

pmcrash_async_dwarf_cie_info_t plain_cie() {
  pmcrash_async_dwarf_cie_info_t cie;
  memset(&cie, 0, sizeof cie);
  cie.code_alignment_factor = 1;
  cie.data_alignment_factor = -8;
  cie.return_address_register = 16;
  return cie;
}

pmcrash_error_t run(cfa_state64& state, Bytes& program, uint64_t target = 0) {
  pmcrash_async_dwarf_cie_info_t cie = plain_cie();
  return state.eval_program(program.mobj(), target, 0x1000, &cie, nullptr, BCpmcrash_async_byteorder_direct(),
                            program.address(), 0, program.size());
}

const BCpmcrash_async_byteorder_t* direct() { return BCpmcrash_async_byteorder_direct(); }

}  // namespace

TEST(UnwindDwarfPrimitives, Leb128AndPointerEncodings) {
  Bytes uleb({0xe5, 0x8e, 0x26});
  uint64_t u;
  pm_vm_size_t size;
  ASSERT_EQ(pmcrash_async_dwarf_read_uleb128(uleb.mobj(), uleb.address(), 0, &u, &size), PMCRASH_ERR_NONE);
  EXPECT_EQ(u, 624485u);
  EXPECT_EQ(size, 3u);

  Bytes sleb({0x7f});
  int64_t s;
  ASSERT_EQ(pmcrash_async_dwarf_read_sleb128(sleb.mobj(), sleb.address(), 0, &s, &size), PMCRASH_ERR_NONE);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(size, 1u);

  Bytes too_long({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  EXPECT_EQ(pmcrash_async_dwarf_read_uleb128(too_long.mobj(), too_long.address(), 0, &u, &size), PMCRASH_ERR_NOTSUP);
  Bytes unterminated({0x80, 0x80});
  EXPECT_EQ(pmcrash_async_dwarf_read_uleb128(unterminated.mobj(), unterminated.address(), 0, &u, &size),
            PMCRASH_ERR_INVAL);

  // pcrel sdata4: location + offset + the sign-extended value.
  Bytes ptr({0xaa, 0xfc, 0xff, 0xff, 0xff});
  gnu_ehptr_reader<uint64_t> reader(direct());
  uint64_t value = 0;
  ASSERT_EQ(reader.read(ptr.mobj(), ptr.address(), 1, 0x1b, &value, &size), PMCRASH_ERR_NONE);
  EXPECT_EQ(value, ptr.address() + 1 - 4);
  EXPECT_EQ(size, 4u);

  // Indirect (pcrel sdata8 here): the word at the computed address.
  static uint64_t target_word = 0x1122334455667788ull;
  Bytes indirect(std::vector<uint8_t>(8, 0));
  const int64_t delta = (int64_t)(reinterpret_cast<uint64_t>(&target_word) - indirect.address());
  indirect.rewrite(0, &delta, 8);
  ASSERT_EQ(reader.read(indirect.mobj(), indirect.address(), 0, 0x9c, &value, &size), PMCRASH_ERR_NONE);
  EXPECT_EQ(value, target_word);
  EXPECT_EQ(size, 8u);

  EXPECT_EQ(reader.read(ptr.mobj(), ptr.address(), 0, 0xff, &value, &size), PMCRASH_ERR_NOTFOUND);
  EXPECT_EQ(reader.read(ptr.mobj(), ptr.address(), 0, 0x20, &value, &size), PMCRASH_ERR_NOTSUP);
}

// A CIE with augmentation "zPLR" and an FDE whose augmentation data holds an LSDA pointer. The
// FDE's program must start after that data: read as opcodes, its length byte and pointer would
// be taken for instructions (here 0x04 = DW_CFA_advance_loc4 swallowing the pointer and moving
// the location past the function's first byte, where the rules below apply).
TEST(UnwindDwarfCfi, FdeAugmentationDataIsSkippedBeforeTheProgram) {
  std::vector<uint8_t> s = {
      // CIE at 0, body 29 bytes
      29, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'P', 'L', 'R', 0, 0x01, 0x78,
      0x10,                          // code factor 1, data factor -8, return address 16
      12,                            // augmentation data: 12 bytes declared, 11 understood
      0x00, 0, 0, 0, 0, 0, 0, 0, 0,  //   P: absptr personality 0
      0x03,                          //   L: udata4 LSDA pointers
      0x03,                          //   R: udata4 code pointers
      0xaa,                          //   a byte no letter describes
      0x0c, 0x07, 0x08,              // DW_CFA_def_cfa rsp 8
      // FDE at 33, body 22 bytes
      22, 0, 0, 0, 37, 0, 0, 0,      // CIE pointer: 37 bytes back to 0
      0x00, 0x10, 0, 0,              // pc_start 0x1000
      0x00, 0x01, 0, 0,              // range 0x100
      0x04, 0x11, 0x22, 0x33, 0x04,  // augmentation data: length 4, the LSDA pointer
      0x0e, 0x10,                    // DW_CFA_def_cfa_offset 16
      0x83, 0x02,                    // DW_CFA_offset rbx, 2 * -8
      0x00,                          // nop
      0, 0, 0, 0,                    // end of the section
  };
  Bytes section(s);
  pmcrash_async_dwarf_cie_info_t cie;
  gnu_ehptr_reader<uint64_t> reader(direct());
  ASSERT_EQ(pmcrash_async_dwarf_cie_info_init<uint64_t>(&cie, section.mobj(), direct(), &reader, section.address()),
            PMCRASH_ERR_NONE);
  EXPECT_TRUE(cie.has_eh_augmentation);
  EXPECT_EQ(cie.eh_augmentation.lsda_encoding, 0x03);
  EXPECT_EQ(cie.eh_augmentation.pointer_encoding, 0x03);
  EXPECT_EQ(cie.initial_instructions_offset, 30u);
  EXPECT_EQ(cie.initial_instructions_length, 3u);

  pmcrash_async_dwarf_fde_info_t fde;
  ASSERT_EQ(pmcrash_async_dwarf_fde_info_init<uint64_t>(&fde, section.mobj(), direct(), section.address() + 33, false),
            PMCRASH_ERR_NONE);
  EXPECT_EQ(fde.pc_start, 0x1000u);
  EXPECT_EQ(fde.pc_end, 0x1100u);
  EXPECT_EQ(fde.instructions_offset, 54u);
  EXPECT_EQ(fde.instructions_length, 5u);

  cfa_state64 state;
  ASSERT_EQ(state.eval_program(section.mobj(), fde.pc_start, fde.pc_start, &cie, &reader, direct(), section.address(),
                               (pm_vm_off_t)cie.initial_instructions_offset, cie.initial_instructions_length),
            PMCRASH_ERR_NONE);
  ASSERT_EQ(state.eval_program(section.mobj(), fde.pc_start, fde.pc_start, &cie, &reader, direct(), section.address(),
                               (pm_vm_off_t)fde.instructions_offset, fde.instructions_length),
            PMCRASH_ERR_NONE);
  EXPECT_EQ(state.get_cfa_rule().reg.regnum, 7u);
  EXPECT_EQ(state.get_cfa_rule().reg.offset, 16u);
  pmcrash_dwarf_cfa_reg_rule_t rule;
  uint64_t value = 0;
  ASSERT_TRUE(state.get_register_rule(3, &rule, &value));
  EXPECT_EQ((int64_t)value, -16);

  // The search finds it, and not at its end.
  pmcrash_async_dwarf_frame_reader_t frames;
  pmcrash_async_dwarf_frame_reader_init(&frames, section.mobj(), direct(), true, false);
  EXPECT_EQ(pmcrash_async_dwarf_frame_reader_find_fde(&frames, 0, 0x1000, &fde), PMCRASH_ERR_NONE);
  EXPECT_EQ(pmcrash_async_dwarf_frame_reader_find_fde(&frames, 0, 0x1100, &fde), PMCRASH_ERR_NOTFOUND);
}

TEST(UnwindDwarfCfi, RejectedAndTolerantAugmentations) {
  std::vector<uint8_t> eh = {0x0c, 0, 0, 0, 0, 0, 0, 0, 1, 'e', 'h', 0, 0x01, 0x78, 0x10, 0};
  Bytes a(eh);
  pmcrash_async_dwarf_cie_info_t cie;
  gnu_ehptr_reader<uint64_t> reader(direct());
  EXPECT_EQ(pmcrash_async_dwarf_cie_info_init<uint64_t>(&cie, a.mobj(), direct(), &reader, a.address()),
            PMCRASH_ERR_NOTSUP);

  std::vector<uint8_t> zx = {0x0c, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'X', 0, 0x01, 0x78, 0x10, 0x00};
  Bytes b(zx);
  ReadersStderrCapture capture;
  EXPECT_EQ(pmcrash_async_dwarf_cie_info_init<uint64_t>(&cie, b.mobj(), direct(), &reader, b.address()),
            PMCRASH_ERR_NONE);
  EXPECT_NE(capture.text().find("Unknown augmentation entry of X"), std::string::npos);

  std::vector<uint8_t> empty_first = {0, 0, 0, 0};
  Bytes c(empty_first);
  pmcrash_async_dwarf_frame_reader_t frames;
  pmcrash_async_dwarf_frame_reader_init(&frames, c.mobj(), direct(), true, false);
  pmcrash_async_dwarf_fde_info_t fde;
  EXPECT_EQ(pmcrash_async_dwarf_frame_reader_find_fde(&frames, 0, 0x1000, &fde), PMCRASH_ERR_NOTFOUND);
}

// DW_CFA_remember_state keeps a copy of the rules and the CFA; DW_CFA_restore_state brings them
// back and returns the dropped level's entries to the pool.
TEST(UnwindDwarfCfaState, RememberCopiesRulesAndCfaAndRestoreBringsThemBack) {
  Bytes program({
      0x0c, 0x07, 0x20,  // def_cfa rsp 32
      0x83, 0x02,        // offset rbx -16
      0x0a,              // remember_state
      0x0e, 0x08,        // def_cfa_offset 8
      0x41,              // advance_loc 1
      0x0b,              // restore_state
  });
  cfa_state64 state;
  const uint8_t free_before = state.free_count();
  // Inside the epilogue (after remember): the rules are still there, the CFA changed.
  ASSERT_EQ(run(state, program, 0x1000), PMCRASH_ERR_NONE);
  EXPECT_EQ(state.get_cfa_rule().reg.offset, 8u);
  pmcrash_dwarf_cfa_reg_rule_t rule;
  uint64_t value = 0;
  EXPECT_TRUE(state.get_register_rule(3, &rule, &value));
  EXPECT_EQ(state.depth(), 1);

  // After the restore: the remembered CFA, and the copy went back to the pool.
  cfa_state64 after;
  ASSERT_EQ(run(after, program, 0x1001), PMCRASH_ERR_NONE);
  EXPECT_EQ(after.get_cfa_rule().reg.offset, 32u);
  EXPECT_TRUE(after.get_register_rule(3, &rule, &value));
  EXPECT_EQ((int64_t)value, -16);
  EXPECT_EQ(after.depth(), 0);
  EXPECT_EQ(after.free_count(), free_before - 1);

  // Many remember/restore pairs never exhaust the pool.
  std::vector<uint8_t> loop = {0x83, 0x02, 0x84, 0x03};
  for (int i = 0; i < 200; i++) {
    loop.push_back(0x0a);
    loop.push_back(0x0b);
  }
  Bytes many(loop);
  cfa_state64 repeated;
  EXPECT_EQ(run(repeated, many), PMCRASH_ERR_NONE);
  EXPECT_EQ(repeated.free_count(), free_before - 2);
}

TEST(UnwindDwarfCfaState, LimitsOfThePoolAndTheStateStack) {
  std::vector<uint8_t> p;
  for (int r = 0; r < 101; r++) {
    p.push_back(0x05);  // offset_extended
    p.push_back((uint8_t)(r + 20));
    p.push_back(0x01);
  }
  Bytes hundred_and_one(p);
  cfa_state64 state;
  EXPECT_EQ(run(state, hundred_and_one), PMCRASH_ERR_NOMEM);
  EXPECT_EQ(state.get_register_count(), 100);

  Bytes six({0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a});
  cfa_state64 nested;
  EXPECT_EQ(run(nested, six), PMCRASH_ERR_NOMEM);
  EXPECT_EQ(nested.depth(), 5);

  Bytes restore_empty({0x0b});
  cfa_state64 empty;
  EXPECT_EQ(run(empty, restore_empty), PMCRASH_ERR_INVAL);

  // Restoring a register without an initial rule makes it undefined.
  Bytes restore({0x83, 0x02, 0xc3});
  cfa_state64 restored;
  ASSERT_EQ(run(restored, restore), PMCRASH_ERR_NONE);
  pmcrash_dwarf_cfa_reg_rule_t rule;
  uint64_t value = 0;
  EXPECT_FALSE(restored.get_register_rule(3, &rule, &value));

  // def_cfa_offset after def_cfa_sf is an unsigned register rule again.
  Bytes sf({0x12, 0x07, 0x7e, 0x0e, 0x10});
  cfa_state64 signed_then_unsigned;
  ASSERT_EQ(run(signed_then_unsigned, sf), PMCRASH_ERR_NONE);
  EXPECT_EQ(signed_then_unsigned.get_cfa_rule().type, DWARF_CFA_STATE_CFA_TYPE_REGISTER);
  EXPECT_EQ(signed_then_unsigned.get_cfa_rule().reg.offset, 16u);

  // The argument-size note of GNU compilers carries no rule.
  Bytes args_size({0x0c, 0x07, 0x08, 0x2e, 0x10});
  cfa_state64 with_args;
  EXPECT_EQ(run(with_args, args_size), PMCRASH_ERR_NONE);
}

// An expression block longer than what is left of the program is malformed: decoding its bytes
// as call-frame opcodes would make up rules.
TEST(UnwindDwarfCfaState, ExpressionBlockRunningPastTheProgramIsRejected) {
  for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{0x0f, 0x05, 0x77, 0x08},           // def_cfa_expression
                                     std::vector<uint8_t>{0x10, 0x03, 0x05, 0x77, 0x08},     // expression rbx
                                     std::vector<uint8_t>{0x16, 0x03, 0x09, 0x77, 0x08}}) {  // val_expression rbx
    Bytes program(bytes);
    cfa_state64 state;
    EXPECT_EQ(run(state, program), PMCRASH_ERR_INVAL);
    pmcrash_dwarf_cfa_reg_rule_t rule;
    uint64_t value = 0;
    EXPECT_FALSE(state.get_register_rule(3, &rule, &value));
  }
  Bytes fits({0x0f, 0x02, 0x77, 0x08});
  cfa_state64 state;
  EXPECT_EQ(run(state, fits), PMCRASH_ERR_NONE);
  EXPECT_EQ(state.get_cfa_rule().type, DWARF_CFA_STATE_CFA_TYPE_EXPRESSION);
  EXPECT_EQ(state.get_cfa_rule().expression.length, 2u);
}

namespace {

pmcrash_error_t eval64(std::vector<uint8_t> ops, uint64_t* result, const pmcrash_async_thread_state_t* ts = nullptr,
                       std::vector<uint64_t> initial = {}) {
  Bytes expr(ops);
  pmcrash_async_thread_state_t empty;
  BCpmcrash_async_thread_state_init(&empty, PMCRASH_CPU_TYPE_X86_64);
  return pmcrash_async_dwarf_expression_eval<uint64_t, int64_t>(expr.mobj(), mach_task_self(), ts ? ts : &empty,
                                                                direct(), expr.address(), 0, expr.size(),
                                                                initial.data(), initial.size(), result);
}

}  // namespace

TEST(UnwindDwarfExpression, ArithmeticComparisonsAndStack) {
  struct Case {
    std::vector<uint8_t> ops;
    pmcrash_error_t err;
    uint64_t result;
  } cases[] = {
      {{0x31, 0x30, 0x1b}, PMCRASH_ERR_INVAL, 0},                    // 1 / 0
      {{0x37, 0x32, 0x1d}, PMCRASH_ERR_NONE, 1},                     // 7 mod 2
      {{0x09, 0xf9, 0x32, 0x1b}, PMCRASH_ERR_NONE, (uint64_t)-3},    // -7 / 2 is signed: -3
      {{0x09, 0xff, 0x30, 0x2d}, PMCRASH_ERR_NONE, 1},               // -1 < 0 (signed)
      {{0x09, 0xff, 0x30, 0x2b}, PMCRASH_ERR_NONE, 0},               // -1 > 0 is false
      {{0x09, 0xff, 0x30, 0x2a}, PMCRASH_ERR_NONE, 0},               // -1 >= 0 is false
      {{0x30, 0x09, 0xff, 0x2c}, PMCRASH_ERR_NONE, 0},               // 0 <= -1 is false
      {{0x31, 0x31, 0x29}, PMCRASH_ERR_NONE, 1},                     // 1 == 1
      {{0x31, 0x32, 0x2e}, PMCRASH_ERR_NONE, 1},                     // 1 != 2
      {{0x09, 0xfe, 0x19}, PMCRASH_ERR_NONE, 2},                     // abs -2
      {{0x35, 0x2f, 0x00, 0x00, 0x36, 0x22}, PMCRASH_ERR_NONE, 11},  // skip 0 continues
      {{0x35, 0x2f, 0x01, 0x00, 0x36}, PMCRASH_ERR_NONE, 5},         // skip to the end ends
      {{0x35, 0x2f, 0x05, 0x00}, PMCRASH_ERR_INVAL, 0},              // skip past the end
      {{0x38, 0x94, 0x03}, PMCRASH_ERR_INVAL, 0},                    // deref_size 3
      {{0x03, 0, 0, 0, 0, 0, 0, 0, 0}, PMCRASH_ERR_NOTSUP, 0},       // DW_OP_addr
      {{}, PMCRASH_ERR_INVAL, 0},                                    // no result
  };
  for (const Case& c : cases) {
    uint64_t result = 0;
    EXPECT_EQ(eval64(c.ops, &result), c.err) << testing::PrintToString(c.ops);
    if (c.err == PMCRASH_ERR_NONE) {
      EXPECT_EQ(result, c.result) << testing::PrintToString(c.ops);
    }
  }

  uint64_t result;
  ASSERT_EQ(eval64({}, &result, nullptr, {0x1234}), PMCRASH_ERR_NONE);
  EXPECT_EQ(result, 0x1234u);

  std::vector<uint8_t> hundred(100, 0x31), hundred_and_one(101, 0x31);
  EXPECT_EQ(eval64(hundred, &result), PMCRASH_ERR_NONE);
  EXPECT_EQ(eval64(hundred_and_one, &result), PMCRASH_ERR_INTERNAL);

  pmcrash_async_thread_state_t ts;
  BCpmcrash_async_thread_state_init(&ts, PMCRASH_CPU_TYPE_X86_64);
  BCpmcrash_async_thread_state_set_reg(&ts, PMCRASH_X86_64_RSP, 0x7000);
  ASSERT_EQ(eval64({0x77, 0x08}, &result, &ts), PMCRASH_ERR_NONE);  // breg7 +8
  EXPECT_EQ(result, 0x7008u);
  EXPECT_EQ(eval64({0x73, 0x00}, &result, &ts), PMCRASH_ERR_NOTFOUND);  // rbx not known

  uint64_t word = 0xfeedface;
  std::vector<uint8_t> deref = {0x0e};
  uint64_t address = reinterpret_cast<uint64_t>(&word);
  deref.insert(deref.end(), (uint8_t*)&address, (uint8_t*)&address + 8);
  deref.push_back(0x06);
  ASSERT_EQ(eval64(deref, &result), PMCRASH_ERR_NONE);
  EXPECT_EQ(result, 0xfeedfaceu);
}

TEST(UnwindThreadState, RegisterTablesAndMapsOfBothWidthsAndImageKinds) {
  pmcrash_async_thread_state_t s64, s32;
  ASSERT_EQ(BCpmcrash_async_thread_state_init(&s64, PMCRASH_CPU_TYPE_X86_64), PMCRASH_ERR_NONE);
  ASSERT_EQ(BCpmcrash_async_thread_state_init(&s32, PMCRASH_CPU_TYPE_X86), PMCRASH_ERR_NONE);
  pmcrash_async_thread_state_t other;
  EXPECT_EQ(BCpmcrash_async_thread_state_init(&other, 12), PMCRASH_ERR_NOTSUP);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg_count(&s64), 21u);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg_count(&s32), 16u);
  for (pmcrash_regnum_t r = 0; r < 21; r++) EXPECT_FALSE(BCpmcrash_async_thread_state_has_reg(&s64, r));

  EXPECT_STREQ(BCpmcrash_async_thread_state_get_reg_name(&s64, 0), "rip");
  EXPECT_STREQ(BCpmcrash_async_thread_state_get_reg_name(&s64, 1), "rbp");
  EXPECT_STREQ(BCpmcrash_async_thread_state_get_reg_name(&s64, 2), "rsp");
  EXPECT_STREQ(BCpmcrash_async_thread_state_get_reg_name(&s32, 0), "eip");
  EXPECT_STREQ(BCpmcrash_async_thread_state_get_reg_name(&s32, 1), "ebp");
  EXPECT_STREQ(BCpmcrash_async_thread_state_get_reg_name(&s32, 2), "esp");

  BCpmcrash_async_thread_state_set_reg(&s64, PMCRASH_X86_64_RBX, 1);
  BCpmcrash_async_thread_state_set_reg(&s64, PMCRASH_X86_64_RAX, 2);
  BCpmcrash_async_thread_state_clear_volatile_regs(&s64);
  EXPECT_TRUE(BCpmcrash_async_thread_state_has_reg(&s64, PMCRASH_X86_64_RBX));
  EXPECT_FALSE(BCpmcrash_async_thread_state_has_reg(&s64, PMCRASH_X86_64_RAX));

  BCpmcrash_async_thread_state_set_reg(&s32, PMCRASH_X86_EIP, 0x123456789abcull);
  EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&s32, PMCRASH_X86_EIP), 0x56789abcu);

  pmcrash_regnum_t reg;
  uint64_t dwarf;
  EXPECT_FALSE(BCpmcrash_async_thread_state_map_dwarf_to_reg(&s64, 16, &reg));
  ASSERT_TRUE(BCpmcrash_async_thread_state_map_dwarf_to_reg(&s64, 6, &reg));
  EXPECT_EQ(reg, (pmcrash_regnum_t)PMCRASH_X86_64_RBP);
  EXPECT_FALSE(BCpmcrash_async_thread_state_map_reg_to_dwarf(&s64, PMCRASH_X86_64_RIP, &dwarf));
  ASSERT_TRUE(BCpmcrash_async_thread_state_map_reg_to_dwarf(&s32, PMCRASH_X86_EIP, &dwarf));
  EXPECT_EQ(dwarf, 8u);

  // Mach-O numbering: 4 = ebp, 5 = esp; Linux i386 ELF: 4 = esp, 5 = ebp.
  ASSERT_TRUE(BCpmcrash_async_thread_state_map_dwarf_to_reg(&s32, 4, &reg));
  EXPECT_EQ(reg, (pmcrash_regnum_t)PMCRASH_X86_EBP);
  ASSERT_TRUE(BCpmcrash_async_thread_state_map_dwarf_to_reg(&s32, 5, &reg));
  EXPECT_EQ(reg, (pmcrash_regnum_t)PMCRASH_X86_ESP);
  ASSERT_TRUE(BCpmcrash_async_thread_state_map_dwarf_to_reg_for(&s32, PMCRASH_DWARF_REGMAP_ELF, 4, &reg));
  EXPECT_EQ(reg, (pmcrash_regnum_t)PMCRASH_X86_ESP);
  ASSERT_TRUE(BCpmcrash_async_thread_state_map_dwarf_to_reg_for(&s32, PMCRASH_DWARF_REGMAP_ELF, 5, &reg));
  EXPECT_EQ(reg, (pmcrash_regnum_t)PMCRASH_X86_EBP);
  // x86-64 is the same for both kinds.
  ASSERT_TRUE(BCpmcrash_async_thread_state_map_dwarf_to_reg_for(&s64, PMCRASH_DWARF_REGMAP_ELF, 7, &reg));
  EXPECT_EQ(reg, (pmcrash_regnum_t)PMCRASH_X86_64_RSP);
}

// An i386 ELF frame's rule "CFA = DWARF 4 + 8" is the stack pointer plus 8 there, and the
// frame pointer plus 8 in a Mach-O image.
TEST(UnwindDwarfCfaState, ApplyUsesTheRegisterMapOfTheImageKind) {
  // def_cfa 4 + 8; return address (8) at CFA - 4.
  Bytes program({0x0c, 0x04, 0x08, 0x88, 0x01});
  pmcrash_async_dwarf_cie_info_t cie = plain_cie();
  cie.data_alignment_factor = -4;
  cie.return_address_register = 8;

  // A 32-bit thread state whose esp and ebp differ; the read goes through the task, so give
  // both addresses a real word when they are reachable (low addresses only: probe with a
  // mapping below 4 GiB).
  void* low = mmap(reinterpret_cast<void*>(0x10000000), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (low == MAP_FAILED) GTEST_SKIP() << "not possible here: no free low mapping for a 32-bit stack";
  uint32_t* words = static_cast<uint32_t*>(low);
  words[1] = 0x11111111;   // at esp + 4: the ELF reading
  words[17] = 0x22222222;  // at ebp + 4: the Mach-O reading
  const uint32_t esp = (uint32_t) reinterpret_cast<uint64_t>(low);
  const uint32_t ebp = esp + 64;

  for (auto [map, expected_ip, expected_sp] : {std::tuple{PMCRASH_DWARF_REGMAP_ELF, 0x11111111u, esp + 8},
                                               std::tuple{PMCRASH_DWARF_REGMAP_MACHO, 0x22222222u, ebp + 8}}) {
    pmcrash_async_thread_state_t ts, out;
    BCpmcrash_async_thread_state_init(&ts, PMCRASH_CPU_TYPE_X86);
    BCpmcrash_async_thread_state_set_reg(&ts, PMCRASH_X86_ESP, esp);
    BCpmcrash_async_thread_state_set_reg(&ts, PMCRASH_X86_EBP, ebp);
    BCpmcrash_async_thread_state_set_reg(&ts, PMCRASH_X86_EIP, 0x1000);
    cfa_state32 state;
    state.set_register_map(map);
    ASSERT_EQ(
        state.eval_program(program.mobj(), 0, 0x1000, &cie, nullptr, direct(), program.address(), 0, program.size()),
        PMCRASH_ERR_NONE);
    ASSERT_EQ(state.apply_state(mach_task_self(), &cie, &ts, direct(), &out), PMCRASH_ERR_NONE);
    EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&out, PMCRASH_X86_EIP), expected_ip);
    EXPECT_EQ(BCpmcrash_async_thread_state_get_reg(&out, PMCRASH_X86_ESP), expected_sp);
  }
  munmap(low, 4096);
}

TEST(UnwindDwarfExpression, ThirtyTwoBitWidthWrapsAtThirtyTwoBits) {
  struct Case {
    std::vector<uint8_t> ops;
    uint32_t result;
  } cases[] = {
      {{0x0c, 0xff, 0xff, 0xff, 0xff, 0x31, 0x22}, 0},  // 0xffffffff + 1
      {{0x09, 0xf9, 0x32, 0x1b}, (uint32_t)-3},         // -7 / 2, signed
      {{0x0c, 0xff, 0xff, 0xff, 0xff, 0x30, 0x2d}, 1},  // 0xffffffff is -1 < 0
      {{0x31, 0x08, 0x21, 0x24}, 2},                    // shift counts are modulo 32
  };
  pmcrash_async_thread_state_t ts;
  BCpmcrash_async_thread_state_init(&ts, PMCRASH_CPU_TYPE_X86);
  for (const Case& c : cases) {
    Bytes expr(c.ops);
    uint32_t result = 0;
    ASSERT_EQ((pmcrash_async_dwarf_expression_eval<uint32_t, int32_t>(
                  expr.mobj(), mach_task_self(), &ts, direct(), expr.address(), 0, expr.size(), nullptr, 0, &result)),
              PMCRASH_ERR_NONE)
        << testing::PrintToString(c.ops);
    EXPECT_EQ(result, c.result) << testing::PrintToString(c.ops);
  }
}

TEST(UnwindDwarfExpression, APltStubsFrameAddressReadsTheInstructionPointer) {
  // The CFA of an x86-64 PLT stub as `readelf --debug-dump=frames` prints it for libz.so.1: the
  // stack pointer plus 8, and 8 more once the stub has pushed (its instruction pointer's low four
  // bits 11 or more). DWARF register 16 is the return address column, the instruction pointer.
  const std::vector<uint8_t> plt = {0x77, 0x08, 0x80, 0x00, 0x3f, 0x1a, 0x3b, 0x2a, 0x33, 0x24, 0x22};
  struct Case {
    uint64_t ip, cfa;
  } cases[] = {{0x7f0000003020, 0x7ffc1008},
               {0x7f000000302a, 0x7ffc1008},
               {0x7f000000302b, 0x7ffc1010},
               {0x7f000000302f, 0x7ffc1010}};
  for (const Case& c : cases) {
    pmcrash_async_thread_state_t ts;
    BCpmcrash_async_thread_state_init(&ts, PMCRASH_CPU_TYPE_X86_64);
    BCpmcrash_async_thread_state_set_reg(&ts, PMCRASH_X86_64_RSP, 0x7ffc1000);
    BCpmcrash_async_thread_state_set_reg(&ts, PMCRASH_X86_64_RIP, c.ip);
    uint64_t cfa = 0;
    ASSERT_EQ(eval64(plt, &cfa, &ts), PMCRASH_ERR_NONE) << std::hex << c.ip;
    EXPECT_EQ(cfa, c.cfa) << std::hex << c.ip;
  }
}
