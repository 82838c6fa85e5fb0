// The register set of one stack frame as the unwinder sees it: Mach-style x86 / x86-64 register
// layouts, a valid-register mask and the few CPU facts the frame readers need. A plain value
// type: copied whole, never allocated, safe in a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/user.h>
#include <ucontext.h>

#include "PMCrashReporter/Source/pmcrash_async.h"
#include "platform/crash/pm_thread_state_x86.h"
#include "platform/crash/pmcrash_capture_registers.h"

// CPU types as the Mach-O headers state them.
enum : uint32_t {
  PMCRASH_CPU_TYPE_X86 = 7,
  PMCRASH_CPU_TYPE_X86_64 = 0x01000007,
  PMCRASH_CPU_TYPE_ARM64 = 0x0100000c,
};

typedef uint32_t pmcrash_regnum_t;

// Engine register numbers shared by both widths.
enum : pmcrash_regnum_t {
  PMCRASH_REG_IP = 0,
  PMCRASH_REG_FP = 1,
  PMCRASH_REG_SP = 2,
};

// x86-64 engine register numbers.
enum : pmcrash_regnum_t {
  PMCRASH_X86_64_RIP = 0,
  PMCRASH_X86_64_RBP,
  PMCRASH_X86_64_RSP,
  PMCRASH_X86_64_RAX,
  PMCRASH_X86_64_RBX,
  PMCRASH_X86_64_RCX,
  PMCRASH_X86_64_RDX,
  PMCRASH_X86_64_RDI,
  PMCRASH_X86_64_RSI,
  PMCRASH_X86_64_R8,
  PMCRASH_X86_64_R9,
  PMCRASH_X86_64_R10,
  PMCRASH_X86_64_R11,
  PMCRASH_X86_64_R12,
  PMCRASH_X86_64_R13,
  PMCRASH_X86_64_R14,
  PMCRASH_X86_64_R15,
  PMCRASH_X86_64_RFLAGS,
  PMCRASH_X86_64_CS,
  PMCRASH_X86_64_FS,
  PMCRASH_X86_64_GS,
  PMCRASH_X86_64_REG_COUNT
};

// x86 engine register numbers.
enum : pmcrash_regnum_t {
  PMCRASH_X86_EIP = 0,
  PMCRASH_X86_EBP,
  PMCRASH_X86_ESP,
  PMCRASH_X86_EAX,
  PMCRASH_X86_EDX,
  PMCRASH_X86_ECX,
  PMCRASH_X86_EBX,
  PMCRASH_X86_ESI,
  PMCRASH_X86_EDI,
  PMCRASH_X86_EFLAGS,
  PMCRASH_X86_TRAPNO,
  PMCRASH_X86_CS,
  PMCRASH_X86_DS,
  PMCRASH_X86_ES,
  PMCRASH_X86_FS,
  PMCRASH_X86_GS,
  PMCRASH_X86_REG_COUNT
};

// Which DWARF register numbering an image uses. The two differ only on 32-bit x86, where the
// Mach-O i386 ABI numbers ebp 4 and esp 5 and the i386 ELF ABI numbers esp 4 and ebp 5.
enum pmcrash_dwarf_regmap_t : uint32_t {
  PMCRASH_DWARF_REGMAP_MACHO = 0,
  PMCRASH_DWARF_REGMAP_ELF = 1,
};

struct pmcrash_async_thread_state_t {
  uint32_t stack_direction;  // 2: grows down, 1: grows up
  uint64_t greg_size;
  uint64_t valid_regs;
  pmcrash_x86_thread_state thread_state;
  pmcrash_x86_exception_state exception_state;
  // True when the instruction pointer is the address of the instruction being executed (the
  // first frame of a thread, or a frame interrupted by a signal) rather than a return address.
  // Frame readers look a return address up one byte earlier, inside the call instruction.
  uint32_t ip_is_exact;
};

enum : uint32_t {
  PMCRASH_ASYNC_THREAD_STACK_DIRECTION_UP = 1,
  PMCRASH_ASYNC_THREAD_STACK_DIRECTION_DOWN = 2,
};

