// Facts about processes and this machine that the crash engine gathers at start-up (never at
// crash time), read from /proc, uname and sysconf.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct pm_process_entry {
  pid_t pid;
  pid_t parent_pid;
  char name[17];  // the kernel's short command name (at most 16 bytes), NUL-terminated
  size_t name_length;
  int64_t start_seconds;  // process start, wall clock, seconds since 1970
  int32_t start_microseconds;
  bool traced;  // a tracer (debugger) is attached
};

// The process table entry of a process; false (errno set, ENOENT when it does not exist) when it
// cannot be read.
bool pm_process_entry_read(pid_t pid, pm_process_entry* entry);

// The running executable's full path; 0 when it cannot be read, else its length (the path is cut
// to size - 1 bytes and always NUL-terminated).
size_t pm_process_executable_path(char* buffer, size_t size);

// The kernel release parsed as major.minor.patch ("6.1.0-18-amd64" gives 6, 1, 0); false when the
// release does not start with three dot-separated numbers.
bool pm_kernel_version(int* major, int* minor, int* patch);
// The kernel's version string (uname's version field).
bool pm_kernel_build(char* buffer, size_t size);

// Processor counts: physical cores (distinct core ids, or the logical count when the machine does
// not say) and logical processors configured.
uint32_t pm_physical_processor_count();
uint32_t pm_logical_processor_count();
