// Live walks on this machine, each compared frame for frame with glibc's backtrace() taken at
// the same point: the own thread, a parked thread walked from another thread, signal handlers
// (through the C library's signal trampoline), qsort's comparator (libc code without frame
// pointers), and executed Mach-O code described by compact unwind.
#include <gtest/gtest.h>

#include <execinfo.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "PMCrashReporter/tests/unwind_live_support.h"
#include "PMCrashReporter/tests/unwind_test_support.h"
#include "platform/crash/pmcrash_thread_suspend.h"

using namespace unwind_test;

namespace {

// What one probe saw: our walk and backtrace() at the same point.
struct Probe {
  Walk ours;
  void* truth[kMaxFrames];
  int truth_count = 0;
  Walk from_context;  // walked from a signal's machine context
  uint64_t interrupted_ip = 0;
};

// Our frames after the first must equal backtrace()'s; the first frames are both inside the
// probing function (at the capture and at the backtrace call). A sanitizer's interceptor of
// backtrace() adds its own frame first; the comparison starts at the probing function.
void expect_same_walk(const Walk& ours, void* const* truth, int truth_count) {
  ASSERT_GT(ours.count, 2) << BCpmframe_strerror(ours.end);
  ASSERT_GT(truth_count, 2);
  int start = 1;
  while (start < truth_count && reinterpret_cast<uint64_t>(truth[start]) != ours.ips[1]) start++;
  ASSERT_LT(start, truth_count) << "ours:\n"
                                << describe(to_vector(ours)) << "backtrace():\n"
                                << describe(to_vector(truth, truth_count));
  EXPECT_LE(start, 2);
  EXPECT_EQ(function_of(ours.ips[0]), function_of(reinterpret_cast<uint64_t>(truth[start - 1])));
  std::vector<uint64_t> a = to_vector(ours, 1), b = to_vector(truth, truth_count, start);
  EXPECT_EQ(a, b) << "ours:\n" << describe(a) << "backtrace():\n" << describe(b);
}

// Walk from an interrupted context against backtrace() from the handler: the tail of
// backtrace() from the interrupted instruction on.
void expect_same_tail(const Walk& from_context, uint64_t interrupted_ip, void* const* truth, int truth_count) {
  int start = -1;
  for (int i = 0; i < truth_count; i++)
    if (reinterpret_cast<uint64_t>(truth[i]) == interrupted_ip) start = i;
  ASSERT_GE(start, 0) << "interrupted ip not in backtrace()";
  std::vector<uint64_t> a = to_vector(from_context), b = to_vector(truth, truth_count, start);
  EXPECT_EQ(a, b) << "ours:\n" << describe(a) << "backtrace():\n" << describe(b);
}

__attribute__((noinline)) void probe_here(Probe* probe) {
  pmcrash_async_thread_state_t state;
  BCpmcrash_async_thread_state_init_current(&state);
  probe->truth_count = backtrace(probe->truth, kMaxFrames);
  walk_from(&state, &probe->ours);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) int recurse(int depth, Probe* probe) {
  if (depth == 0) {
    probe_here(probe);
    return 0;
  }
  int r = recurse(depth - 1, probe);
  asm volatile("" ::: "memory");
  return r + 1;
}

}  // namespace

TEST(UnwindLive, OwnThreadMatchesBacktrace) {
  live_image_list();
  Probe probe;
  recurse(12, &probe);
  expect_same_walk(probe.ours, probe.truth, probe.truth_count);
  EXPECT_EQ(probe.ours.end, PMFRAME_ERR_NO_FRAME) << BCpmframe_strerror(probe.ours.end);
}

namespace {

struct LibunwindProbe {
  Walk ours;
  uint64_t truth[kMaxFrames];
  int truth_count = 0;
};

__attribute__((noinline)) void probe_with_libunwind(LibunwindProbe* probe) {
  pmcrash_async_thread_state_t state;
  BCpmcrash_async_thread_state_init_current(&state);
  probe->truth_count = libunwind_backtrace(probe->truth, kMaxFrames);
  walk_from(&state, &probe->ours);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) int recurse_for_libunwind(int depth, LibunwindProbe* probe) {
  if (depth == 0) {
    probe_with_libunwind(probe);
    return 0;
  }
  int r = recurse_for_libunwind(depth - 1, probe);
  asm volatile("" ::: "memory");
  return r + 1;
}

}  // namespace

