// Async-signal-safe foundation of the crash engine: the error enumeration, byte-order tables,
// task memory reads with overflow checks, private string and memory routines, and the crash-time
// log line. Everything here except the two sysctl routines is reentrant, lock-free and
// allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crash/pm_mach.h"

typedef uint64_t pm_vm_address_t;
typedef int64_t pm_vm_off_t;
typedef uint64_t pm_vm_size_t;

typedef enum {
  PMCRASH_ERR_NONE = 0,
  PMCRASH_ERR_UNKNOWN = 1,
  PMCRASH_ERR_OUTPUT = 2,
  PMCRASH_ERR_NOMEM = 3,
  PMCRASH_ERR_NOTSUP = 4,
  PMCRASH_ERR_INVAL = 5,
  PMCRASH_ERR_INTERNAL = 6,
  PMCRASH_ERR_ACCESS = 7,
  PMCRASH_ERR_NOTFOUND = 8,
  PMCRASH_ERR_INVALID_DATA = 9,
} pmcrash_error_t;

const char* BCpmcrash_async_strerror(pmcrash_error_t error);

// Integer conversion table: direct or byte-swapped. Readers keep a pointer to one of the two
// process-wide instances and pass it to every fixed-width read.
typedef struct BCpmcrash_async_byteorder {
  uint16_t (*swap16)(uint16_t);
  uint32_t (*swap32)(uint32_t);
  uint64_t (*swap64)(uint64_t);
} BCpmcrash_async_byteorder_t;

const BCpmcrash_async_byteorder_t* BCpmcrash_async_byteorder_direct();
const BCpmcrash_async_byteorder_t* BCpmcrash_async_byteorder_swapped();

// base + offset without wrapping; result may be null (test only).
bool BCpmcrash_async_address_apply_offset(pm_vm_address_t base, pm_vm_off_t offset, pm_vm_address_t* result);

// Task memory.
pmcrash_error_t BCpmcrash_async_task_memcpy(task_t task, pm_vm_address_t address, pm_vm_off_t offset, void* destination,
                                            pm_vm_size_t length);
kern_return_t BCpmcrash_async_task_read_raw(task_t task, pm_vm_address_t address, void* destination,
                                            pm_vm_size_t length);
pmcrash_error_t BCpmcrash_async_task_read_uint8(task_t task, pm_vm_address_t address, pm_vm_off_t offset,
                                                uint8_t* result);
pmcrash_error_t BCpmcrash_async_task_read_uint16(task_t task, const BCpmcrash_async_byteorder_t* byteorder,
                                                 pm_vm_address_t address, pm_vm_off_t offset, uint16_t* result);
pmcrash_error_t BCpmcrash_async_task_read_uint32(task_t task, const BCpmcrash_async_byteorder_t* byteorder,
                                                 pm_vm_address_t address, pm_vm_off_t offset, uint32_t* result);
pmcrash_error_t BCpmcrash_async_task_read_uint64(task_t task, const BCpmcrash_async_byteorder_t* byteorder,
                                                 pm_vm_address_t address, pm_vm_off_t offset, uint64_t* result);

// The calling thread's port, without keeping a reference.
thread_t BCpm_mach_thread_self();

// String and memory routines used instead of the C library's at crash time.
int BCpmcrash_async_strcmp(const char* a, const char* b);
int BCpmcrash_async_strncmp(const char* a, const char* b, size_t n);
void BCpmcrash_async_memcpy(void* destination, const void* source, size_t n);
void* BCpmcrash_async_memset(void* destination, int value, size_t n);

// Writes the whole buffer, retrying interrupted writes; negative on failure.
ssize_t BCpmcrash_async_writen(int fd, const void* data, size_t length);

// Crash-time log line in the one shape of a diagnostic line, "[PMCrashReport] ERROR: <function>:<line>:
// <message>\n" (function and message cut to 127 bytes each), on standard error in one write. No lock, no
// allocation.
void BCpmcrash_async_log_line(const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define PMCR_LOG(...) BCpmcrash_async_log_line(__func__, __LINE__, __VA_ARGS__)
// Logs under a given function name (messages that belong to a named step of a larger routine).
#define PMCR_LOG_AS(function_name, ...) BCpmcrash_async_log_line(function_name, __LINE__, __VA_ARGS__)

// Start-up only (these allocate): machine facts by sysctl name, and the valid UTF-8 prefix.
char* BCpmcrash_sysctl_string(const char* name);
bool BCpmcrash_sysctl_int(const char* name, int* result);
size_t BCpmcrash_sysctl_valid_utf8_bytes_max(const uint8_t* bytes, size_t length);
size_t BCpmcrash_sysctl_valid_utf8_bytes(const uint8_t* string);
