#include "platform/crash/pm_exit_end.h"

#include <cxxabi.h>

#include <atomic>

namespace {

std::atomic<void (*)()> g_hook{nullptr};

void run_hook(void*) {
  if (void (*hook)() = g_hook.load(std::memory_order_acquire)) hook();
}

// With no library handle the entry belongs to no library: exit() itself runs it, after the
// loader's finaliser, which was registered after it.
void register_at_start(int, char**, char**) { abi::__cxa_atexit(run_hook, nullptr, nullptr); }

__attribute__((section(".preinit_array"), used)) void (*const g_register_at_start)(int, char**,
                                                                                   char**) = register_at_start;

}  // namespace

void pm_exit_end_set_hook(void (*hook)()) { g_hook.store(hook, std::memory_order_release); }
