// The Mach x86 register layouts: a thread's general registers and its exception state, in the
// 32-bit and 64-bit forms, each tagged with its flavor and word count. The register capture
// below fills the 64-bit form directly; the crash engine's thread state holds one of each.
#pragma once

#include <cstdint>

// Thread-state flavors and their word counts.
enum : uint32_t {
  PMCRASH_X86_THREAD_STATE32 = 1,
  PMCRASH_X86_THREAD_STATE64 = 4,
  PMCRASH_X86_EXCEPTION_STATE32 = 3,
  PMCRASH_X86_EXCEPTION_STATE64 = 6,
  PMCRASH_X86_THREAD_STATE32_COUNT = 16,
  PMCRASH_X86_THREAD_STATE64_COUNT = 42,
  PMCRASH_X86_EXCEPTION_STATE32_COUNT = 3,
  PMCRASH_X86_EXCEPTION_STATE64_COUNT = 4,
};

struct pmcrash_x86_thread_state32 {
  uint32_t eax, ebx, ecx, edx, edi, esi, ebp, esp, ss, eflags, eip, cs, ds, es, fs, gs;
};

struct pmcrash_x86_thread_state64 {
  uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8, r9, r10, r11, r12, r13, r14, r15, rip, rflags, cs, fs, gs;
};

struct pmcrash_x86_exception_state32 {
  uint32_t trapno, err, faultvaddr;
  uint32_t reserved;
};

struct pmcrash_x86_exception_state64 {
  uint16_t trapno, cpu;
  uint32_t err;
  uint64_t faultvaddr;
};

struct pmcrash_x86_thread_state {
  uint32_t flavor;
  uint32_t count;
  union {
    pmcrash_x86_thread_state32 ts32;
    pmcrash_x86_thread_state64 ts64;
    uint8_t space[168];
  } uts;
};

struct pmcrash_x86_exception_state {
  uint32_t flavor;
  uint32_t count;
  union {
    pmcrash_x86_exception_state32 es32;
    pmcrash_x86_exception_state64 es64;
    uint8_t space[16];
  } ues;
};

// The capture routine stores at these byte offsets (pmcrash_capture_registers_x86_64.S).
static_assert(sizeof(pmcrash_x86_thread_state64) == 168, "21 words");
static_assert(__builtin_offsetof(pmcrash_x86_thread_state64, rip) == 128, "rip at word 16");
static_assert(__builtin_offsetof(pmcrash_x86_thread_state64, gs) == 160, "gs at word 20");
