#include "platform/crash/pm_crash_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/crash/pm_crash_phases.h"

namespace {

enum : int { kFree = 0, kRequested = 1, kStopped = 2, kResuming = 3 };

struct StopSlot {
  std::atomic<int> state{kFree};
  std::atomic<pid_t> tid{0};
  ucontext_t context;
};

StopSlot g_slots[PM_CRASH_THREAD_SLOTS];
std::atomic<bool> g_prepared{false};
// Counts the answers to stop requests; the writer sleeps on it instead of spinning, and stopped
// threads sleep on their slot's state, so on a busy machine the writer keeps the processor.
std::atomic<int> g_answers{0};
// The count of answers at which the writer has all it asked for: only that answer wakes it, so
// twenty threads stopping cost the writer one wake-up, not twenty (each of which could take the
// processor from a thread that has yet to answer).
std::atomic<int> g_answers_wanted{INT32_MAX};

// Whether a count of answers has reached another one, counted modulo 2^32.
bool answers_reached(int answers, int wanted) { return (int32_t)((uint32_t)answers - (uint32_t)wanted) >= 0; }
int answers_plus(int answers, uint32_t more) { return (int)((uint32_t)answers + more); }
// When the last requests were sent: the wait's limit counts from there, however long the caller
// worked in between.
std::atomic<uint64_t> g_requested_at_ns{0};

static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex words are plain ints");

void futex_wait(std::atomic<int>* word, int expected, uint64_t timeout_ns) {
  const timespec timeout = {(time_t)(timeout_ns / 1000000000ull), (long)(timeout_ns % 1000000000ull)};
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void futex_wake_all(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// One real-time signal reserved for stopping threads at crash time (the unwinder's own
// suspension uses another).
int stop_signal() { return SIGRTMIN + 7; }

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// A stopped thread gives up after this long, so a writer that died cannot hold it forever.
constexpr uint64_t kStoppedLimitNs = 30ull * 1000000000ull;

void stop_handler(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  const pid_t self = pm_crash_threads_self();
  for (StopSlot& slot : g_slots) {
    if (slot.tid.load(std::memory_order_acquire) != self) continue;
    int expected = kRequested;
    memcpy(&slot.context, context, sizeof(ucontext_t));
    if (!slot.state.compare_exchange_strong(expected, kStopped, std::memory_order_acq_rel))
      break;  // the request was withdrawn
    pm_crash_phases_mark("stop-answer", self);
    const int answered = g_answers.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (answers_reached(answered, g_answers_wanted.load(std::memory_order_acquire))) futex_wake_all(&g_answers);
    const uint64_t give_up = now_ns() + kStoppedLimitNs;
    while (slot.state.load(std::memory_order_acquire) != kResuming && now_ns() < give_up)
      futex_wait(&slot.state, kStopped, 100000000ull);
    slot.tid.store(0, std::memory_order_relaxed);
    slot.state.store(kFree, std::memory_order_release);
    break;
  }
  errno = saved_errno;
}

void release_slot(StopSlot* slot) {
  int expected = kStopped;
  if (slot->state.compare_exchange_strong(expected, kResuming, std::memory_order_acq_rel)) futex_wake_all(&slot->state);
}

// Waits (at most two seconds) until every thread let go has left its slot.
void wait_until_released() {
  const uint64_t deadline = now_ns() + 2000000000ull;
  for (StopSlot& slot : g_slots)
    while (slot.state.load(std::memory_order_acquire) == kResuming && now_ns() < deadline) sched_yield();
}

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

pid_t pm_crash_threads_self() { return (pid_t)syscall(SYS_gettid); }

void pm_crash_threads_prepare() {
  bool expected = false;
  if (!g_prepared.compare_exchange_strong(expected, true)) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = stop_handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(stop_signal(), &action, nullptr);
}

size_t pm_crash_threads_list(pid_t* tids, size_t capacity) {
  return pm_crash_threads_list_keeping(tids, capacity, nullptr, 0, nullptr);
}

size_t pm_crash_threads_list_keeping(pid_t* tids, size_t capacity, const pid_t* keep, size_t keep_count,
                                     size_t* total) {
  if (total != nullptr) *total = 0;
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Slots held back for kept threads not met yet; the others fill what is left.
  constexpr size_t kMaxKeep = 8;
  bool met[kMaxKeep] = {};
  if (keep_count > kMaxKeep) keep_count = kMaxKeep;
  size_t held_back = 0;
  for (size_t k = 0; k < keep_count; k++) {
    bool repeated = keep[k] == 0;
    for (size_t j = 0; j < k && !repeated; j++) repeated = keep[j] == keep[k];
    met[k] = repeated;  // a repeated or empty id needs no slot of its own
    if (!repeated) held_back++;
  }
  if (held_back > capacity) held_back = capacity;
  size_t count = 0;
  size_t seen = 0;
  alignas(8) char buffer[2048];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer + at);
      at += entry->d_reclen;
      pid_t tid = 0;
      const char* name = entry->d_name;
      if (*name < '0' || *name > '9') continue;
      for (; *name >= '0' && *name <= '9'; name++) tid = tid * 10 + (*name - '0');
      seen++;
      bool kept = false;
      for (size_t k = 0; k < keep_count; k++) {
        if (!met[k] && keep[k] == tid) {
          met[k] = true;
          kept = true;
        }
      }
      if (kept && held_back > 0) {
        held_back--;
        if (count < capacity) tids[count++] = tid;
      } else if (count + held_back < capacity) {
        tids[count++] = tid;
      }
    }
  }
  close(fd);
  if (total != nullptr) *total = seen;
  return count;
}

