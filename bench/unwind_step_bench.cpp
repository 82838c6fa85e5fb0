// Cost of one frame step of the unwinder, compared in the same run with LLVM's libunwind
// (unw_step, loaded with dlopen) and glibc's backtrace(): a 64-deep recursion through project
// code, and a nest of qsort calls (libc code without frame pointers). Also the FDE search over
// libc's .eh_frame: the linear walk over every entry against the .eh_frame_hdr binary search,
// and the cost of mapping the sections a step needs.
//
// "kernel_reads_per_frame" counts every process_vm_readv call the walk makes (this program's
// definition below wraps the C library's), so it shows what the page cache saves.
#include <benchmark/benchmark.h>

#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_async_dwarf_cfi.hpp"
#include "PMCrashReporter/Source/pmcrash_frame_cursor.h"
#include "PMCrashReporter/Source/pmcrash_image_list.h"
#include "PMCrashReporter/Source/pmcrash_unwind_cache.h"
#include "PMCrashReporter/tests/unwind_live_support.h"
#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"

namespace {
std::atomic<uint64_t> g_process_vm_readv_calls{0};
}  // namespace

// Every kernel read of task memory goes through process_vm_readv; this definition takes the
// place of the C library's for the whole program and counts the calls.
extern "C" ssize_t process_vm_readv(pid_t pid, const struct iovec* local, unsigned long local_count,
                                    const struct iovec* remote, unsigned long remote_count, unsigned long flags) {
  g_process_vm_readv_calls.fetch_add(1, std::memory_order_relaxed);
  return syscall(SYS_process_vm_readv, pid, local, local_count, remote, remote_count, flags);
}

