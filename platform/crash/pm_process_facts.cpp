/*
 * Reads a process's table entry, the executable path, the kernel release and build, and the
 * processor counts from /proc files, uname and sysconf. The /proc files are slurped whole by a
 * small reader and then searched for known keys or fields. A process's start time is built from
 * its start in clock ticks after boot plus the boot time in /proc/stat. Each function stands
 * alone, with no shared state and no required order of calls.
 */
#include "platform/crash/pm_process_facts.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace {

// Reads the file to its end in 4 KiB chunks, so files whose size stat reports as 0, as /proc files
// do, still come back whole; false only when the file cannot be opened.
bool read_small_file(const char* path, std::string* out) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  char chunk[4096];
  size_t n;
  out->clear();
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) out->append(chunk, n);
  fclose(file);
  return true;
}

// Boot time in seconds since 1970 ("btime" of /proc/stat).
bool boot_time(int64_t* seconds) {
  std::string stat;
  if (!read_small_file("/proc/stat", &stat)) return false;
  const size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return false;
  *seconds = strtoll(stat.c_str() + at + 7, nullptr, 10);
  return true;
}

}  // namespace

bool pm_process_entry_read(pid_t pid, pm_process_entry* entry) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  std::string stat;
  // A pid of 0 or below is refused before any read, and reports ENOENT like a missing process.
  if (pid <= 0 || !read_small_file(path, &stat)) {
    if (pid <= 0) errno = ENOENT;
    return false;
  }
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so it ends at the last ')'.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    errno = EINVAL;
    return false;
  }
  memset(entry, 0, sizeof *entry);
  entry->pid = pid;
  // Copies at most 16 bytes of the name; the memset above leaves the 17th byte as the terminator.
  entry->name_length = std::min<size_t>(close - open - 1, 16);
  memcpy(entry->name, stat.data() + open + 1, entry->name_length);

  // Fields after the name, numbered from 3 (state).
  const char* cursor = stat.c_str() + close + 2;
  unsigned long long start_ticks = 0;
  // Walks space-separated fields from state (field 3), keeping only the parent pid (field 4) and
  // the start in ticks after boot (field 22); it stops early at the string's end or a field with
  // no space after it, leaving unread values at 0.
  for (int field = 3; field <= 22 && *cursor != '\0'; field++) {
    char* end = nullptr;
    if (field == 4)
      entry->parent_pid = (pid_t)strtol(cursor, &end, 10);
    else if (field == 22)
      start_ticks = strtoull(cursor, &end, 10);
    const char* space = strchr(cursor, ' ');
    if (space == nullptr) break;
    cursor = space + 1;
  }
  int64_t boot = 0;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (boot_time(&boot) && ticks_per_second > 0) {
    // With 100 ticks per second and start_ticks 12345, this gives boot + 123 seconds, and the line
    // below gives 45 * 1000000 / 100 = 450000 microseconds.
    entry->start_seconds = boot + (int64_t)(start_ticks / (unsigned long long)ticks_per_second);
    entry->start_microseconds = (int32_t)((start_ticks % (unsigned long long)ticks_per_second) * 1000000ull /
                                          (unsigned long long)ticks_per_second);
  }

  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  std::string status;
  if (read_small_file(path, &status)) {
    const size_t at = status.find("\nTracerPid:");
    // The offset 11 is the length of "\nTracerPid:"; any nonzero tracer pid counts as traced.
    if (at != std::string::npos) entry->traced = strtol(status.c_str() + at + 11, nullptr, 10) != 0;
  }
  return true;
}

size_t pm_process_executable_path(char* buffer, size_t size) {
  if (size == 0) return 0;
  // readlink writes no terminator, so it gets size - 1 bytes and leaves room for the NUL; a longer
  // path comes back cut.
  const ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
  if (n <= 0) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[n] = '\0';
  return (size_t)n;
}

bool pm_kernel_version(int* major, int* minor, int* patch) {
  struct utsname uts;
  if (uname(&uts) != 0) return false;
  return sscanf(uts.release, "%d.%d.%d", major, minor, patch) == 3;
}

bool pm_kernel_build(char* buffer, size_t size) {
  struct utsname uts;
  if (uname(&uts) != 0 || size == 0) return false;
  snprintf(buffer, size, "%s", uts.version);
  return true;
}

uint32_t pm_logical_processor_count() {
  const long n = sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? (uint32_t)n : 0;
}

uint32_t pm_physical_processor_count() {
  std::string cpuinfo;
  std::set<std::pair<long, long>> cores;  // (physical id, core id)
  if (read_small_file("/proc/cpuinfo", &cpuinfo)) {
    long physical = 0;
    size_t at = 0;
    while (at < cpuinfo.size()) {
      size_t end = cpuinfo.find('\n', at);
      if (end == std::string::npos) end = cpuinfo.size();
      const std::string line = cpuinfo.substr(at, end - at);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Each "core id" pairs with the last "physical id" seen, so core 0 on two sockets counts
        // twice while hyperthreads sharing a core count once.
        if (line.rfind("physical id", 0) == 0)
          physical = strtol(line.c_str() + colon + 1, nullptr, 10);
        else if (line.rfind("core id", 0) == 0)
          cores.insert({physical, strtol(line.c_str() + colon + 1, nullptr, 10)});
      }
      at = end + 1;
    }
  }
  // With no core ids listed, the logical count stands in.
  return cores.empty() ? pm_logical_processor_count() : (uint32_t)cores.size();
}