size_t pm_crash_threads_stop(const pid_t* tids, size_t count, pid_t self, uint64_t timeout_ns) {
  pm_crash_threads_stop_request(tids, count, self);
  return pm_crash_threads_stop_wait(timeout_ns);
}

size_t pm_crash_threads_stop_request(const pid_t* tids, size_t count, pid_t self) {
  pm_crash_threads_prepare();  // already done at start-up; here only so tests need no set-up
  wait_until_released();       // threads let go by an earlier stop may still be leaving their slots
  const pid_t pid = getpid();
  g_requested_at_ns.store(now_ns(), std::memory_order_relaxed);
  size_t requested = 0;
  const int answers_before = g_answers.load(std::memory_order_acquire);
  g_answers_wanted.store(answers_plus(answers_before, INT32_MAX), std::memory_order_release);  // none wakes yet
  for (size_t i = 0; i < count && requested < PM_CRASH_THREAD_SLOTS; i++) {
    if (tids[i] == self) continue;
    StopSlot* slot = nullptr;
    for (StopSlot& candidate : g_slots) {
      int expected = kFree;
      if (candidate.state.compare_exchange_strong(expected, kRequested)) {
        slot = &candidate;
        break;
      }
    }
    if (slot == nullptr) break;
    slot->tid.store(tids[i], std::memory_order_release);
    if (syscall(SYS_tgkill, pid, tids[i], stop_signal()) != 0) {
      slot->tid.store(0);
      slot->state.store(kFree);
      continue;
    }
    pm_crash_phases_mark("stop-sent", tids[i]);
    requested++;
  }

  pm_crash_phases_mark("stop-requested", (int64_t)requested);
  // From here the last answer wakes the writer; one that came earlier is seen before it sleeps.
  g_answers_wanted.store(answers_plus(answers_before, (uint32_t)requested), std::memory_order_release);
  return requested;
}

size_t pm_crash_threads_stop_wait(uint64_t timeout_ns) {
  const uint64_t deadline = g_requested_at_ns.load(std::memory_order_relaxed) + timeout_ns;
  for (;;) {
    const int answers = g_answers.load(std::memory_order_acquire);
    bool waiting = false;
    for (StopSlot& slot : g_slots)
      if (slot.state.load(std::memory_order_acquire) == kRequested) waiting = true;
    const uint64_t now = now_ns();
    if (!waiting || now >= deadline) break;
    // Wakes at the last answer (at once if one came since `answers` was read), or at the deadline.
    futex_wait(&g_answers, answers, deadline - now);
  }
  // Withdraw what did not answer; its handler finds no request when it finally runs.
  size_t stopped = 0;
  for (StopSlot& slot : g_slots) {
    int expected = kRequested;
    if (slot.state.compare_exchange_strong(expected, kFree)) {
      slot.tid.store(0);
    } else if (slot.state.load(std::memory_order_acquire) == kStopped) {
      stopped++;
    }
  }
  pm_crash_phases_mark("stopped", (int64_t)stopped);
  return stopped;
}

const ucontext_t* pm_crash_threads_context(pid_t tid) {
  for (StopSlot& slot : g_slots)
    if (slot.tid.load(std::memory_order_acquire) == tid && slot.state.load(std::memory_order_acquire) == kStopped)
      return &slot.context;
  return nullptr;
}

void pm_crash_threads_release_all() {
  for (StopSlot& slot : g_slots) release_slot(&slot);
}

void pm_crash_threads_release(pid_t tid) {
  for (StopSlot& slot : g_slots)
    if (slot.tid.load(std::memory_order_acquire) == tid) release_slot(&slot);
}

void pm_crash_threads_resume_all() {
  pm_crash_threads_release_all();
  wait_until_released();
}