namespace {

// The image list and LLVM's libunwind come from the live-walk test helpers, so the benchmark
// steps through exactly what the tests compare against.
BCpmcrash_nasync_image_list_t* image_list() { return unwind_test::live_image_list(); }

using Libunwind = unwind_test::LibunwindTruth;

Libunwind& libunwind() { return Libunwind::shared(); }

// Cursor: walks as they repeat (image pages and evaluated rules kept from earlier walks).
// CursorCold: every walk starts with nothing kept, as the first walk after start-up does.
enum class Walker { Cursor, CursorCold, Libunwind, Backtrace };

// Runs the benchmark loop at the current depth: each iteration walks the whole stack.
__attribute__((noinline)) void walk_loop(benchmark::State& state, Walker walker) {
  int64_t frames = 0;
  const uint64_t reads_before = g_process_vm_readv_calls.load();
  for (auto _ : state) {
    int n = 0;
    switch (walker) {
      case Walker::Cursor:
      case Walker::CursorCold: {
        if (walker == Walker::CursorCold) pmunwind_cache_drop_kept();
        pmcrash_async_thread_state_t ts;
        BCpmcrash_async_thread_state_init_current(&ts);
        BCpmframe_cursor_t cursor;
        BCpmframe_cursor_init(&cursor, mach_task_self(), &ts, image_list());
        // The cursor has its own frame cap; this bound keeps the benchmark finite even so.
        while (n < 1024 && BCpmframe_cursor_next(&cursor) == PMFRAME_ERR_NONE) n++;
        BCpmframe_cursor_free(&cursor);
        break;
      }
      case Walker::Libunwind: {
        Libunwind::Buffer context, cursor;
        libunwind().getcontext(&context);
        libunwind().init_local(&cursor, &context);
        n = 1;
        while (n < 1024 && libunwind().step(&cursor) > 0) n++;
        break;
      }
      case Walker::Backtrace: {
        void* buffer[512];
        n = backtrace(buffer, 512);
        break;
      }
    }
    benchmark::DoNotOptimize(n);
    frames += n;
  }
  state.counters["frames"] = benchmark::Counter((double)frames / (double)state.iterations());
  state.counters["per_frame"] =
      benchmark::Counter((double)frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["kernel_reads_per_frame"] =
      (double)(g_process_vm_readv_calls.load() - reads_before) / (double)(frames > 0 ? frames : 1);
}

__attribute__((noinline)) int recurse(int depth, benchmark::State& state, Walker walker) {
  if (depth == 0) {
    walk_loop(state, walker);
    return 0;
  }
  int r = recurse(depth - 1, state, walker);
  benchmark::DoNotOptimize(r);
  return r + 1;
}

void BM_ProjectRecursion64(benchmark::State& state, Walker walker) {
  if (walker == Walker::Libunwind && !libunwind().loaded) {
    state.SkipWithError("libunwind.so.1 not available");
    return;
  }
  image_list();
  recurse(64, state, walker);
}

// qsort nested in qsort's comparator: every level adds the comparator and libc's sorting frames.
struct Nest {
  int level = 0;
  int target = 0;
  benchmark::State* state = nullptr;
  Walker walker = Walker::Cursor;
} g_nest;

int nest_compare(const void* a, const void* b) {
  if (g_nest.level < g_nest.target) {
    g_nest.level++;
    int inner[2] = {2, 1};
    qsort(inner, 2, sizeof(int), nest_compare);
  } else if (g_nest.state != nullptr) {
    benchmark::State* state = g_nest.state;
    g_nest.state = nullptr;
    walk_loop(*state, g_nest.walker);
  }
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

void BM_QsortNest16(benchmark::State& state, Walker walker) {
  if (walker == Walker::Libunwind && !libunwind().loaded) {
    state.SkipWithError("libunwind.so.1 not available");
    return;
  }
  image_list();
  g_nest = Nest{0, 16, &state, walker};
  int outer[2] = {2, 1};
  qsort(outer, 2, sizeof(int), nest_compare);
}

BENCHMARK_CAPTURE(BM_ProjectRecursion64, cursor, Walker::Cursor);
BENCHMARK_CAPTURE(BM_ProjectRecursion64, cursor_cold, Walker::CursorCold);
BENCHMARK_CAPTURE(BM_ProjectRecursion64, libunwind_unw_step, Walker::Libunwind);
BENCHMARK_CAPTURE(BM_ProjectRecursion64, glibc_backtrace, Walker::Backtrace);
BENCHMARK_CAPTURE(BM_QsortNest16, cursor, Walker::Cursor);
BENCHMARK_CAPTURE(BM_QsortNest16, cursor_cold, Walker::CursorCold);
BENCHMARK_CAPTURE(BM_QsortNest16, libunwind_unw_step, Walker::Libunwind);
BENCHMARK_CAPTURE(BM_QsortNest16, glibc_backtrace, Walker::Backtrace);

// libc's .eh_frame and .eh_frame_hdr as loaded, and the start of every FDE (from the table).
struct LibcSections {
  uint64_t eh_frame = 0, eh_frame_size = 0, hdr = 0, hdr_size = 0;
  std::vector<uint64_t> fde_pcs;

  LibcSections() {
    struct Found {
      std::string path;
      uint64_t bias = 0;
    } found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          if (info->dlpi_name && std::string(info->dlpi_name).find("libc.so.6") != std::string::npos) {
            static_cast<Found*>(data)->path = info->dlpi_name;
            static_cast<Found*>(data)->bias = info->dlpi_addr;
            return 1;
          }
          return 0;
        },
        &found);
    std::ifstream in(found.path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string file = ss.str();
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
    const char* names = file.data() + sh[eh->e_shstrndx].sh_offset;
    for (int i = 0; i < eh->e_shnum; i++) {
      const std::string name = names + sh[i].sh_name;
      if (name == ".eh_frame") {
        eh_frame = found.bias + sh[i].sh_addr;
        eh_frame_size = sh[i].sh_size;
      } else if (name == ".eh_frame_hdr") {
        hdr = found.bias + sh[i].sh_addr;
        hdr_size = sh[i].sh_size;
      }
    }
    // The table: after the 4-byte header, eh_frame_ptr (sdata4) and fde_count (udata4).
    const uint8_t* h = reinterpret_cast<const uint8_t*>(hdr);
    const uint32_t count = *reinterpret_cast<const uint32_t*>(h + 8);
    const int32_t* table = reinterpret_cast<const int32_t*>(h + 12);
    for (uint32_t i = 0; i < count; i++) fde_pcs.push_back(hdr + (int64_t)table[2 * i]);
    // A fixed shuffle so that lookups do not walk the table in order.
    srand(1);
    for (size_t i = fde_pcs.size(); i > 1; i--) std::swap(fde_pcs[i - 1], fde_pcs[(size_t)rand() % i]);
  }
};

LibcSections& libc_sections() {
  static LibcSections s;
  return s;
}

void BM_LibcFdeSearch(benchmark::State& state, bool indexed) {
  LibcSections& s = libc_sections();
  pmcrash_async_mobject_t section, index;
  BCpmcrash_async_mobject_init(&section, mach_task_self(), s.eh_frame, s.eh_frame_size, true);
  BCpmcrash_async_mobject_init(&index, mach_task_self(), s.hdr, s.hdr_size, true);
  pmcrash_async_dwarf_frame_reader_t reader;
  pmcrash_async_dwarf_frame_reader_init(&reader, &section, BCpmcrash_async_byteorder_direct(), true, false);
  size_t i = 0;
  for (auto _ : state) {
    pmcrash_async_dwarf_fde_info_t fde;
    const uint64_t pc = s.fde_pcs[i++ % s.fde_pcs.size()];
    pmcrash_error_t err = indexed ? pmcrash_async_dwarf_frame_reader_find_fde_indexed(&reader, &index, pc, &fde)
                                  : pmcrash_async_dwarf_frame_reader_find_fde(&reader, 0, pc, &fde);
    if (err != PMCRASH_ERR_NONE) state.SkipWithError("FDE not found");
    benchmark::DoNotOptimize(fde);
  }
  state.counters["fdes"] = (double)s.fde_pcs.size();
  BCpmcrash_async_mobject_free(&index);
  BCpmcrash_async_mobject_free(&section);
}
BENCHMARK_CAPTURE(BM_LibcFdeSearch, linear_over_eh_frame, false);
BENCHMARK_CAPTURE(BM_LibcFdeSearch, binary_over_eh_frame_hdr, true);

// What a DWARF step pays to see the sections: one memory object over each.
void BM_LibcSectionMapping(benchmark::State& state, bool hdr) {
  LibcSections& s = libc_sections();
  for (auto _ : state) {
    pmcrash_async_mobject_t m;
    BCpmcrash_async_mobject_init(&m, mach_task_self(), hdr ? s.hdr : s.eh_frame, hdr ? s.hdr_size : s.eh_frame_size,
                                 true);
    BCpmcrash_async_mobject_free(&m);
  }
  state.counters["bytes"] = (double)(hdr ? s.hdr_size : s.eh_frame_size);
}
BENCHMARK_CAPTURE(BM_LibcSectionMapping, eh_frame, false);
BENCHMARK_CAPTURE(BM_LibcSectionMapping, eh_frame_hdr, true);

}  // namespace

namespace {
// A one-page memory object: the fixed cost of any mapping a step makes.
void BM_OnePageMapping(benchmark::State& state) {
  static char page[4096];
  for (auto _ : state) {
    pmcrash_async_mobject_t m;
    BCpmcrash_async_mobject_init(&m, mach_task_self(), reinterpret_cast<uint64_t>(page) + 100, 64, true);
    BCpmcrash_async_mobject_free(&m);
  }
}
BENCHMARK(BM_OnePageMapping);

// One 8-byte task read (a process_vm_readv of the own process).
void BM_TaskRead8(benchmark::State& state) {
  static uint64_t word = 42;
  for (auto _ : state) {
    uint64_t v;
    BCpmcrash_async_task_read_uint64(mach_task_self(), BCpmcrash_async_byteorder_direct(),
                                     reinterpret_cast<uint64_t>(&word), 0, &v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_TaskRead8);
}  // namespace
