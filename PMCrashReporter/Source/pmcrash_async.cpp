/*
 * Implements the crash engine's low-level helpers. Each task read goes through
 * BCpmcrash_async_task_memcpy, which first checks base plus offset for wrap-around and then maps
 * the kernel result to a pmcrash_error_t. The fixed-width readers apply one of the two byte-order
 * tables on top of that read. The log line is built in stack buffers and sent through the write
 * loop. The sysctl helpers allocate, and the UTF-8 scanners measure the well-formed prefix of
 * their results.
 */
#include "PMCrashReporter/Source/pmcrash_async.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/crash/pm_sysctl.h"

// Every enumerator has fixed text; a value outside the enum falls out of the switch to the last
// message.
const char* BCpmcrash_async_strerror(pmcrash_error_t error) {
  switch (error) {
    case PMCRASH_ERR_NONE: return "No error";
    case PMCRASH_ERR_UNKNOWN: return "Unknown error";
    case PMCRASH_ERR_OUTPUT: return "Output file can not be opened (or written to)";
    case PMCRASH_ERR_NOMEM: return "No memory available";
    case PMCRASH_ERR_NOTSUP: return "Operation not supported";
    case PMCRASH_ERR_INVAL: return "Invalid argument";
    case PMCRASH_ERR_INTERNAL: return "Internal error";
    case PMCRASH_ERR_ACCESS: return "Access denied";
    case PMCRASH_ERR_NOTFOUND: return "Not found";
    case PMCRASH_ERR_INVALID_DATA: return "The input data is in an unknown or invalid format.";
  }
  return "Unhandled error code";
}

namespace {

uint16_t identity16(uint16_t v) { return v; }
uint32_t identity32(uint32_t v) { return v; }
uint64_t identity64(uint64_t v) { return v; }
// Swaps the two bytes, so 0x1234 becomes 0x3412; the shift is done in int, and the cast keeps the
// low 16 bits.
uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

// Both tables have static storage, so the pointers returned below stay valid for the whole
// process.
const BCpmcrash_async_byteorder_t kDirect = {identity16, identity32, identity64};
const BCpmcrash_async_byteorder_t kSwapped = {swap16, swap32, swap64};

}  // namespace

const BCpmcrash_async_byteorder_t* BCpmcrash_async_byteorder_direct() { return &kDirect; }
const BCpmcrash_async_byteorder_t* BCpmcrash_async_byteorder_swapped() { return &kSwapped; }

// Rejects any sum that would wrap. For a positive offset, ~offset is the room left above base:
// with base 0xFFFFFFFFFFFFFFF0 and offset 0x20, ~offset is 0xFFFFFFFFFFFFFFDF, which is below
// base, so the result is false. A zero offset always succeeds.
bool BCpmcrash_async_address_apply_offset(pm_vm_address_t base, pm_vm_off_t offset, pm_vm_address_t* result) {
  if (offset > 0) {
    if (~static_cast<pm_vm_address_t>(offset) < base) return false;
  } else if (offset < 0) {
    // Magnitude computed without negating INT64_MIN.
    pm_vm_address_t magnitude = static_cast<pm_vm_address_t>(0) - static_cast<pm_vm_address_t>(offset);
    // A negative offset may not reach below zero: base 0x10 with offset -0x20 gives a magnitude of
    // 0x20, which exceeds base, so the result is false.
    if (magnitude > base) return false;
  }
  // For a negative offset, unsigned modular addition of the converted value subtracts its
  // magnitude.
  if (result != nullptr) *result = base + static_cast<pm_vm_address_t>(offset);
  return true;
}

pmcrash_error_t BCpmcrash_async_task_memcpy(task_t task, pm_vm_address_t address, pm_vm_off_t offset, void* destination,
                                            pm_vm_size_t length) {
  pm_vm_address_t target;
  // An address that would wrap is reported as NOMEM before the kernel is asked.
  if (!BCpmcrash_async_address_apply_offset(address, offset, &target)) return PMCRASH_ERR_NOMEM;
  mach_vm_size_t read = 0;
  kern_return_t kr =
      mach_vm_read_overwrite(task, target, length, reinterpret_cast<mach_vm_address_t>(destination), &read);
  // Only the two address errors get their own codes; any other kernel result is logged and becomes
  // UNKNOWN.
  switch (kr) {
    case KERN_SUCCESS: return PMCRASH_ERR_NONE;
    case KERN_INVALID_ADDRESS: return PMCRASH_ERR_NOTFOUND;
    case KERN_PROTECTION_FAILURE: return PMCRASH_ERR_ACCESS;
    default: PMCR_LOG("Unexpected error from vm_read_overwrite: %d", kr); return PMCRASH_ERR_UNKNOWN;
  }
}

