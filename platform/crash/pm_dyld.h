// Loaded-image tracking for the crash engine. The C library's loader has no add/remove
// callbacks, so a tracker reports every loaded image when it is created and, on each refresh,
// the images added and removed since; refresh is cheap when nothing changed (it compares the
// loader's load and unload counters, dlpi_adds and dlpi_subs). Not for crash time: it allocates
// and takes the loader's lock.
#pragma once

#include <cstdint>

struct pm_dyld_image {
  uintptr_t header_address;  // where the image's ELF header is mapped
  intptr_t slide;            // load bias (dlpi_addr)
  const char* path;          // the loader's name; the executable's own path for the program
};

using pm_dyld_image_callback = void (*)(const pm_dyld_image* image, void* context);

struct pm_dyld_tracker;

// Calls `added` for every image loaded now, in the loader's order.
pm_dyld_tracker* pm_dyld_tracker_create(pm_dyld_image_callback added, pm_dyld_image_callback removed, void* context);
// Reports removals, then additions, since the last call; returns whether anything changed.
bool pm_dyld_tracker_refresh(pm_dyld_tracker* tracker);
void pm_dyld_tracker_destroy(pm_dyld_tracker* tracker);

// The loader's counters now (adds, subs).
void pm_dyld_counters(uint64_t* adds, uint64_t* subs);

// --- crash time ------------------------------------------------------------------------------
// The loader's own list of loaded objects (the debugger interface, _r_debug and its link_map
// chain), read through fault-safe reads only: no allocation, no lock, nothing that waits for the
// loader. For use while other threads are stopped, one of them perhaps half-way through dlopen or
// dlclose: every entry is read defensively and one whose ELF header cannot be read is skipped.

// One object: where its ELF header is mapped and its name (cut to fit `name`, NUL-terminated;
// "" for the program itself).
struct pm_dyld_loaded {
  uintptr_t header_address;
  char name[256];
};

// Calls `visit` for each object in the loader's order (a false answer stops the walk).
// Returns false when the list could not be read at all. `*consistent` tells whether the loader
// said its list was stable (not in the middle of adding or removing objects), and `*complete`
// whether the walk reached the end of the list.
using pm_dyld_loaded_visitor = bool (*)(const pm_dyld_loaded* object, void* context);
bool pm_dyld_crash_walk(pm_dyld_loaded_visitor visit, void* context, bool* consistent, bool* complete);
