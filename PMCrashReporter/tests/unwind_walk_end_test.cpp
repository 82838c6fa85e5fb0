// How live walks end: at a function whose call-frame rules leave the return address undefined
// (the outermost frame of a stack), silently; from a makecontext fiber, without inventing frames
// outside every image; and, for every ordinary thread, with nothing written to standard error.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <memory>
#include <string>

#include "PMCrashReporter/tests/readers_stderr_capture.h"
#include "PMCrashReporter/tests/unwind_live_support.h"

using namespace unwind_test;

// An outermost frame made by hand: its rules say the return address is undefined, as a
// process's or thread's entry point does, and it calls `walker(context)` with the frame
// pointer register set to `frame_pointer` (a non-zero value, unlike the real entry points).
extern "C" void unwind_test_outermost_stub(void (*walker)(void*), void* context, uint64_t frame_pointer);
asm(R"(
    .text
    .globl unwind_test_outermost_stub
    .type unwind_test_outermost_stub, @function
    .p2align 4
unwind_test_outermost_stub:
    .cfi_startproc
    .cfi_undefined rip
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset rbp, 0
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rbp
    call *%rax
    popq %rbp
    .cfi_adjust_cfa_offset -8
    .cfi_restore rbp
    ret
    .cfi_endproc
    .size unwind_test_outermost_stub, .-unwind_test_outermost_stub
)");

namespace {

// Bounded walk that also records what the walk wrote to standard error.
struct EndProbe {
  Walk walk;
  std::string stderr_text;
};

__attribute__((noinline)) void walk_here(void* context) {
  auto* probe = static_cast<EndProbe*>(context);
  pmcrash_async_thread_state_t state;
  BCpmcrash_async_thread_state_init_current(&state);
  ReadersStderrCapture capture;
  walk_from(&state, &probe->walk);
  probe->stderr_text = capture.text();
  asm volatile("" ::: "memory");
}

bool in_stub(uint64_t ip) {
  const uint64_t start = reinterpret_cast<uint64_t>(&unwind_test_outermost_stub);
  return ip > start && ip < start + 32;
}

bool inside_some_image(uint64_t ip) {
  Dl_info info;
  return dladdr(reinterpret_cast<void*>(ip - 1), &info) != 0 && info.dli_fname != nullptr;
}

}  // namespace

// The walk ends in the stub with the normal end and no message, although the frame pointer
// there points at a well-formed frame record that a frame-pointer fallback would follow.
TEST(UnwindWalkEnd, AnUndefinedReturnAddressEndsTheWalkWithoutAnInventedFrame) {
  live_image_list();
  // A record above this frame that looks valid: {saved frame pointer 0, a return address in code}.
  static uint64_t record[2];
  record[0] = 0;
  record[1] = reinterpret_cast<uint64_t>(&walk_here) + 4;
  EndProbe probe;
  unwind_test_outermost_stub(walk_here, &probe, reinterpret_cast<uint64_t>(record));
  ASSERT_GE(probe.walk.count, 2) << BCpmframe_strerror(probe.walk.end);
  EXPECT_EQ(function_of(probe.walk.ips[0]), reinterpret_cast<uint64_t>(&walk_here));
  EXPECT_TRUE(in_stub(probe.walk.ips[probe.walk.count - 1])) << describe(to_vector(probe.walk));
  EXPECT_EQ(probe.walk.end, PMFRAME_ERR_NO_FRAME) << BCpmframe_strerror(probe.walk.end);
  EXPECT_EQ(probe.stderr_text, "");
}

// Reaching the end of an ordinary stack is not news: no line on standard error, on the main
// thread (ending in the C library's entry point) and on a created thread (ending in clone3).
TEST(UnwindWalkEnd, CompleteWalksWriteNothing) {
  live_image_list();
  EndProbe main_probe;
  walk_here(&main_probe);
  EXPECT_EQ(main_probe.walk.end, PMFRAME_ERR_NO_FRAME) << BCpmframe_strerror(main_probe.walk.end);
  EXPECT_EQ(main_probe.stderr_text, "");

  EndProbe thread_probe;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* context) -> void* {
                  walk_here(context);
                  return nullptr;
                },
                &thread_probe),
            0);
  pthread_join(thread, nullptr);
  EXPECT_EQ(thread_probe.walk.end, PMFRAME_ERR_NO_FRAME)
      << BCpmframe_strerror(thread_probe.walk.end) << describe(to_vector(thread_probe.walk));
  EXPECT_EQ(thread_probe.stderr_text, "");
  EXPECT_GE(thread_probe.walk.count, 3);
}

namespace {

ucontext_t g_main_context, g_fiber_context;
EndProbe* g_fiber_probe = nullptr;

void fiber_main() { walk_here(g_fiber_probe); }

}  // namespace

// A makecontext fiber returns into the C library's start-context routine, which has no unwind
// rules at the byte before it; from there only the frame pointer is left, and here it points
// at a record whose return address is a heap address. Every frame the walk yields lies in an
// image, the walk ends, and it does not report the heap address as a frame.
TEST(UnwindWalkEnd, AMakecontextFiberYieldsNoFrameOutsideEveryImage) {
  live_image_list();
  constexpr size_t kStack = 256 * 1024;
  void* region = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  // The record sits above the fiber's stack, so that the step to it moves outward.
  auto* top = reinterpret_cast<uint64_t*>(static_cast<char*>(region) + kStack - 64);
  auto heap = std::make_unique<uint64_t[]>(8);
  top[0] = 0;
  const uint64_t stray = reinterpret_cast<uint64_t>(heap.get()) + 16;
  top[1] = stray;

  EndProbe probe;
  g_fiber_probe = &probe;
  ASSERT_EQ(getcontext(&g_fiber_context), 0);
  g_fiber_context.uc_stack.ss_sp = region;
  g_fiber_context.uc_stack.ss_size = kStack - 128;
  g_fiber_context.uc_link = &g_main_context;
  makecontext(&g_fiber_context, fiber_main, 0);
  g_fiber_context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(reinterpret_cast<uint64_t>(top));
  ASSERT_EQ(swapcontext(&g_main_context, &g_fiber_context), 0);
  munmap(region, kStack);

  ASSERT_GE(probe.walk.count, 2) << BCpmframe_strerror(probe.walk.end);
  EXPECT_LT(probe.walk.count, kMaxFrames);
  for (int i = 0; i < probe.walk.count; i++) {
    EXPECT_NE(probe.walk.ips[i], stray) << describe(to_vector(probe.walk));
    EXPECT_TRUE(inside_some_image(probe.walk.ips[i])) << std::hex << probe.walk.ips[i] << "\n"
                                                      << describe(to_vector(probe.walk));
  }
  EXPECT_NE(probe.walk.end, PMFRAME_ERR_NONE);
}
