/*
 * Fills a window by copying task bytes through the unwind cache's readers. It then wraps the copy
 * in a bounds-only memory object whose slide maps task addresses onto the local copy.
 */
#include "PMCrashReporter/Source/pmcrash_unwind_window.h"

#include "PMCrashReporter/Source/pmcrash_unwind_cache.h"

pmcrash_error_t pmunwind_window_init(pmunwind_window_t* window, task_t task, pm_vm_address_t address,
                                     pm_vm_size_t length) {
  return pmunwind_window_init_image(window, task, nullptr, address, length);
}

pmcrash_error_t pmunwind_window_init_image(pmunwind_window_t* window, task_t task, const void* image,
                                           pm_vm_address_t address, pm_vm_size_t length) {
  // The length is checked before any read, so a request longer than the window never writes past
  // `bytes`.
  if (length > PMUNWIND_WINDOW_MAX) return PMCRASH_ERR_NOTSUP;
  // With an image record the pages may stay cached across walks; with null they are kept for this
  // walk only.
  pmcrash_error_t err = image != nullptr ? pmunwind_read_image(task, image, address, window->bytes, length)
                                         : pmunwind_read(task, address, window->bytes, length);
  if (err != PMCRASH_ERR_NONE) return err;
  pmunwind_local_view(&window->mobj, task, address, window->bytes, length);
  return PMCRASH_ERR_NONE;
}

void pmunwind_local_view(pmcrash_async_mobject_t* mobj, task_t task, pm_vm_address_t address, const void* local,
                         pm_vm_size_t length) {
  mobj->task = task;
  mobj->local_address = reinterpret_cast<pm_vm_address_t>(local);
  mobj->task_address = address;
  mobj->length = length;
  // Slide is the task address minus the local address. For example, task 0x10000 copied to local
  // 0x7000 gives 0x9000, so task 0x10010 is found at local 0x7010.
  mobj->slide = (pm_vm_off_t)(address - mobj->local_address);
  // Nothing is mapped, so the mapped fields stay zero.
  mobj->mapped_address = 0;
  mobj->mapped_length = 0;
}
