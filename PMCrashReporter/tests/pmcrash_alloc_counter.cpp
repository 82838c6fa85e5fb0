/*
 * Counts heap allocations made while an instance is alive. The constructor zeroes one shared count
 * and then arms it, the destructor disarms it, and count() reads it. In plain builds the malloc
 * family is replaced here and each function notes the allocation before forwarding to the C
 * library's own routine. Sanitizer builds instead install a malloc hook once, on the first
 * construction. Frees are never counted.
 */
#include "PMCrashReporter/tests/pmcrash_alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime's allocator interface (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {
// Instances share this flag and the count, so constructing a second counter zeroes the count, and
// destroying either one disarms both.
std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_count{0};

inline void note_allocation() {
  // The flag is checked first, so allocations made while disarmed never reach the count.
  if (g_armed.load(std::memory_order_relaxed)) g_count.fetch_add(1, std::memory_order_relaxed);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void on_sanitizer_malloc(const volatile void*, size_t) { note_allocation(); }
// Frees are passed to the hook API but add nothing.
void on_sanitizer_free(const volatile void*) {}
#endif
}  // namespace

PMCrashAllocationCounter::PMCrashAllocationCounter() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A function-local static runs its initializer once, so the hooks are installed on the first
  // construction only.
  static bool installed = (__sanitizer_install_malloc_and_free_hooks(on_sanitizer_malloc, on_sanitizer_free), true);
  (void)installed;
#endif
  // The count is zeroed before arming, so no allocation from the previous run leaks into this one.
  g_count.store(0);
  g_armed.store(true);
}

PMCrashAllocationCounter::~PMCrashAllocationCounter() { g_armed.store(false); }

uint64_t PMCrashAllocationCounter::count() const { return g_count.load(); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Plain builds: the C allocator is replaced by thin wrappers over the C library's own.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  note_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  note_allocation();
  return __libc_realloc(p, size);
}
// Frees are forwarded without being counted.
void free(void* p) { __libc_free(p); }
void* memalign(size_t alignment, size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  note_allocation();
  // Forwards to memalign, like the function above.
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  note_allocation();
  void* p = __libc_memalign(alignment, size);
  // Returns the error as a value rather than through errno, and leaves *out untouched on failure.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif
