/*
 * Tracks the program's loaded ELF objects in two ways. At normal time, a tracker snapshots
 * dl_iterate_phdr and reports every image as added. On refresh it re-snapshots only when the
 * loader's add or remove counters moved, and reports the difference under its mutex. At crash
 * time, pm_dyld_crash_walk follows the _r_debug link_map chain with checked reads and visits only
 * objects whose ELF header checks out.
 */
#include "platform/crash/pm_dyld.h"

#include <elf.h>

#include <climits>
#include <link.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/crash/pm_mach.h"

struct pm_dyld_tracker {
  pm_dyld_image_callback added;
  pm_dyld_image_callback removed;
  void* context;
  std::mutex mutex;
  uint64_t adds = 0;
  uint64_t subs = 0;
  // An image is identified by the address where its ELF header is mapped together with its path;
  // slide is dlpi_addr.
  struct Known {
    uintptr_t header;
    intptr_t slide;
    std::string path;
  };
  std::vector<Known> known;  // in the loader's order
};

namespace {

struct Snapshot {
  std::vector<pm_dyld_tracker::Known> images;
  uint64_t adds = 0;
  uint64_t subs = 0;
};

std::string executable_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

int collect(struct dl_phdr_info* info, size_t size, void* data) {
  auto* snap = static_cast<Snapshot*>(data);
  // dlpi_adds and dlpi_subs exist only when the size passed covers them; otherwise the counters
  // stay 0.
  if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    snap->adds = info->dlpi_adds;
    snap->subs = info->dlpi_subs;
  }
  uintptr_t header = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    // The load segment taken from file offset 0 holds the ELF header, so its address plus the bias
    // is where the header is mapped.
    if (p.p_type == PT_LOAD && p.p_offset == 0) {
      header = info->dlpi_addr + p.p_vaddr;
      break;
    }
  }
  if (header == 0) return 0;  // nothing maps the ELF header: not readable as an image
  std::string path = info->dlpi_name ? info->dlpi_name : "";
  // The first entry, when it has an empty name, is taken as the program itself and named from
  // /proc/self/exe.
  if (path.empty() && snap->images.empty()) path = executable_path();  // the program itself comes first
  snap->images.push_back({header, static_cast<intptr_t>(info->dlpi_addr), path});
  return 0;
}

Snapshot take_snapshot() {
  Snapshot snap;
  dl_iterate_phdr(collect, &snap);
  return snap;
}

void report(pm_dyld_image_callback cb, const pm_dyld_tracker::Known& k, void* context) {
  pm_dyld_image image = {k.header, k.slide, k.path.c_str()};
  cb(&image, context);
}

}  // namespace

void pm_dyld_counters(uint64_t* adds, uint64_t* subs) {
  Snapshot snap;
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Snapshot*>(data);
        s->adds = info->dlpi_adds;
        s->subs = info->dlpi_subs;
        return 1;  // the counters are the same on every entry
      },
      &snap);
  *adds = snap.adds;
  *subs = snap.subs;
}

pm_dyld_tracker* pm_dyld_tracker_create(pm_dyld_image_callback added, pm_dyld_image_callback removed, void* context) {
  auto* tracker = new pm_dyld_tracker;
  tracker->added = added;
  tracker->removed = removed;
  tracker->context = context;
  std::lock_guard<std::mutex> lock(tracker->mutex);
  Snapshot snap = take_snapshot();
  tracker->adds = snap.adds;
  tracker->subs = snap.subs;
  tracker->known = snap.images;
  for (const auto& k : tracker->known) report(added, k, context);
  return tracker;
}

bool pm_dyld_tracker_refresh(pm_dyld_tracker* tracker) {
  std::lock_guard<std::mutex> lock(tracker->mutex);
  uint64_t adds, subs;
  pm_dyld_counters(&adds, &subs);
  // Unchanged counters mean nothing was loaded or unloaded since the last snapshot, so the walk is
  // skipped.
  if (adds == tracker->adds && subs == tracker->subs) return false;
  Snapshot snap = take_snapshot();
  auto contains = [](const std::vector<pm_dyld_tracker::Known>& list, const pm_dyld_tracker::Known& k) {
    for (const auto& e : list) {
      if (e.header == k.header && e.path == k.path) return true;
    }
    return false;
  };
  std::vector<pm_dyld_tracker::Known> gone, fresh;
  for (const auto& k : tracker->known) {
    // An image is unchanged only when both header and path match. A different path at the same
    // header counts as one removal plus one addition.
    if (!contains(snap.images, k)) gone.push_back(k);
  }
  for (const auto& k : snap.images) {
    if (!contains(tracker->known, k)) fresh.push_back(k);
  }
  tracker->known = snap.images;
  tracker->adds = snap.adds;
  tracker->subs = snap.subs;
  for (const auto& k : gone) report(tracker->removed, k, tracker->context);
  for (const auto& k : fresh) report(tracker->added, k, tracker->context);
  return !gone.empty() || !fresh.empty();
}

