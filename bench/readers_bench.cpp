// Crash-time readers: cost of a memory-object window, a task read, an image lookup by address
// and a symbol lookup through an ELF image's dynamic symbol table (libc, some 3,000 entries).
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include "PMCrashReporter/Source/pmcrash_image_list.h"
#include "platform/crash/pm_dyld.h"

namespace {

// Keeps an image list of this process filled through the dyld tracker: the first callback appends
// an image by its header address and path, the second removes it by header address, and both reach
// the list through the context pointer passed as the tracker's last argument.
struct ProcessList {
  BCpmcrash_nasync_image_list_t list;
  pm_dyld_tracker* tracker;
  ProcessList() {
    BCpmcrash_nasync_image_list_init(&list, mach_task_self());
    tracker = pm_dyld_tracker_create(
        [](const pm_dyld_image* image, void* ctx) {
          BCpmcrash_nasync_image_list_append(static_cast<BCpmcrash_nasync_image_list_t*>(ctx), image->header_address,
                                             image->path);
        },
        [](const pm_dyld_image* image, void* ctx) {
          BCpmcrash_nasync_image_list_remove(static_cast<BCpmcrash_nasync_image_list_t*>(ctx), image->header_address);
        },
        &list);
  }
};

// Built once with new and never deleted, so the list and its tracker live until the process exits
// and every benchmark below shares the same list.
ProcessList& process() {
  static ProcessList* p = new ProcessList;
  return *p;
}

// An address four bytes into the function found by dlsym, so it falls inside the code of the image
// that holds that function.
pm_vm_address_t libc_pc() { return reinterpret_cast<pm_vm_address_t>(dlsym(RTLD_DEFAULT, "gnu_get_libc_version")) + 4; }

// The 1 MiB static buffer has one byte written in every 4096, so its pages are touched before any
// timing; the window starts 100 bytes in and is range(0) bytes long.
void BM_MobjectWindow(benchmark::State& state) {
  static uint8_t data[1 << 20];
  for (size_t i = 0; i < sizeof data; i += 4096) data[i] = 1;
  auto address = reinterpret_cast<pm_vm_address_t>(data) + 100;
  for (auto _ : state) {
    pmcrash_async_mobject_t mobj;
    // On a failed mapping the run stops with an error instead of timing further iterations.
    if (BCpmcrash_async_mobject_init(&mobj, mach_task_self(), address, state.range(0), true) != PMCRASH_ERR_NONE) {
      state.SkipWithError("mapping failed");
      break;
    }
    benchmark::DoNotOptimize(mobj.local_address);
    BCpmcrash_async_mobject_free(&mobj);
  }
  // For example, 1,000 iterations of the 64 KiB window report 65,536,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MobjectWindow)->Arg(64)->Arg(4096)->Arg(64 << 10)->Arg(512 << 10);

// Reads a static 64-bit word of this task at offset 0 with direct byte order, so each iteration
// times one word read.
void BM_TaskReadWord(benchmark::State& state) {
  static uint64_t word = 42;
  uint64_t out = 0;
  for (auto _ : state) {
    BCpmcrash_async_task_read_uint64(mach_task_self(), BCpmcrash_async_byteorder_direct(),
                                     reinterpret_cast<pm_vm_address_t>(&word), 0, &out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TaskReadWord);

void BM_ImageContainingAddress(benchmark::State& state) {
  ProcessList& p = process();
  pm_vm_address_t pc = libc_pc();
  for (auto _ : state) {
    // Each lookup is wrapped in its own set_reading true and false, so the timed cost includes
    // both calls.
    BCpmcrash_nasync_image_list_set_reading(&p.list, true);
    benchmark::DoNotOptimize(BCpmcrash_nasync_image_list_image_containing_address(&p.list, pc));
    BCpmcrash_nasync_image_list_set_reading(&p.list, false);
  }
}
BENCHMARK(BM_ImageContainingAddress);

void BM_ElfSymbolByPc(benchmark::State& state) {
  ProcessList& p = process();
  pm_vm_address_t pc = libc_pc();
  // Here reading is set once around the whole loop, so only the symbol search is timed; the
  // callback stores the address it is given into found.
  BCpmcrash_nasync_image_list_set_reading(&p.list, true);
  BCpmcrash_nasync_macho_t* libc = BCpmcrash_nasync_image_list_image_containing_address(&p.list, pc);
  for (auto _ : state) {
    pm_vm_address_t found = 0;
    BCpmcrash_async_macho_find_symbol_by_pc(
        libc, pc, [](pm_vm_address_t a, const char*, void* ctx) { *static_cast<pm_vm_address_t*>(ctx) = a; }, &found);
    benchmark::DoNotOptimize(found);
  }
  BCpmcrash_nasync_image_list_set_reading(&p.list, false);
}
BENCHMARK(BM_ElfSymbolByPc);

void BM_ElfEhFrameWindow(benchmark::State& state) {
  ProcessList& p = process();
  pm_vm_address_t pc = libc_pc();
  BCpmcrash_nasync_image_list_set_reading(&p.list, true);
  BCpmcrash_nasync_macho_t* libc = BCpmcrash_nasync_image_list_image_containing_address(&p.list, pc);
  for (auto _ : state) {
    pmcrash_async_mobject_t mobj;
    // The section is mapped and freed again on every iteration, so each one pays for a full
    // window.
    BCpmcrash_async_macho_map_section(libc, "__TEXT", "__eh_frame", &mobj);
    benchmark::DoNotOptimize(mobj.local_address);
    BCpmcrash_async_mobject_free(&mobj);
  }
  // The counter gives the size of the section that each iteration maps.
  state.counters["bytes"] = static_cast<double>(libc->elf.eh_frame_size);
  BCpmcrash_nasync_image_list_set_reading(&p.list, false);
}
BENCHMARK(BM_ElfEhFrameWindow);

}  // namespace
