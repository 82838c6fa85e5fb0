// The child process of the crash tests: enables the crash reporter, parks three threads, writes
// the backtrace() of the crashing function to a file and then crashes the way its first argument
// asks. The test reads the report the crash left behind.
//
//   pmcrash_crasher KIND [bsd|mach] [OPTION...]
//
// KIND: segv, fpe, bus, ill, abort, overflow, exception, repair (a write to a page that the
// previous SIGSEGV handler makes writable; the child carries on and exits 0), double (two
// threads fault at once), exception2 (two threads throw uncaught exceptions at once), plugin (a
// fault inside a library opened after the reporter was enabled), closed (a library listed at
// enable and closed before a segv), threads600 (600 more parked threads, then a new one faults),
// queue-overflow (a stack overflow in a task of a serial queue).
// OPTION: blocker (one more thread that blocks every signal), busy (20 threads busy in malloc,
// stdio and dlopen beside 3 parked ones, timed as bench), nosym (no symbol lookup in the report),
// bench (20 threads and some hundred images; the time from the fault to the written report goes to
// the file named by PMCRASH_TIMING, then where it went, one phase a line), hammer (threads busy in
// malloc, stdio and dlopen), prev-ign (SIGSEGV ignored before the reporter is enabled),
// prev-repair (a SIGSEGV handler installed before the reporter that repairs the page of the
// "repair" kind).
// Environment: XDG_CACHE_HOME (where the report goes), PMCRASH_BACKTRACE (file for the
// addresses of backtrace(), one hexadecimal address a line).
#include <dlfcn.h>
#include <link.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "PMCrashReporter/Source/pmcrash_signal_handler.h"
#include "platform/crash/pm_crash_phases.h"
#include "platform/crash/pm_mach_ports.h"
#include "platform/exec/executor.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own fault handlers would stand before the reporter as "previous" handlers and
// end the child with their own report; this child must die by the signal itself.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1";
}
#endif

// --- allocation watch ----------------------------------------------------------------------------
// The thread that crashes sets this to its id just before the crash; from then on a heap call on
// that thread means the crash path allocates, and the child ends with status 97 instead of dying
// by its signal.
static std::atomic<pid_t> g_crashing_tid{0};

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

static void check_allocation(const char* what) {
  const pid_t crashing = g_crashing_tid.load(std::memory_order_relaxed);
  if (crashing != 0 && crashing == (pid_t)syscall(SYS_gettid)) {
    char line[96];
    const int n = snprintf(line, sizeof line, "pmcrash_crasher: %s called after the crash began\n", what);
    ssize_t ignored = write(2, line, (size_t)n);
    (void)ignored;
    _exit(97);
  }
}
extern "C" void* malloc(size_t size) {
  check_allocation("malloc");
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  check_allocation("calloc");
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  check_allocation("realloc");
  return __libc_realloc(p, size);
}
extern "C" void free(void* p) {
  check_allocation("free");
  __libc_free(p);
}
#endif

// --- parked threads ------------------------------------------------------------------------------
static pthread_mutex_t g_park_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_park_cond = PTHREAD_COND_INITIALIZER;
static int g_parked = 0;

extern "C" __attribute__((noinline)) void pmcrash_crasher_park() {
  pthread_mutex_lock(&g_park_lock);
  g_parked++;
  pthread_cond_broadcast(&g_park_cond);
  for (;;) pthread_cond_wait(&g_park_cond, &g_park_lock);
}

static void* park_main(void*) {
  pmcrash_crasher_park();
  return nullptr;
}

// --- threads that keep the heap, stdio and the loader busy ---------------------------------------
static void* hammer_main(void* arg) {
  const int kind = (int)(intptr_t)arg;
  for (unsigned i = 0;; i++) {
    if (kind == 0) {
      void* p = malloc(16 + i % 4096);
      free(p);
    } else if (kind == 1) {
      FILE* f = fopen("/dev/null", "w");
      if (f != nullptr) {
        fprintf(f, "%u\n", i);
        fclose(f);
      }
    } else {
      void* h = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
      if (h != nullptr) dlclose(h);
    }
  }
  return nullptr;
}

