#include "PMCrashReporter/Source/pmcrash_unwind_window.h"

pmcrash_error_t pmunwind_window_init(pmunwind_window_t *window, task_t task, pm_vm_address_t address, pm_vm_size_t length) {
    if (length > PMUNWIND_WINDOW_MAX)
        return PMCRASH_ERR_NOTSUP;
    pmcrash_error_t err = BCpmcrash_async_task_memcpy(task, address, 0, window->bytes, length);
    if (err != PMCRASH_ERR_NONE)
        return err;
    pmcrash_async_mobject_t *m = &window->mobj;
    m->task = task;
    m->local_address = reinterpret_cast<pm_vm_address_t>(window->bytes);
    m->task_address = address;
    m->length = length;
    m->slide = (pm_vm_off_t)(address - m->local_address);
    m->mapped_address = 0;
    m->mapped_length = 0;
    return PMCRASH_ERR_NONE;
}