// A second, independent truth: LLVM's libunwind (its own DWARF reader) from the same point.
TEST(UnwindLive, OwnThreadMatchesLibunwind) {
  live_image_list();
  if (!LibunwindTruth::shared().loaded)
    FAIL() << "libunwind.so.1 (libunwind-14-dev) not installed: tools/install-deps.sh installs it";
  LibunwindProbe probe;
  recurse_for_libunwind(8, &probe);
  ASSERT_GT(probe.ours.count, 10);
  ASSERT_GT(probe.truth_count, 10);
  // libunwind's first frame is inside libunwind_backtrace; from the probing function's
  // caller on, both walks must agree frame for frame.
  int start = 0;
  while (start < probe.truth_count && probe.truth[start] != probe.ours.ips[1]) start++;
  ASSERT_LT(start, probe.truth_count) << "ours:\n"
                                      << describe(to_vector(probe.ours)) << "libunwind:\n"
                                      << describe(std::vector<uint64_t>(probe.truth, probe.truth + probe.truth_count));
  std::vector<uint64_t> a = to_vector(probe.ours, 1), b(probe.truth + start, probe.truth + probe.truth_count);
  EXPECT_EQ(a, b) << "ours:\n" << describe(a) << "libunwind:\n" << describe(b);
}

namespace {

Probe* g_qsort_probe;
std::atomic<bool> g_qsort_probed;

int probing_compare(const void* a, const void* b) {
  if (!g_qsort_probed.exchange(true)) probe_here(g_qsort_probe);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

}  // namespace

TEST(UnwindLive, ThroughQsortIntoItsComparator) {
  live_image_list();
  Probe probe;
  g_qsort_probe = &probe;
  g_qsort_probed = false;
  int values[] = {5, 3, 9, 1};
  qsort(values, 4, sizeof(int), probing_compare);
  ASSERT_TRUE(g_qsort_probed);
  expect_same_walk(probe.ours, probe.truth, probe.truth_count);
  // probe_here, the comparator, then libc's sorting code (behind a sanitizer's interceptor of
  // qsort, when there is one), then this test.
  EXPECT_EQ(function_of(probe.ours.ips[1]), reinterpret_cast<uint64_t>(&probing_compare));
  int libc_frames = 0;
  for (int i = 2; i < probe.ours.count && i < 8; i++) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(probe.ours.ips[i]), &info) != 0 &&
        std::string(info.dli_fname).find("libc.so") != std::string::npos)
      libc_frames++;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // (The sanitizer's qsort sorts by itself, without libc's frames.)
  EXPECT_GE(libc_frames, 1) << describe(to_vector(probe.ours));
#endif
}

namespace {

Probe* g_signal_probe;

void probing_handler(int, siginfo_t*, void* context) {
  Probe* probe = g_signal_probe;
  probe_here(probe);
  pmcrash_async_thread_state_t interrupted;
  BCpmcrash_async_thread_state_init_from_ucontext(&interrupted, static_cast<ucontext_t*>(context));
  probe->interrupted_ip = BCpmcrash_async_thread_state_get_reg(&interrupted, PMCRASH_REG_IP);
  walk_from(&interrupted, &probe->from_context);
}

sigjmp_buf g_fault_return;

void faulting_handler(int signo, siginfo_t* info, void* context) {
  probing_handler(signo, info, context);
  siglongjmp(g_fault_return, 1);
}

__attribute__((noinline)) void raise_usr1() {
  raise(SIGUSR1);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void write_to(volatile int* where) {
  *where = 42;
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void fault_once(volatile int* where) {
  write_to(where);
  asm volatile("" ::: "memory");
}

struct ScopedHandler {
  ScopedHandler(int signo, void (*handler)(int, siginfo_t*, void*)) : signo_(signo) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, &previous_);
  }
  ~ScopedHandler() { sigaction(signo_, &previous_, nullptr); }
  int signo_;
  struct sigaction previous_;
};

}  // namespace

