// Live-walk helpers: a process-wide image list fed by the image tracker, a fixed-size walk with
// the frame cursor (no allocation), and comparison with glibc's backtrace().
#pragma once

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_frame_cursor.h"
#include "PMCrashReporter/Source/pmcrash_image_list.h"
#include "platform/crash/pm_dyld.h"

namespace unwind_test {

// Every loaded image, kept for the life of the test program (as the engine keeps its list).
inline BCpmcrash_nasync_image_list_t* live_image_list() {
  static BCpmcrash_nasync_image_list_t* list = [] {
    auto* l = new BCpmcrash_nasync_image_list_t;
    BCpmcrash_nasync_image_list_init(l, mach_task_self());
    // Kept for the life of the program, like the list it feeds.
    static pm_dyld_tracker* tracker = pm_dyld_tracker_create(
        [](const pm_dyld_image* image, void* ctx) {
          BCpmcrash_nasync_image_list_append(static_cast<BCpmcrash_nasync_image_list_t*>(ctx), image->header_address,
                                             image->path);
        },
        [](const pm_dyld_image* image, void* ctx) {
          BCpmcrash_nasync_image_list_remove(static_cast<BCpmcrash_nasync_image_list_t*>(ctx), image->header_address);
        },
        l);
    (void)tracker;
    // The first backtrace() loads the C library's unwinder; do it before any comparison.
    void* warm[4];
    backtrace(warm, 4);
    return l;
  }();
  return list;
}

constexpr int kMaxFrames = 128;

struct Walk {
  uint64_t ips[kMaxFrames];
  int count = 0;
  BCpmframe_error_t end = PMFRAME_ERR_NONE;
};

// Walks from a thread state; fills a fixed array only.
inline void walk_from(const pmcrash_async_thread_state_t* state, Walk* walk) {
  BCpmframe_cursor_t cursor;
  BCpmframe_cursor_init(&cursor, mach_task_self(), state, live_image_list());
  walk->count = 0;
  while (walk->count < kMaxFrames) {
    BCpmframe_error_t err = BCpmframe_cursor_next(&cursor);
    if (err != PMFRAME_ERR_NONE) {
      walk->end = err;
      break;
    }
    uint64_t ip = 0;
    BCpmframe_cursor_get_reg(&cursor, PMCRASH_REG_IP, &ip);
    walk->ips[walk->count++] = ip;
  }
  BCpmframe_cursor_free(&cursor);
}

// LLVM's libunwind as a second outside truth, loaded privately (RTLD_LOCAL) so that its
// _Unwind_* entry points do not replace the C++ runtime's. Context and cursor are opaque
// buffers larger than the library's own.
struct LibunwindTruth {
  struct Buffer {
    uint64_t words[128];
  };
  int (*getcontext)(Buffer*) = nullptr;
  int (*init_local)(Buffer*, Buffer*) = nullptr;
  int (*step)(Buffer*) = nullptr;
  int (*get_reg)(Buffer*, int, uint64_t*) = nullptr;
  bool loaded = false;

  static LibunwindTruth& shared() {
    static LibunwindTruth truth;
    return truth;
  }

 private:
  LibunwindTruth() {
    void* handle = dlopen("libunwind.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    getcontext = reinterpret_cast<int (*)(Buffer*)>(dlsym(handle, "unw_getcontext"));
    init_local = reinterpret_cast<int (*)(Buffer*, Buffer*)>(dlsym(handle, "unw_init_local"));
    step = reinterpret_cast<int (*)(Buffer*)>(dlsym(handle, "unw_step"));
    get_reg = reinterpret_cast<int (*)(Buffer*, int, uint64_t*)>(dlsym(handle, "unw_get_reg"));
    loaded = getcontext && init_local && step && get_reg;
  }
};

// The instruction pointers libunwind sees from its caller's frame on; 0 frames if unavailable.
__attribute__((noinline)) inline int libunwind_backtrace(uint64_t* ips, int max) {
  LibunwindTruth& l = LibunwindTruth::shared();
  if (!l.loaded) return 0;
  LibunwindTruth::Buffer context, cursor;
  l.getcontext(&context);
  l.init_local(&cursor, &context);
  int n = 0;
  do {
    uint64_t ip = 0;
    l.get_reg(&cursor, -1 /* the instruction pointer */, &ip);
    ips[n++] = ip;
  } while (n < max && l.step(&cursor) > 0);
  return n;
}

inline std::vector<uint64_t> to_vector(const Walk& w, int from = 0) {
  return std::vector<uint64_t>(w.ips + from, w.ips + w.count);
}

inline std::vector<uint64_t> to_vector(void* const* frames, int count, int from = 0) {
  std::vector<uint64_t> v;
  for (int i = from; i < count; i++) v.push_back(reinterpret_cast<uint64_t>(frames[i]));
  return v;
}

// The start of the function holding an address: the loader's symbols, or for functions the
// executable does not export, the image reader's symbol lookup (the file's .symtab); 0 if none.
inline uint64_t function_of(uint64_t address) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_saddr != nullptr)
    return reinterpret_cast<uint64_t>(info.dli_saddr);
  BCpmcrash_nasync_image_list_t* list = live_image_list();
  uint64_t start = 0;
  BCpmcrash_nasync_image_list_set_reading(list, true);
  BCpmcrash_nasync_macho_t* image = BCpmcrash_nasync_image_list_image_containing_address(list, address);
  if (image != nullptr)
    BCpmcrash_async_macho_find_symbol_by_pc(
        image, address, [](pm_vm_address_t found, const char*, void* ctx) { *static_cast<uint64_t*>(ctx) = found; },
        &start);
  BCpmcrash_nasync_image_list_set_reading(list, false);
  return start;
}

inline std::string describe(const std::vector<uint64_t>& frames) {
  std::string out;
  for (uint64_t ip : frames) {
    Dl_info info;
    char line[256];
    if (dladdr(reinterpret_cast<void*>(ip), &info) != 0 && info.dli_sname != nullptr)
      snprintf(line, sizeof line, "  0x%llx %s+0x%llx\n", (unsigned long long)ip, info.dli_sname,
               (unsigned long long)(ip - (uint64_t)info.dli_saddr));
    else if (dladdr(reinterpret_cast<void*>(ip), &info) != 0)
      snprintf(line, sizeof line, "  0x%llx %s\n", (unsigned long long)ip, info.dli_fname);
    else
      snprintf(line, sizeof line, "  0x%llx ?\n", (unsigned long long)ip);
    out += line;
  }
  return out;
}

}  // namespace unwind_test