// --- crashes ---------------------------------------------------------------------------------------
static __attribute__((noinline)) void save_backtrace() {
  void* frames[256];
  const int n = backtrace(frames, 256);
  const char* path = getenv("PMCRASH_BACKTRACE");
  if (path == nullptr) return;
  FILE* f = fopen(path, "w");
  if (f == nullptr) return;
  // Every frame: the test compares those from the crashing function's caller outward, which the
  // crash's own walk must have too.
  for (int i = 0; i < n; i++) fprintf(f, "%lx\n", (unsigned long)(uintptr_t)frames[i]);
  fclose(f);
}

static timespec g_fault_time;
// The second field of the calling thread's /proc schedstat: nanoseconds it spent runnable but
// waiting for a processor. Only open, read and close: callable from the crash callback.
static long long runqueue_wait_ns() {
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[96];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* at = text;
  while (*at != '\0' && *at != ' ') at++;
  long long value = 0;
  for (at++; *at >= '0' && *at <= '9'; at++) value = value * 10 + (*at - '0');
  return value;
}
static long long g_runqueue_wait_at_fault_ns = -1;
static int g_timing_fd = -1;

static void crash_begins() {
  if (g_timing_fd >= 0) g_runqueue_wait_at_fault_ns = runqueue_wait_ns();
  clock_gettime(CLOCK_MONOTONIC, &g_fault_time);
  g_crashing_tid.store((pid_t)syscall(SYS_gettid));
}

