// Register capture on Linux x86-64: the current thread's registers, a signal's ucontext and a
// traced thread's user_regs_struct, each converted to the unwinder's thread state.
#pragma once

#include <sys/user.h>
#include <ucontext.h>

#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"

extern "C" {
// Stores the caller's general registers as they are at the call: rip is the return address,
// rsp the caller's stack pointer after the return. Implemented in assembly.
void pmcrash_x86_64_capture_registers(pmcrash_x86_thread_state64 *out);
}

// Fills a 64-bit thread state with the registers of the function that calls it: its frame is
// the first frame of the walk. Inlined so that the capture sees the caller's own frame.
__attribute__((always_inline)) inline void BCpmcrash_async_thread_state_init_current(pmcrash_async_thread_state_t *state) {
    BCpmcrash_async_thread_state_init(state, PMCRASH_CPU_TYPE_X86_64);
    pmcrash_x86_64_capture_registers(&state->thread_state.uts.ts64);
    // Every general register, the flags and the segment selectors are captured.
    state->valid_regs = (1ULL << PMCRASH_X86_64_REG_COUNT) - 1;
    state->ip_is_exact = 0;
}

// From the machine context of a signal (uc_mcontext of the handler's third argument); the
// instruction pointer is exact: the faulting or interrupted instruction.
pmcrash_error_t BCpmcrash_async_thread_state_init_from_mcontext(pmcrash_async_thread_state_t *state, const mcontext_t *mcontext);
// The same from the whole ucontext_t.
pmcrash_error_t BCpmcrash_async_thread_state_init_from_ucontext(pmcrash_async_thread_state_t *state, const ucontext_t *context);

// From a stopped (traced) thread's registers.
pmcrash_error_t BCpmcrash_async_thread_state_init_from_user_regs(pmcrash_async_thread_state_t *state, const struct user_regs_struct *regs);