TEST(UnwindLive, FromASigusr1HandlerThroughTheTrampoline) {
  live_image_list();
  Probe probe;
  g_signal_probe = &probe;
  {
    ScopedHandler handler(SIGUSR1, probing_handler);
    raise_usr1();
  }
  // From inside the handler: handler, trampoline, the interrupted C library code, raise_usr1...
  expect_same_walk(probe.ours, probe.truth, probe.truth_count);
  // From the signal's machine context: the interrupted instruction and its callers.
  expect_same_tail(probe.from_context, probe.interrupted_ip, probe.truth, probe.truth_count);
  bool through_raise = false;
  for (int i = 0; i < probe.ours.count; i++)
    through_raise |= function_of(probe.ours.ips[i]) == reinterpret_cast<uint64_t>(&raise_usr1);
  EXPECT_TRUE(through_raise) << describe(to_vector(probe.ours));
}

TEST(UnwindLive, FromASigsegvHandlerIntoTheFaultingFunction) {
  live_image_list();
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  Probe probe;
  g_signal_probe = &probe;
  {
    ScopedHandler handler(SIGSEGV, faulting_handler);
    if (sigsetjmp(g_fault_return, 1) == 0) fault_once(static_cast<volatile int*>(page));
  }
  munmap(page, 4096);
  expect_same_walk(probe.ours, probe.truth, probe.truth_count);
  expect_same_tail(probe.from_context, probe.interrupted_ip, probe.truth, probe.truth_count);
  // The first frame of the interrupted walk is the faulting store itself, then its caller.
  EXPECT_EQ(function_of(probe.from_context.ips[0]), reinterpret_cast<uint64_t>(&write_to));
  EXPECT_EQ(function_of(probe.from_context.ips[1]), reinterpret_cast<uint64_t>(&fault_once));
}

namespace {

// The parked thread's own view, taken by a probe signal while it waits.
void* g_parked_truth[kMaxFrames];
int g_parked_truth_count;
uint64_t g_parked_interrupted_ip;
std::atomic<bool> g_parked_probed;

// Whether the kernel says the thread sits in a futex wait (its condition wait). Once it does,
// a signal finds it at the same instruction every time; before, it may still be on its way in.
bool blocked_in_futex(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return syscall >> number && number == SYS_futex;
}

// Waits (up to a limit no loaded machine reaches) until the thread is blocked in its wait.
bool wait_until_blocked_in_futex(pid_t tid) {
  for (int i = 0; i < 60000; i++) {
    if (blocked_in_futex(tid)) return true;
    usleep(1000);
  }
  return false;
}

void parked_probe_handler(int, siginfo_t*, void* context) {
  g_parked_truth_count = backtrace(g_parked_truth, kMaxFrames);
  pmcrash_async_thread_state_t interrupted;
  BCpmcrash_async_thread_state_init_from_ucontext(&interrupted, static_cast<ucontext_t*>(context));
  g_parked_interrupted_ip = BCpmcrash_async_thread_state_get_reg(&interrupted, PMCRASH_REG_IP);
  g_parked_probed = true;
}

}  // namespace