// Uses the same kernel read with no offset arithmetic and no error translation, so the caller gets
// the raw kern_return_t.
kern_return_t BCpmcrash_async_task_read_raw(task_t task, pm_vm_address_t address, void* destination,
                                            pm_vm_size_t length) {
  mach_vm_size_t read = 0;
  return mach_vm_read_overwrite(task, address, length, reinterpret_cast<mach_vm_address_t>(destination), &read);
}

pmcrash_error_t BCpmcrash_async_task_read_uint8(task_t task, pm_vm_address_t address, pm_vm_off_t offset,
                                                uint8_t* result) {
  return BCpmcrash_async_task_memcpy(task, address, offset, result, sizeof *result);
}

pmcrash_error_t BCpmcrash_async_task_read_uint16(task_t task, const BCpmcrash_async_byteorder_t* byteorder,
                                                 pm_vm_address_t address, pm_vm_off_t offset, uint16_t* result) {
  pmcrash_error_t err = BCpmcrash_async_task_memcpy(task, address, offset, result, sizeof *result);
  // The table's conversion is applied only after a successful read; an error code is returned
  // unchanged.
  if (err == PMCRASH_ERR_NONE) *result = byteorder->swap16(*result);
  return err;
}

pmcrash_error_t BCpmcrash_async_task_read_uint32(task_t task, const BCpmcrash_async_byteorder_t* byteorder,
                                                 pm_vm_address_t address, pm_vm_off_t offset, uint32_t* result) {
  pmcrash_error_t err = BCpmcrash_async_task_memcpy(task, address, offset, result, sizeof *result);
  if (err == PMCRASH_ERR_NONE) *result = byteorder->swap32(*result);
  return err;
}

pmcrash_error_t BCpmcrash_async_task_read_uint64(task_t task, const BCpmcrash_async_byteorder_t* byteorder,
                                                 pm_vm_address_t address, pm_vm_off_t offset, uint64_t* result) {
  pmcrash_error_t err = BCpmcrash_async_task_memcpy(task, address, offset, result, sizeof *result);
  if (err == PMCRASH_ERR_NONE) *result = byteorder->swap64(*result);
  return err;
}

thread_t BCpm_mach_thread_self() {
  // mach_thread_self adds a send right; dropping it at once keeps repeated calls from piling up
  // rights.
  thread_t self = mach_thread_self();
  mach_port_deallocate(mach_task_self(), self);
  return self;
}

int BCpmcrash_async_strcmp(const char* a, const char* b) {
  const unsigned char* s1 = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* s2 = reinterpret_cast<const unsigned char*>(b);
  // Bytes are compared as unsigned, so 0x80 sorts after 'a'. The loop stops at the first
  // difference or at a terminator both strings share.
  while (*s1 == *s2) {
    if (*s1 == 0) return 0;
    ++s1;
    ++s2;
  }
  return static_cast<int>(*s1) - static_cast<int>(*s2);
}

int BCpmcrash_async_strncmp(const char* a, const char* b, size_t n) {
  const unsigned char* s1 = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* s2 = reinterpret_cast<const unsigned char*>(b);
  // The loop stops after n bytes or at a shared terminator; n of zero compares nothing and returns
  // 0.
  for (size_t i = 0; i < n; ++i) {
    if (s1[i] != s2[i]) return static_cast<int>(s1[i]) - static_cast<int>(s2[i]);
    if (s1[i] == 0) return 0;
  }
  return 0;
}

void BCpmcrash_async_memcpy(void* destination, const void* source, size_t n) {
  // The C library's copy, like memset below: it touches only the two buffers, takes no lock and
  // allocates nothing, so it is as safe in a signal handler as a byte loop, and many times faster
  // for the thread-state and page copies of a stack walk.
  if (n == 0) return;
  std::memcpy(destination, source, n);
}

