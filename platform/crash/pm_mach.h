// The small Mach layer the crash engine is written against. Tasks and threads are named by
// 32-bit port names; memory is read, mapped and allocated through the calls below. On Linux
// these are backed by process_vm_readv, mincore, /proc and mmap; every call is async-signal-safe
// and allocation-free.
//
// Memory entries are snapshots of readable task pages; mach_vm_map supports copy mappings only
// and fills the target range with a copy of the entry's pages. Local ranges come from a reserve of
// pages that stay mapped and writable between uses (fresh mappings, mprotect and munmap are slow
// under virtualisation); ranges outside the reserve are plain mmap memory, protected as asked.
//
// Port names encode their kind: a task is (1 << 28) | pid, a thread (2 << 28) | tid, a memory
// entry (3 << 28) | slot. The own task is the task of getpid(); a traced child (ptrace) is
// obtained with task_for_pid and read the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef uint32_t mach_port_t;
typedef mach_port_t mach_port_name_t;
typedef mach_port_t task_t;
typedef mach_port_t thread_t;
typedef mach_port_t vm_map_t;
typedef mach_port_t mem_entry_name_port_t;
typedef int kern_return_t;
typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;
typedef uint64_t mach_vm_offset_t;
typedef uint64_t memory_object_size_t;
typedef uint64_t memory_object_offset_t;
typedef int vm_prot_t;
typedef unsigned int vm_inherit_t;
typedef uint32_t mach_port_right_t;
typedef int32_t mach_port_delta_t;

enum : kern_return_t {
  KERN_SUCCESS = 0,
  KERN_INVALID_ADDRESS = 1,
  KERN_PROTECTION_FAILURE = 2,
  KERN_NO_SPACE = 3,
  KERN_INVALID_ARGUMENT = 4,
  KERN_FAILURE = 5,
  KERN_RESOURCE_SHORTAGE = 6,
  KERN_INVALID_NAME = 15,
  KERN_INVALID_TASK = 16,
  KERN_INVALID_RIGHT = 17,
  KERN_INVALID_VALUE = 18,
};

constexpr mach_port_t MACH_PORT_NULL = 0;
constexpr mach_port_right_t MACH_PORT_RIGHT_SEND = 0;
constexpr vm_prot_t VM_PROT_NONE = 0;
constexpr vm_prot_t VM_PROT_READ = 1;
constexpr vm_prot_t VM_PROT_WRITE = 2;
constexpr vm_prot_t VM_PROT_EXECUTE = 4;
constexpr int VM_FLAGS_FIXED = 0x0;
constexpr int VM_FLAGS_ANYWHERE = 0x1;
constexpr int VM_FLAGS_OVERWRITE = 0x4000;
constexpr vm_inherit_t VM_INHERIT_COPY = 1;

// Page size of this machine (cached; safe in a signal handler after the first call at start-up).
uint64_t pm_vm_page_size();
uint64_t pm_vm_page_mask();

// Ports.
task_t mach_task_self();
thread_t mach_thread_self();
kern_return_t task_for_pid(task_t own_task, int pid, task_t* out_task);
kern_return_t mach_port_mod_refs(task_t task, mach_port_name_t name, mach_port_right_t right, mach_port_delta_t delta);
kern_return_t mach_port_deallocate(task_t task, mach_port_name_t name);

// Kinds and identities behind port names.
bool pm_port_is_task(mach_port_t port);
bool pm_port_is_thread(mach_port_t port);
pid_t pm_task_pid(task_t task);        // -1 when not a task port
pid_t pm_thread_tid(thread_t thread);  // -1 when not a thread port
thread_t pm_thread_port_for_tid(pid_t tid);
// Extra send rights currently held on a task port (what mach_port_mod_refs added).
int32_t pm_task_send_refs(task_t task);

// Task memory.
kern_return_t mach_vm_read_overwrite(task_t task, mach_vm_address_t address, mach_vm_size_t size,
                                     mach_vm_address_t data, mach_vm_size_t* out_size);
kern_return_t mach_make_memory_entry_64(vm_map_t task, memory_object_size_t* size, memory_object_offset_t offset,
                                        vm_prot_t permission, mem_entry_name_port_t* object_handle,
                                        mem_entry_name_port_t parent_entry);
kern_return_t mach_vm_allocate(vm_map_t task, mach_vm_address_t* address, mach_vm_size_t size, int flags);
kern_return_t mach_vm_deallocate(vm_map_t task, mach_vm_address_t address, mach_vm_size_t size);
kern_return_t mach_vm_map(vm_map_t task, mach_vm_address_t* address, mach_vm_size_t size, mach_vm_offset_t mask,
                          int flags, mem_entry_name_port_t object, memory_object_offset_t offset, bool copy,
                          vm_prot_t cur_protection, vm_prot_t max_protection, vm_inherit_t inheritance);

// The protection of the mapping that holds `address` (from the kernel's map of the task);
// KERN_INVALID_ADDRESS when nothing is mapped there. Async-signal-safe, allocation-free.
kern_return_t pm_vm_region_protection(task_t task, mach_vm_address_t address, vm_prot_t* protection);

// Memory entries currently alive (for tests that check nothing is leaked).
int pm_memory_entries_in_use();
