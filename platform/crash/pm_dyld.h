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