TEST(UnwindLive, ParkedThreadWalkedFromAnotherThread) {
  live_image_list();
  BCpmcrash_parked_thread_t parked;
  BCpmcrash_parked_thread_start(&parked);
  ASSERT_TRUE(wait_until_blocked_in_futex(parked.tid));

  // Truth: backtrace() on the parked thread itself, from a probe signal at the same wait.
  struct sigaction action, previous;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = parked_probe_handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, &previous);
  g_parked_probed = false;
  pthread_kill(parked.thread, SIGUSR2);
  for (int i = 0; i < 60000 && !g_parked_probed; i++) usleep(1000);
  sigaction(SIGUSR2, &previous, nullptr);
  ASSERT_TRUE(g_parked_probed);
  // Back from the probe's handler and in the same wait again, or the walk starts elsewhere.
  ASSERT_TRUE(wait_until_blocked_in_futex(parked.tid));

  const thread_t thread = pm_thread_port_for_tid(parked.tid);
  ASSERT_TRUE(pmcrash_thread_suspend(thread));
  BCpmframe_cursor_t cursor;
  Walk walk;
  ASSERT_EQ(BCpmframe_cursor_thread_init(&cursor, mach_task_self(), thread, live_image_list()), PMFRAME_ERR_NONE);
  while (walk.count < kMaxFrames && BCpmframe_cursor_next(&cursor) == PMFRAME_ERR_NONE) {
    uint64_t ip;
    BCpmframe_cursor_get_reg(&cursor, PMCRASH_REG_IP, &ip);
    walk.ips[walk.count++] = ip;
  }
  BCpmframe_cursor_free(&cursor);
  ASSERT_TRUE(pmcrash_thread_resume(thread));
  BCpmcrash_parked_thread_stop(&parked);

  EXPECT_EQ(walk.ips[0], g_parked_interrupted_ip);
  expect_same_tail(walk, g_parked_interrupted_ip, g_parked_truth, g_parked_truth_count);

  // Not suspended: no registers.
  pmcrash_async_thread_state_t state;
  EXPECT_EQ(BCpmcrash_async_thread_state_mach_thread_init(&state, thread), PMCRASH_ERR_INTERNAL);
}

