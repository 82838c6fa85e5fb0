// Per-walk page cache of task memory for the frame readers. A walk reads the same few pages
// over and over: the stack above the stack pointer, an image's .eh_frame_hdr search table, its
// FDEs and CIEs. Each page is copied once with one fault-safe kernel read and then served from
// the copy, so a step costs a few memcpy calls instead of a dozen kernel reads, and no address
// can make the walk fault.
//
// Caches come from a fixed pool (no allocation; async-signal-safe): a cursor claims one when it
// is initialised and gives it back when freed. While a cursor step runs, its cache is the
// calling thread's active cache, and every unwinder read of the cursor's task goes through it.
// Pages of an image's read-only unwind sections stay cached from walk to walk, tagged with the
// image record they were read for; every other page (stacks) lives for one walk only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PMCrashReporter/Source/pmcrash_async.h"

struct pmunwind_cache_t;

// A cache for one walk of `task`, or null when every cache of the pool is in use (the walk then
// reads uncached).
pmunwind_cache_t* pmunwind_cache_claim(task_t task);
void pmunwind_cache_release(pmunwind_cache_t* cache);

// Makes `cache` (may be null) the calling thread's active cache; returns the one it replaces,
// to be handed back to pmunwind_cache_leave.
pmunwind_cache_t* pmunwind_cache_enter(pmunwind_cache_t* cache);
void pmunwind_cache_leave(pmunwind_cache_t* previous);

// Copies `length` bytes at `address` of the task: through the active cache when it serves the
// task, otherwise with one kernel read. Errors as BCpmcrash_async_task_memcpy.
pmcrash_error_t pmunwind_read(task_t task, pm_vm_address_t address, void* destination, pm_vm_size_t length);
// The same for bytes of an image's read-only unwind sections: `image` (the image record, inside
// a reading section of the image list) tags pages that may be kept across walks.
pmcrash_error_t pmunwind_read_image(task_t task, const void* image, pm_vm_address_t address, void* destination,
                                    pm_vm_size_t length);

// One word of `word_size` (4 or 8) bytes, zero-extended.
pmcrash_error_t pmunwind_read_word(task_t task, const BCpmcrash_async_byteorder_t* byteorder, pm_vm_address_t address,
                                   uint64_t word_size, uint64_t* value);

// For tables kept beside the caches (results derived from image pages): the number of caches,
// the active cache's index among them (-1 when none is active) and its generation, which
// changes whenever the cache drops the pages it keeps across walks.
constexpr int PMUNWIND_CACHE_COUNT = 4;
int pmunwind_cache_active_index(uint64_t* generation);

// Drops what every cache not in use keeps across walks (image pages, and through the
// generation the results derived from them): the next walk starts cold, as the first walk
// after start-up does. For measurements and tests.
void pmunwind_cache_drop_kept();

// Kernel reads the unwinder has made (all threads), for measuring what caching saves.
uint64_t pmunwind_kernel_reads();