pmcrash_error_t BCpmcrash_async_thread_state_init(pmcrash_async_thread_state_t* state, uint32_t cpu_type);
void BCpmcrash_async_thread_state_copy(pmcrash_async_thread_state_t* dest, const pmcrash_async_thread_state_t* source);
void BCpmcrash_async_thread_state_clear_all_regs(pmcrash_async_thread_state_t* state);

uint32_t BCpmcrash_async_thread_state_get_stackdir(const pmcrash_async_thread_state_t* state);
uint64_t BCpmcrash_async_thread_state_get_greg_size(const pmcrash_async_thread_state_t* state);
bool BCpmcrash_async_thread_state_has_reg(const pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum);
void BCpmcrash_async_thread_state_clear_reg(pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum);
uint64_t BCpmcrash_async_thread_state_get_reg(const pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum);
void BCpmcrash_async_thread_state_set_reg(pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum, uint64_t value);
const char* BCpmcrash_async_thread_state_get_reg_name(const pmcrash_async_thread_state_t* state,
                                                      pmcrash_regnum_t regnum);
size_t BCpmcrash_async_thread_state_get_reg_count(const pmcrash_async_thread_state_t* state);
void BCpmcrash_async_thread_state_clear_volatile_regs(pmcrash_async_thread_state_t* state);

// The Mach-O numbering (the engine's own images).
bool BCpmcrash_async_thread_state_map_dwarf_to_reg(const pmcrash_async_thread_state_t* state, uint64_t dwarf_reg,
                                                   pmcrash_regnum_t* regnum);
bool BCpmcrash_async_thread_state_map_reg_to_dwarf(const pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum,
                                                   uint64_t* dwarf_reg);
// The same maps for an image's own numbering.
bool BCpmcrash_async_thread_state_map_dwarf_to_reg_for(const pmcrash_async_thread_state_t* state,
                                                       pmcrash_dwarf_regmap_t map, uint64_t dwarf_reg,
                                                       pmcrash_regnum_t* regnum);
bool BCpmcrash_async_thread_state_map_reg_to_dwarf_for(const pmcrash_async_thread_state_t* state,
                                                       pmcrash_dwarf_regmap_t map, pmcrash_regnum_t regnum,
                                                       uint64_t* dwarf_reg);

// Constructors from what Linux gives: a signal's machine context (the instruction pointer is
// exact: the faulting or interrupted instruction), the whole ucontext_t, a stopped (traced)
// thread's registers, and a thread stopped with pmcrash_thread_suspend. They only copy fields,
// so they are safe in a signal handler.
pmcrash_error_t BCpmcrash_async_thread_state_init_from_mcontext(pmcrash_async_thread_state_t* state,
                                                                const mcontext_t* mcontext);
pmcrash_error_t BCpmcrash_async_thread_state_init_from_ucontext(pmcrash_async_thread_state_t* state,
                                                                const ucontext_t* context);
pmcrash_error_t BCpmcrash_async_thread_state_init_from_user_regs(pmcrash_async_thread_state_t* state,
                                                                 const struct user_regs_struct* regs);
// The register state of a thread suspended with pmcrash_thread_suspend: 6 ("Internal error")
// when the thread is not suspended.
pmcrash_error_t BCpmcrash_async_thread_state_mach_thread_init(pmcrash_async_thread_state_t* state, thread_t thread);

// Fills a 64-bit thread state with the registers of the function that calls it: its frame is
// the first frame of the walk. Inlined so that the capture sees the caller's own frame.
__attribute__((always_inline)) inline void BCpmcrash_async_thread_state_init_current(
    pmcrash_async_thread_state_t* state) {
  BCpmcrash_async_thread_state_init(state, PMCRASH_CPU_TYPE_X86_64);
  pmcrash_x86_64_capture_registers(&state->thread_state.uts.ts64);
  // Every general register, the flags and the segment selectors are captured.
  state->valid_regs = (1ULL << PMCRASH_X86_64_REG_COUNT) - 1;
  state->ip_is_exact = 0;
}