// Called by the reporter once the report is written: "<nanoseconds from fault to written>
// <threads> <images>" to the timing file. Async-signal-safe: only clock_gettime, open and write.
static int g_bench_images = 0;
static void report_written(siginfo_t*, ucontext_t*, void*) {
  if (g_timing_fd < 0) return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns =
      (long long)(now.tv_sec - g_fault_time.tv_sec) * 1000000000ll + (now.tv_nsec - g_fault_time.tv_nsec);
  char line[64];
  int n = 0;
  long long values[3] = {ns, 20, g_bench_images};
  for (long long v : values) {
    char digits[24];
    int d = 0;
    do {
      digits[d++] = (char)('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = ' ';
  }
  line[n - 1] = '\n';
  ssize_t ignored = write(g_timing_fd, line, (size_t)n);
  (void)ignored;
  // Then where the time went, one phase a line; the first says how long (in microseconds) the
  // writing thread waited for a processor between the fault and now.
  const long long waited_ns = runqueue_wait_ns();
  if (g_runqueue_wait_at_fault_ns >= 0 && waited_ns >= 0)
    pm_crash_phases_mark("writer-runqueue-wait", (waited_ns - g_runqueue_wait_at_fault_ns) / 1000);
  pm_crash_phases_mark("callback");
  pm_crash_phases_write(g_timing_fd, (uint64_t)g_fault_time.tv_sec * 1000000000ull + (uint64_t)g_fault_time.tv_nsec);
}

static int count_image(struct dl_phdr_info*, size_t, void* data) {
  ++*static_cast<int*>(data);
  return 0;
}

volatile int g_zero = 0;
volatile int g_numerator = 1;
volatile int g_sink = 0;

#pragma GCC diagnostic ignored "-Warray-bounds"
// The undefined-behaviour sanitizer would end the child at the division itself.
extern "C" __attribute__((noinline, no_sanitize_undefined)) void pmcrash_crasher_crash(const char* kind) {
  save_backtrace();
  if (strcmp(kind, "segv") == 0) {
    crash_begins();
    *(volatile int*)0x10 = 1;
  } else if (strcmp(kind, "fpe") == 0) {
    crash_begins();
    g_sink = g_numerator / g_zero;
  } else if (strcmp(kind, "bus") == 0) {
    char path[] = "/tmp/pmcrash_crasher_bus.XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    if (ftruncate(fd, 4096) != 0) _exit(3);
    volatile char* page = (volatile char*)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (ftruncate(fd, 0) != 0) _exit(3);
    crash_begins();
    page[0] = 1;
  } else if (strcmp(kind, "ill") == 0) {
    crash_begins();
    __builtin_trap();
  } else if (strcmp(kind, "abort") == 0) {
    crash_begins();
    abort();
  }
  asm volatile("" ::: "memory");  // keeps the crash inside this frame (no tail calls)
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
#pragma GCC diagnostic ignored "-Warray-bounds"
extern "C" __attribute__((noinline)) int pmcrash_crasher_recurse(int depth) {
  volatile char pad[256];
  pad[0] = (char)depth;
  if (depth == 0) crash_begins();
  return pmcrash_crasher_recurse(depth + 1) + pad[0];
}

extern "C" __attribute__((noinline)) void pmcrash_crasher_throw() {
  throw std::runtime_error("pmcrash crasher exception");
}

// --- a handler installed before the reporter ------------------------------------------------------
static volatile char* g_repair_page = nullptr;
static volatile sig_atomic_t g_repaired = 0;

static void repairing_handler(int signo, siginfo_t* info, void* uap) {
  if (signo == SIGSEGV && uap != nullptr && info->si_addr == (void*)g_repair_page) {
    mprotect((void*)g_repair_page, 4096, PROT_READ | PROT_WRITE);
    g_repaired = 1;
    return;
  }
  signal(signo, SIG_DFL);
}

// A task exception handler registered before the reporter: it repairs the page of the "repair"
// kind and answers success, so the faulting instruction runs again and succeeds.
static mach_port_t g_previous_exception_port = MACH_PORT_NULL;

static void* previous_exception_server(void*) {
  for (;;) {
    alignas(8) uint8_t buffer[4096];
    auto* message = reinterpret_cast<mach_msg_header_t*>(buffer);
    mach_msg_size_t required = 0;
    if (pm_mach_msg_receive(g_previous_exception_port, message, sizeof buffer, &required, -1) != KERN_SUCCESS) continue;
    pm_exception_request request;
    if (!pm_exception_request_parse(message, &request)) continue;
    kern_return_t result = KERN_FAILURE;
    if (request.type == EXC_BAD_ACCESS && request.code_count == 2 &&
        (uintptr_t)request.codes[1] == (uintptr_t)g_repair_page) {
      mprotect((void*)g_repair_page, 4096, PROT_READ | PROT_WRITE);
      g_repaired = 1;
      result = KERN_SUCCESS;
    }
    pm_exception_reply(&request, result);
  }
  return nullptr;
}

static void* crash_main(void*) {
  pmcrash_crasher_crash("segv");
  return nullptr;
}

// A thread that blocks every signal cannot be stopped: the writer waits its whole stop limit.
static std::atomic<bool> g_blocking{false};
static void* blocking_main(void*) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  g_blocking.store(true);
  for (;;) pause();
  return nullptr;
}

static pthread_t start_small_thread(void* (*body)(void*)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t t;
  if (pthread_create(&t, &attr, body, nullptr) != 0) _exit(6);
  pthread_attr_destroy(&attr);
  return t;
}

static void* double_main(void* arg) {
  auto* barrier = static_cast<pthread_barrier_t*>(arg);
  pthread_barrier_wait(barrier);
  *(volatile int*)0x10 = 2;
  return nullptr;
}

static void* throwing_main(void* arg) {
  auto* barrier = static_cast<pthread_barrier_t*>(arg);
  pthread_barrier_wait(barrier);
  throw std::runtime_error("thrown by thread " + std::to_string((long)syscall(SYS_gettid)));
}

static bool has_option(int argc, char** argv, const char* option) {
  for (int i = 2; i < argc; i++)
    if (strcmp(argv[i], option) == 0) return true;
  return false;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: pmcrash_crasher KIND [bsd|mach] [hammer]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const bool mach = has_option(argc, argv, "mach");
  const bool hammer = has_option(argc, argv, "hammer");
  if (has_option(argc, argv, "prev-ign")) signal(SIGSEGV, SIG_IGN);
  if (has_option(argc, argv, "prev-mach-repair")) {
    g_repair_page = (volatile char*)mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &g_previous_exception_port);
    mach_port_insert_right(mach_task_self(), g_previous_exception_port, g_previous_exception_port,
                           MACH_MSG_TYPE_MAKE_SEND);
    task_set_exception_ports(mach_task_self(), 1u << EXC_BAD_ACCESS, g_previous_exception_port,
                             EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, x86_THREAD_STATE64);
    pthread_t server;
    pthread_create(&server, nullptr, previous_exception_server, nullptr);
  }
  if (has_option(argc, argv, "prev-repair")) {
    g_repair_page = (volatile char*)mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = repairing_handler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
  }

  const bool busy = has_option(argc, argv, "busy");
  const bool bench = has_option(argc, argv, "bench") || busy;
  // Listed at enable, closed after it.
  void* closed_library = kind == "closed" ? dlopen(PMCRASH_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (kind == "closed" && closed_library == nullptr) return 6;
  if (bench && !busy) {
    // Libraries with many dependencies, for a process of some hundred images.
    for (const char* library : {"libgtk-x11-2.0.so.0", "libcurl.so.4", "libcurl-gnutls.so.4", "libicui18n.so.72",
                                "libsqlite3.so.0", "libcairo-script-interpreter.so.2", "libharfbuzz-subset.so.0",
                                "libpangoxft-1.0.so.0", "libxml2.so.2", "libgnutls.so.30", "libarchive.so.13"})
      dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  }
  if (bench) {
    dl_iterate_phdr(count_image, &g_bench_images);
    const char* timing = getenv("PMCRASH_TIMING");
    if (timing != nullptr) g_timing_fd = open(timing, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (timing != nullptr) pm_crash_phases_enable();
  }
  auto config = std::make_shared<BCPMCrashReporterConfig>(
      mach ? PMCrashReporterSignalHandlerTypeMach : PMCrashReporterSignalHandlerTypeBSD,
      has_option(argc, argv, "nosym") ? PMCrashReporterSymbolicationStrategyNone
                                      : PMCrashReporterSymbolicationStrategySymbolTable,
      true);
  auto reporter = std::make_shared<BCPMCrashReporter>("io.kestrix.crasher", "7", std::string("1.2.3"), config);
  const PMCrashReporterCallbacks callbacks = {0, nullptr, report_written};
  reporter->setCrashCallbacks(&callbacks);
  platform::Error error;
  if (!reporter->enableCrashReporterAndReturnError(&error)) {
    fprintf(stderr, "pmcrash_crasher: enable failed: %s\n", error.description.c_str());
    return 4;
  }

  // Three parked threads, or 19 (with the main thread, 20) for the benchmark, or 603.
  const int parked = kind == "threads600" ? 603 : (bench && !busy ? 19 : 3);
  for (int i = 0; i < parked; i++) {
    start_small_thread(park_main);
  }
  pthread_mutex_lock(&g_park_lock);
  while (g_parked < parked) pthread_cond_wait(&g_park_cond, &g_park_lock);
  pthread_mutex_unlock(&g_park_lock);

  if (has_option(argc, argv, "blocker")) {
    start_small_thread(blocking_main);
    while (!g_blocking.load()) usleep(1000);
  }
  if (hammer || busy) {
    for (int i = 0; i < (busy ? 20 : 6); i++) {
      pthread_t t;
      pthread_create(&t, nullptr, hammer_main, (void*)(intptr_t)(i % 3));
    }
    usleep(20000);
  }

  if (kind == "plugin") {
    void* library = dlopen(PMCRASH_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    auto crash = library != nullptr
                     ? reinterpret_cast<void (*)(void (*)(), void (*)())>(dlsym(library, "pmcrash_plugin_crash"))
                     : nullptr;
    if (crash == nullptr) return 6;
    crash(save_backtrace, crash_begins);
  } else if (kind == "closed") {
    dlclose(closed_library);
    pmcrash_crasher_crash("segv");
  } else if (kind == "threads600") {
    pthread_join(start_small_thread(crash_main), nullptr);
  } else if (kind == "queue-overflow") {
    auto queue = platform::Executor::shared().makeSerialQueue("overflow");
    queue->async([] { g_sink = pmcrash_crasher_recurse(0); });
    for (;;) pause();
  } else if (kind == "repair") {
    crash_begins();
    g_repair_page[0] = 1;
    g_crashing_tid.store(0);
    printf("survived %d\n", (int)g_repaired);
    return g_repaired ? 0 : 5;
  } else if (kind == "double") {
    static pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, 2);
    pthread_t a, b;
    pthread_create(&a, nullptr, double_main, &barrier);
    pthread_create(&b, nullptr, double_main, &barrier);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
  } else if (kind == "exception2") {
    static pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, 2);
    pthread_t a, b;
    pthread_create(&a, nullptr, throwing_main, &barrier);
    pthread_create(&b, nullptr, throwing_main, &barrier);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
  } else if (kind == "overflow") {
    g_sink = pmcrash_crasher_recurse(0);
  } else if (kind == "exception") {
    pmcrash_crasher_throw();
  } else {
    pmcrash_crasher_crash(kind.c_str());
  }
  fprintf(stderr, "pmcrash_crasher: still alive after %s\n", kind.c_str());
  return 0;
}