namespace {

// The committed Mach-O image, mapped the way its load commands lay it out. It has no rebase or
// bind information and its code reaches everything PC-relative or through the callback, so
// copying the segments and making __TEXT executable is all it needs to run.
class MappedMachOImage {
 public:
  explicit MappedMachOImage(const std::string& path) {
    std::string file = read_file(path);
    if (file.size() < 0x2000) return;
    size_ = 0x3000;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(p);
    // __TEXT: vmaddr 0, fileoff 0, 0x2000 bytes; __LINKEDIT: vmaddr 0x2000, fileoff 0x2000.
    memcpy(base_, file.data(), 0x2000);
    memcpy(base_ + 0x2000, file.data() + 0x2000, file.size() - 0x2000);
    mprotect(base_, 0x2000, PROT_READ | PROT_EXEC);
    mprotect(base_ + 0x2000, 0x1000, PROT_READ);
  }
  ~MappedMachOImage() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  uint64_t address(uint64_t offset) const { return reinterpret_cast<uint64_t>(base_) + offset; }
  bool mapped() const { return base_ != nullptr; }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

typedef long (*uf_callback)(void*);
typedef long (*uf_entry)(uf_callback, void*);

long macho_probe_callback(void* context) {
  probe_here(static_cast<Probe*>(context));
  return 1;
}

// Return addresses inside the image: the instruction after each call, from the disassembly.
uint64_t return_address_after_call(const std::string& disasm, uint64_t call_address) {
  bool next = false;
  for (const std::string& line : split_lines(disasm)) {
    unsigned long long addr;
    if (sscanf(line.c_str(), " %llx:", &addr) != 1) continue;
    if (next) return addr;
    if (addr == call_address) next = true;
  }
  return 0;
}

__attribute__((noinline)) long call_into_image(uf_entry entry, Probe* probe, void** before, int* before_count) {
  *before_count = backtrace(before, kMaxFrames);
  long r = entry(macho_probe_callback, probe);
  asm volatile("" ::: "memory");
  return r;
}

}  // namespace

TEST(UnwindLive, ThroughExecutedMachOCodeDescribedByCompactUnwind) {
  BCpmcrash_nasync_image_list_t* list = live_image_list();
  MappedMachOImage image(fixtures_dir() + "/libkxunwind_x86_64.dylib");
  ASSERT_TRUE(image.mapped());
  const std::string disasm = read_file(fixtures_dir() + "/libkxunwind_x86_64.disasm.txt");
  BCpmcrash_nasync_image_list_append(list, image.address(0), "libkxunwind_x86_64.dylib");

  struct Chain {
    const char* entry_name;
    uint64_t entry;
    std::vector<uint64_t> calls;  // call sites inside the image, innermost first
  } chains[] = {
      // frameless -> frame pointer -> frame pointer (with saved registers) -> callback
      {"uf_nofp_to_fp", 0x7b0, {0x401, 0x434, 0x7b9}},
      // frame pointer -> frameless, 4 KiB (stack size in the code) -> frameless (immediate)
      {"uf_mixed_deep", 0x450, {0x4f0, 0x788, 0x456}},
      // frame pointer -> frameless (immediate) -> callback
      {"uf_mixed", 0x440, {0x4f0, 0x444}},
  };
  for (const Chain& chain : chains) {
    SCOPED_TRACE(chain.entry_name);
    Probe probe;
    void* before[kMaxFrames];
    int before_count = 0;
    call_into_image(reinterpret_cast<uf_entry>(image.address(chain.entry)), &probe, before, &before_count);

    const Walk& w = probe.ours;
    const size_t n = chain.calls.size();
    ASSERT_GT(w.count, (int)n + 2) << BCpmframe_strerror(w.end) << "\n" << describe(to_vector(w));
    // [0] the callback; [1..n] return addresses inside the image; [n+1] back in ELF code,
    // in call_into_image; then exactly the frames backtrace() saw above call_into_image.
    EXPECT_EQ(function_of(w.ips[0]), reinterpret_cast<uint64_t>(&probe_here));
    for (size_t i = 0; i < n; i++) {
      const uint64_t expected = image.address(return_address_after_call(disasm, chain.calls[i]));
      EXPECT_EQ(w.ips[2 + i], expected) << "frame " << 2 + i << "\n" << describe(to_vector(w));
    }
    EXPECT_EQ(function_of(w.ips[1]), reinterpret_cast<uint64_t>(&macho_probe_callback));
    EXPECT_EQ(function_of(w.ips[n + 2]), reinterpret_cast<uint64_t>(&call_into_image));
    int first_above = 1;  // past backtrace()'s own frame (and a sanitizer's interceptor)
    while (first_above < before_count && function_of(reinterpret_cast<uint64_t>(before[first_above - 1])) !=
                                             reinterpret_cast<uint64_t>(&call_into_image))
      first_above++;
    std::vector<uint64_t> after = to_vector(w, (int)n + 3), above = to_vector(before, before_count, first_above);
    EXPECT_EQ(after, above) << "ours:\n" << describe(after) << "backtrace():\n" << describe(above);
  }
  BCpmcrash_nasync_image_list_remove(list, image.address(0));
}

// A function whose last instruction is a call (to a function that never returns): its return
// address is the first byte of the next function, whose unwind rules differ. The caller's frame
// is looked up one byte earlier, inside the call, and keeps the true return address.
asm(R"(
    .text
    .globl unwind_test_call_last
    .type unwind_test_call_last, @function
    .p2align 4
unwind_test_call_last:
    .cfi_startproc
    pushq %rbx
    .cfi_def_cfa_offset 16
    .cfi_offset %rbx, -16
    subq $16, %rsp
    .cfi_def_cfa_offset 32
    callq *%rdi
    .cfi_endproc
    .size unwind_test_call_last, .-unwind_test_call_last
    .globl unwind_test_after_call_last
    .type unwind_test_after_call_last, @function
unwind_test_after_call_last:
    .cfi_startproc
    ret
    .cfi_endproc
    .size unwind_test_after_call_last, .-unwind_test_after_call_last
)");

extern "C" void unwind_test_call_last(void (*callee)());
extern "C" void unwind_test_after_call_last();

namespace {

Probe* g_noreturn_probe;
sigjmp_buf g_noreturn_return;

[[noreturn]] void probe_and_leave() {
  probe_here(g_noreturn_probe);
  siglongjmp(g_noreturn_return, 1);
}

}  // namespace

TEST(UnwindLive, CallAsTheLastInstructionIsLookedUpInsideTheCall) {
  live_image_list();
  Probe probe;
  g_noreturn_probe = &probe;
  if (sigsetjmp(g_noreturn_return, 0) == 0) unwind_test_call_last(probe_and_leave);
  expect_same_walk(probe.ours, probe.truth, probe.truth_count);
  ASSERT_GT(probe.ours.count, 3);
  EXPECT_EQ(probe.ours.ips[2], reinterpret_cast<uint64_t>(&unwind_test_after_call_last));
}
