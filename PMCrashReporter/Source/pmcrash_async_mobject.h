// A read-only, bounds-checked window onto a range of a task's memory: the pages are copied into
// this task at mapping time, so readers walk them through plain pointers and never fault even
// when the target's pages change or disappear afterwards. No heap, no locks.
#pragma once

#include "PMCrashReporter/Source/pmcrash_async.h"

typedef struct pmcrash_async_mobject {
  task_t task;                     // holds one send right until freed
  pm_vm_address_t local_address;   // where task_address lies in this task
  pm_vm_address_t task_address;    // first requested byte in the target task
  pm_vm_size_t length;             // usable bytes from local_address
  pm_vm_off_t slide;               // task_address - local_address
  pm_vm_address_t mapped_address;  // page-aligned start of the local copy
  pm_vm_size_t mapped_length;      // whole pages
} pmcrash_async_mobject_t;

pmcrash_error_t BCpmcrash_async_mobject_init(pmcrash_async_mobject_t* mobj, task_t task, pm_vm_address_t task_address,
                                             pm_vm_size_t length, bool require_full);

pm_vm_address_t BCpmcrash_async_mobject_base_address(const pmcrash_async_mobject_t* mobj);
pm_vm_size_t BCpmcrash_async_mobject_length(const pmcrash_async_mobject_t* mobj);
task_t BCpmcrash_async_mobject_task(const pmcrash_async_mobject_t* mobj);

bool BCpmcrash_async_mobject_verify_local_pointer(const pmcrash_async_mobject_t* mobj, uintptr_t local_pointer,
                                                  pm_vm_off_t offset, size_t length);
void* BCpmcrash_async_mobject_remap_address(const pmcrash_async_mobject_t* mobj, pm_vm_address_t task_address,
                                            pm_vm_off_t offset, size_t length);

pmcrash_error_t BCpmcrash_async_mobject_read_uint8(const pmcrash_async_mobject_t* mobj, pm_vm_address_t address,
                                                   pm_vm_off_t offset, uint8_t* result);
pmcrash_error_t BCpmcrash_async_mobject_read_uint16(const pmcrash_async_mobject_t* mobj,
                                                    const BCpmcrash_async_byteorder_t* byteorder,
                                                    pm_vm_address_t address, pm_vm_off_t offset, uint16_t* result);
pmcrash_error_t BCpmcrash_async_mobject_read_uint32(const pmcrash_async_mobject_t* mobj,
                                                    const BCpmcrash_async_byteorder_t* byteorder,
                                                    pm_vm_address_t address, pm_vm_off_t offset, uint32_t* result);
pmcrash_error_t BCpmcrash_async_mobject_read_uint64(const pmcrash_async_mobject_t* mobj,
                                                    const BCpmcrash_async_byteorder_t* byteorder,
                                                    pm_vm_address_t address, pm_vm_off_t offset, uint64_t* result);

void BCpmcrash_async_mobject_free(pmcrash_async_mobject_t* mobj);
