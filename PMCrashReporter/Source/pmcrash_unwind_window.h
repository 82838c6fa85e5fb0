// A small copy of task memory on the caller's stack, readable through the memory-object
// accessors. One kernel read instead of mapping a whole section: a DWARF step needs one FDE and
// its CIE, a few hundred bytes of a section that can be hundreds of kilobytes.
#pragma once

#include "PMCrashReporter/Source/pmcrash_async_mobject.h"

constexpr size_t PMUNWIND_WINDOW_MAX = 1024;

struct pmunwind_window_t {
  // Only its bounds (task address, local address, length, slide) are set; nothing is mapped,
  // so it is never passed to BCpmcrash_async_mobject_free.
  pmcrash_async_mobject_t mobj;
  uint8_t bytes[PMUNWIND_WINDOW_MAX];
};

// A memory object over bytes already copied from `address` of the task into `local` (the same
// bounds-only object a window holds).
void pmunwind_local_view(pmcrash_async_mobject_t* mobj, task_t task, pm_vm_address_t address, const void* local,
                         pm_vm_size_t length);

// Copies `length` bytes at `address` of the task; PMCRASH_ERR_NOTSUP when longer than the
// window, or the read's error.
pmcrash_error_t pmunwind_window_init(pmunwind_window_t* window, task_t task, pm_vm_address_t address,
                                     pm_vm_size_t length);
// The same for bytes of an image's read-only unwind sections (`image` is the image record, see
// pmunwind_read_image).
pmcrash_error_t pmunwind_window_init_image(pmunwind_window_t* window, task_t task, const void* image,
                                           pm_vm_address_t address, pm_vm_size_t length);
