// Thread-state constructors from Linux's register records: a signal's machine context, a
// traced thread's user_regs_struct, and a thread held by pmcrash_thread_suspend. Signal-handler
// safe: they only copy fields.
#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"

#include "PMCrashReporter/Source/pmcrash_unwind_log.h"
#include "platform/crash/pmcrash_thread_suspend.h"

namespace {

// A 64-bit state whose registers are all known and whose instruction pointer is exact; the
// caller fills the register set.
void init_complete_x86_64(pmcrash_async_thread_state_t* state) {
  BCpmcrash_async_thread_state_init(state, PMCRASH_CPU_TYPE_X86_64);
  state->valid_regs = ~0ULL;
  state->ip_is_exact = 1;
}

}  // namespace

pmcrash_error_t BCpmcrash_async_thread_state_init_from_ucontext(pmcrash_async_thread_state_t* state,
                                                                const ucontext_t* context) {
  if (context == nullptr) return PMCRASH_ERR_INVAL;
  return BCpmcrash_async_thread_state_init_from_mcontext(state, &context->uc_mcontext);
}

pmcrash_error_t BCpmcrash_async_thread_state_init_from_mcontext(pmcrash_async_thread_state_t* state,
                                                                const mcontext_t* mcontext) {
  if (mcontext == nullptr) return PMCRASH_ERR_INVAL;
  init_complete_x86_64(state);
  const greg_t* g = mcontext->gregs;
  pmcrash_x86_thread_state64* ts = &state->thread_state.uts.ts64;
  ts->rax = (uint64_t)g[REG_RAX];
  ts->rbx = (uint64_t)g[REG_RBX];
  ts->rcx = (uint64_t)g[REG_RCX];
  ts->rdx = (uint64_t)g[REG_RDX];
  ts->rdi = (uint64_t)g[REG_RDI];
  ts->rsi = (uint64_t)g[REG_RSI];
  ts->rbp = (uint64_t)g[REG_RBP];
  ts->rsp = (uint64_t)g[REG_RSP];
  ts->r8 = (uint64_t)g[REG_R8];
  ts->r9 = (uint64_t)g[REG_R9];
  ts->r10 = (uint64_t)g[REG_R10];
  ts->r11 = (uint64_t)g[REG_R11];
  ts->r12 = (uint64_t)g[REG_R12];
  ts->r13 = (uint64_t)g[REG_R13];
  ts->r14 = (uint64_t)g[REG_R14];
  ts->r15 = (uint64_t)g[REG_R15];
  ts->rip = (uint64_t)g[REG_RIP];
  ts->rflags = (uint64_t)g[REG_EFL];
  // REG_CSGSFS packs cs, gs and fs selectors as 16-bit fields.
  uint64_t csgsfs = (uint64_t)g[REG_CSGSFS];
  ts->cs = csgsfs & 0xffff;
  ts->gs = (csgsfs >> 16) & 0xffff;
  ts->fs = (csgsfs >> 32) & 0xffff;
  state->exception_state.ues.es64.trapno = (uint16_t)g[REG_TRAPNO];
  state->exception_state.ues.es64.err = (uint32_t)g[REG_ERR];
  state->exception_state.ues.es64.faultvaddr = (uint64_t)g[REG_CR2];
  return PMCRASH_ERR_NONE;
}

pmcrash_error_t BCpmcrash_async_thread_state_init_from_user_regs(pmcrash_async_thread_state_t* state,
                                                                 const struct user_regs_struct* regs) {
  if (regs == nullptr) return PMCRASH_ERR_INVAL;
  init_complete_x86_64(state);
  pmcrash_x86_thread_state64* ts = &state->thread_state.uts.ts64;
  ts->rax = regs->rax;
  ts->rbx = regs->rbx;
  ts->rcx = regs->rcx;
  ts->rdx = regs->rdx;
  ts->rdi = regs->rdi;
  ts->rsi = regs->rsi;
  ts->rbp = regs->rbp;
  ts->rsp = regs->rsp;
  ts->r8 = regs->r8;
  ts->r9 = regs->r9;
  ts->r10 = regs->r10;
  ts->r11 = regs->r11;
  ts->r12 = regs->r12;
  ts->r13 = regs->r13;
  ts->r14 = regs->r14;
  ts->r15 = regs->r15;
  ts->rip = regs->rip;
  ts->rflags = regs->eflags;
  ts->cs = regs->cs;
  ts->fs = regs->fs;
  ts->gs = regs->gs;
  return PMCRASH_ERR_NONE;
}

pmcrash_error_t BCpmcrash_async_thread_state_mach_thread_init(pmcrash_async_thread_state_t* state, thread_t thread) {
  const ucontext_t* context = pmcrash_thread_suspended_context(thread);
  if (context == nullptr) {
    // The kernel keeps no readable state for a running thread of this process.
    PMUNWIND_LOG("Fetch of x86 thread state failed with Mach error: %d", KERN_FAILURE);
    return PMCRASH_ERR_INTERNAL;
  }
  return BCpmcrash_async_thread_state_init_from_ucontext(state, context);
}
