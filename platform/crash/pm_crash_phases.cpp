/*
 * Records named phase marks in a fixed global array and prints them later without allocating.
 * Enabling resets the counter. Each mark claims an index with one atomic increment and stores its
 * monotonic and thread processor times. Writing formats each stored mark in a stack buffer and
 * writes it straight to the descriptor.
 */
#include "platform/crash/pm_crash_phases.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

struct Mark {
  const char* name;
  int64_t detail;
  uint64_t ns;
  uint64_t cpu_ns;  // the marking thread's processor time
};

constexpr size_t kMarks = 1024;
Mark g_marks[kMarks];
std::atomic<bool> g_enabled{false};
std::atomic<size_t> g_count{0};

uint64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Appends a decimal number (with its sign) to `line` at `*at`.
void put_number(char* line, size_t* at, int64_t value) {
  if (value < 0) line[(*at)++] = '-';
  // Negating INT64_MIN would overflow, so the magnitude is computed in unsigned form: -5 gives
  // (4)+1 = 5.
  uint64_t magnitude = value < 0 ? (uint64_t)(-(value + 1)) + 1 : (uint64_t)value;
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  while (n > 0) line[(*at)++] = digits[--n];
}

}  // namespace

void pm_crash_phases_enable() {
  g_count.store(0, std::memory_order_relaxed);
  g_enabled.store(true, std::memory_order_release);
}

void pm_crash_phases_mark(const char* name, int64_t detail) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  const uint64_t ns = now_ns();
  const size_t index = g_count.fetch_add(1, std::memory_order_relaxed);
  // The counter keeps rising past the array, so a late mark is dropped here, and the write step
  // clamps the count.
  if (index >= kMarks) return;
  g_marks[index] = {name, detail, ns, now_ns(CLOCK_THREAD_CPUTIME_ID)};
}

void pm_crash_phases_write(int fd, uint64_t origin_ns) {
  size_t count = g_count.load(std::memory_order_acquire);
  if (count > kMarks) count = kMarks;
  for (size_t i = 0; i < count; i++) {
    const Mark& mark = g_marks[i];
    if (mark.name == nullptr) continue;
    char line[160];
    size_t at = 0;
    // Cutting the name at 96 characters lets it, three numbers of at most 20 characters each (sign
    // included) and four separators fit the 160-byte line exactly.
    for (const char* c = mark.name; *c != '\0' && at < 96; c++) line[at++] = *c;
    line[at++] = ' ';
    put_number(line, &at, mark.detail);
    line[at++] = ' ';
    put_number(line, &at, ((int64_t)mark.ns - (int64_t)origin_ns) / 1000);
    line[at++] = ' ';
    put_number(line, &at, (int64_t)mark.cpu_ns / 1000);
    line[at++] = '\n';
    ssize_t ignored = write(fd, line, at);
    (void)ignored;
  }
}