void pm_dyld_tracker_destroy(pm_dyld_tracker* tracker) { delete tracker; }

// --- crash time ------------------------------------------------------------------------------

namespace {

// Objects walked at most: a damaged chain (a loop) must not hold the crash forever.
constexpr int kMaxLoaderObjects = 8192;

// Succeeds only when the read call reports success and copied every requested byte.
bool safe_read(uintptr_t address, void* out, size_t size) {
  mach_vm_size_t read = 0;
  return mach_vm_read_overwrite(mach_task_self(), address, size, reinterpret_cast<mach_vm_address_t>(out), &read) ==
             KERN_SUCCESS &&
         read == size;
}

// Copies a NUL-terminated string from `address`, page by page so a string that ends just before
// an unmapped page still reads; cut to fit.
void safe_read_string(uintptr_t address, char* out, size_t capacity) {
  size_t used = 0;
  out[0] = '\0';
  if (address == 0) return;
  while (used + 1 < capacity) {
    const uintptr_t at = address + used;
    // Each chunk ends at a 4096-byte boundary or at the buffer's limit: starting from 0x1ff0, the
    // first chunk is 16 bytes.
    size_t chunk = 4096 - (at & 4095);
    if (chunk > capacity - 1 - used) chunk = capacity - 1 - used;
    if (!safe_read(at, out + used, chunk)) break;
    for (size_t i = 0; i < chunk; i++)
      if (out[used + i] == '\0') return;
    used += chunk;
  }
  out[used] = '\0';
}

// Where an object's ELF header is mapped, from its load bias: shared objects (and position-
// independent programs) are linked at 0, so their header sits at the bias itself. Anything else
// is not believed.
bool header_at_bias(uintptr_t bias, uintptr_t* header) {
  ElfW(Ehdr) ehdr;
  if (!safe_read(bias, &ehdr, sizeof ehdr)) return false;
  // The magic and the program-header entry size must match this build's ELF types, so a stray bias
  // is rejected before its headers are read.
  if (ehdr.e_ident[EI_MAG0] != ELFMAG0 || ehdr.e_ident[EI_MAG1] != ELFMAG1 || ehdr.e_ident[EI_MAG2] != ELFMAG2 ||
      ehdr.e_ident[EI_MAG3] != ELFMAG3 || ehdr.e_phentsize != sizeof(ElfW(Phdr)) || ehdr.e_phnum == 0)
    return false;
  for (int i = 0; i < ehdr.e_phnum; i++) {
    ElfW(Phdr) phdr;
    if (!safe_read(bias + ehdr.e_phoff + static_cast<uintptr_t>(i) * sizeof phdr, &phdr, sizeof phdr)) return false;
    if (phdr.p_type == PT_LOAD && phdr.p_offset == 0) {
      // A header-bearing segment at a nonzero address means the object is not linked at 0, so the
      // bias is not where its header sits.
      if (phdr.p_vaddr != 0) return false;
      *header = bias;
      return true;
    }
  }
  return false;
}

}  // namespace

bool pm_dyld_crash_walk(pm_dyld_loaded_visitor visit, void* context, bool* consistent, bool* complete) {
  *consistent = false;
  *complete = false;
  r_debug debug;
  if (!safe_read(reinterpret_cast<uintptr_t>(&_r_debug), &debug, sizeof debug) || debug.r_version < 1) return false;
  *consistent = debug.r_state == r_debug::RT_CONSISTENT;
  uintptr_t at = reinterpret_cast<uintptr_t>(debug.r_map);
  pm_dyld_loaded object;
  for (int walked = 0; at != 0; walked++) {
    // Hitting the cap or an unreadable entry ends the walk with true, but complete stays false.
    if (walked == kMaxLoaderObjects) return true;
    link_map entry;
    if (!safe_read(at, &entry, sizeof entry)) return true;
    // An object whose bias does not lead to a valid ELF header, such as a program not linked at 0,
    // is skipped without a visit.
    if (header_at_bias(static_cast<uintptr_t>(entry.l_addr), &object.header_address)) {
      safe_read_string(reinterpret_cast<uintptr_t>(entry.l_name), object.name, sizeof object.name);
      // A visitor that returns false stops the walk early, which also leaves complete false.
      if (!visit(&object, context)) return true;
    }
    at = reinterpret_cast<uintptr_t>(entry.l_next);
  }
  *complete = true;
  return true;
}
