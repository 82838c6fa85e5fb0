// A library the crasher opens after the reporter is enabled, and crashes in.
#pragma GCC diagnostic ignored "-Warray-bounds"
extern "C" __attribute__((visibility("default"), noinline)) void pmcrash_plugin_crash(void (*save_backtrace)(),
                                                                                      void (*crash_begins)()) {
  save_backtrace();
  crash_begins();
  *(volatile int*)0x10 = 3;
  asm volatile("" ::: "memory");  // keeps the crash inside this frame (no tail calls)
}
