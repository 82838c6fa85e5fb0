// A walk allocates nothing: every allocation of the walking thread is counted while it walks
// through project code, the C library (qsort) and a signal trampoline. In the plain build the
// counting allocator wraps the C library's; in the sanitizer build the sanitizer's allocator
// hooks count.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>

#include "PMCrashReporter/tests/unwind_live_support.h"
#include "platform/crash/pmcrash_unwind_registers.h"

using namespace unwind_test;

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

inline void note_allocation() {
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator hooks (declared here: GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
namespace {
void count_malloc(const volatile void *, size_t) { note_allocation(); }
void count_free(const volatile void *) {}
const bool g_hooks_installed = [] {
    __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free);
    return true;
}();
}  // namespace
#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t size) {
    note_allocation();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    note_allocation();
    return __libc_realloc(p, size);
}
void free(void *p) { __libc_free(p); }
void *memalign(size_t alignment, size_t size) {
    note_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    note_allocation();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void *aligned_alloc(size_t alignment, size_t size) {
    note_allocation();
    return __libc_memalign(alignment, size);
}
}
#endif

namespace {

struct CountedWalk {
    Walk walk;
    long allocations = -1;
};

__attribute__((noinline)) void walk_counting(CountedWalk *out) {
    pmcrash_async_thread_state_t state;
    BCpmcrash_async_thread_state_init_current(&state);
    const long before = g_allocations.load();
    t_counting = true;
    walk_from(&state, &out->walk);
    t_counting = false;
    out->allocations = g_allocations.load() - before;
}

CountedWalk *g_counted;

int counting_compare(const void *a, const void *b) {
    if (g_counted != nullptr) {
        walk_counting(g_counted);
        g_counted = nullptr;
    }
    return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

void counting_handler(int) {
    walk_counting(g_counted);
}

}  // namespace

TEST(UnwindNoAllocation, WalksAllocateNothing) {
    live_image_list();

    // The counter itself works.
    t_counting = true;
    void *volatile p = malloc(32);
    t_counting = false;
    free(p);
    ASSERT_GE(g_allocations.load(), 1);

    CountedWalk plain;
    walk_counting(&plain);
    EXPECT_GT(plain.walk.count, 3);
    EXPECT_EQ(plain.allocations, 0);

    CountedWalk sorted;
    g_counted = &sorted;
    int values[] = {4, 2, 3, 1};
    qsort(values, 4, sizeof(int), counting_compare);
    EXPECT_GT(sorted.walk.count, 4);
    EXPECT_EQ(sorted.allocations, 0);

    CountedWalk signalled;
    g_counted = &signalled;
    struct sigaction action, previous;
    memset(&action, 0, sizeof action);
    action.sa_handler = counting_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);
    raise(SIGUSR1);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(signalled.walk.count, 4);
    EXPECT_EQ(signalled.allocations, 0);
}