void* BCpmcrash_async_memset(void* destination, int value, size_t n) {
  if (n == 0) return destination;
  // Only the low byte of value is used; n of zero returns without touching the buffer.
  return std::memset(destination, value & 0xFF, n);
}

ssize_t BCpmcrash_async_writen(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = length;
  while (left > 0) {
    // A short write advances the pointer, and the loop continues with the remainder.
    ssize_t written = write(fd, p, left);
    if (written <= 0) {
      // An interrupted write counts as zero bytes and is retried. Any other error, or a zero
      // return with a different errno, ends the loop with -1.
      if (errno == EINTR) {
        written = 0;
      } else {
        return -1;
      }
    }
    p += written;
    left -= static_cast<size_t>(written);
  }
  return static_cast<ssize_t>(length);
}

void BCpmcrash_async_log_line(const char* function, int line, const char* format, ...) {
  // The whole line is built in stack buffers and written at once, so the lines of two threads
  // that crash together never interleave. The function name and the message are each cut to 127
  // bytes, so the line always fits.
  int saved_errno = errno;
  char message[128];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // A formatting error leaves an empty message rather than undefined buffer contents.
  if (n < 0) message[0] = '\0';
  // 320 bytes hold the 23-byte prefix, 127 bytes of function, a signed int, the separators, 127
  // bytes of message and the newline, which is at most 292.
  char buffer[320];
  n = snprintf(buffer, sizeof buffer, "[PMCrashReport] ERROR: %.127s:%d: %s\n", function, line, message);
  if (n > 0) {
    // The clamp keeps the write inside the buffer should snprintf report a length that did not
    // fit.
    BCpmcrash_async_writen(STDERR_FILENO, buffer,
                           static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
  }
  errno = saved_errno;
}

char* BCpmcrash_sysctl_string(const char* name) {
  char* buffer = nullptr;
  for (;;) {
    size_t size = 0;
    // The first call asks only for the size; the buffer is then allocated at that size and filled
    // by the second call.
    if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0) break;
    free(buffer);
    buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) break;
    if (sysctlbyname(name, buffer, &size, nullptr, 0) == 0) return buffer;
    if (errno != ENOMEM) break;  // ENOMEM: the value grew between the two calls; ask again
  }
  // errno from the failed step is preserved across free so the caller can inspect it.
  int saved = errno;
  free(buffer);
  errno = saved;
  return nullptr;
}

bool BCpmcrash_sysctl_int(const char* name, int* result) {
  // size tells sysctl that the buffer holds exactly one int.
  size_t size = sizeof *result;
  return sysctlbyname(name, result, &size, nullptr, 0) == 0;
}

size_t BCpmcrash_sysctl_valid_utf8_bytes_max(const uint8_t* bytes, size_t length) {
  size_t pos = 0;
  // A leading UTF-8 byte-order mark is skipped and counted in the result.
  if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) pos = 3;
  // Returns the length of the longest prefix made of whole sequences, stopping at a NUL. For 'a',
  // 0xC3, 0xA9, 0xE2 with length 4 the result is 3, because the three-byte lead 0xE2 has no room
  // for its continuation bytes.
  while (pos < length) {
    uint8_t c = bytes[pos];
    if (c == 0) return pos;
    if (c < 0x80) {
      ++pos;
      continue;
    }
    size_t extra;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
    } else {
      // A lone continuation byte, or a lead byte of 0xF8 or above, ends the prefix.
      return pos;
    }
    // Written as length - pos - 1 so the subtraction cannot underflow; it compares the bytes left
    // after the lead byte with the number needed.
    if (length - pos - 1 < extra) return pos;
    for (size_t i = 1; i <= extra; ++i) {
      uint8_t cc = bytes[pos + i];
      // A NUL or a non-continuation byte inside a sequence ends the prefix before its lead byte.
      if (cc == 0 || (cc & 0xC0) != 0x80) return pos;
    }
    pos += 1 + extra;
  }
  return pos;
}

size_t BCpmcrash_sysctl_valid_utf8_bytes(const uint8_t* string) {
  // strlen bounds the scan, so string must be NUL-terminated.
  return BCpmcrash_sysctl_valid_utf8_bytes_max(string, strlen(reinterpret_cast<const char*>(string)));
}
