// ELF side of the image reader (see pmcrash_macho.h for the shared operations). Called through
// the image operations; not meant to be called directly.
#pragma once

#include "PMCrashReporter/Source/pmcrash_macho.h"

// Fills the ELF parts of an image whose header (at image->header_address) carries the ELF
// magic. Load time only: reads the file's .symtab when the image has a path.
pmcrash_error_t pmcrash_nasync_elf_init(BCpmcrash_nasync_macho_t* image);
void pmcrash_nasync_elf_free(BCpmcrash_nasync_macho_t* image);

pmcrash_error_t pmcrash_async_elf_map_section(BCpmcrash_nasync_macho_t* image, const char* segment_name,
                                              const char* section_name, pmcrash_async_mobject_t* mobj);
pmcrash_error_t pmcrash_async_elf_find_symbol_by_pc(BCpmcrash_nasync_macho_t* image, pm_vm_address_t pc,
                                                    pmcrash_async_macho_found_symbol_cb callback, void* ctx);
// While the calling thread holds them, lookups by address keep each image's dynamic symbol tables
// mapped until the release, instead of copying them for every lookup. Async-signal-safe and
// allocation-free; false when another thread holds them (its lookups then copy as usual).
bool pmcrash_async_elf_symbol_tables_hold();
void pmcrash_async_elf_symbol_tables_release();
pmcrash_error_t pmcrash_async_elf_find_symbol_by_name(BCpmcrash_nasync_macho_t* image, const char* name,
                                                      pm_vm_address_t* address);

// Mach CPU type for an ELF machine number (0 when unknown).
uint32_t pmcrash_elf_machine_cpu_type(uint16_t machine);
