// What the frame readers need of the loaded-image list and its image readers: the image that
// holds an address (inside a lock-free reading section), its sections, width, byte order and
// DWARF register numbering. Kept in one place so the readers stay independent of how image
// records are laid out.
#pragma once

#include "PMCrashReporter/Source/pmcrash_async_mobject.h"
#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"

struct BCpmcrash_nasync_image_list;
struct BCpmcrash_nasync_macho;

// Reading sections: every lookup happens between enter and leave.
void pmunwind_images_enter(BCpmcrash_nasync_image_list* list);
void pmunwind_images_leave(BCpmcrash_nasync_image_list* list);
BCpmcrash_nasync_macho* pmunwind_image_containing(BCpmcrash_nasync_image_list* list, pm_vm_address_t address);

pmcrash_error_t pmunwind_image_map_section(BCpmcrash_nasync_macho* image, const char* segment, const char* section,
                                           pmcrash_async_mobject_t* mobj);
// Where a section lies without mapping it: true for the sections an image knows by address
// (an ELF image's .eh_frame and .eh_frame_hdr), false otherwise.
bool pmunwind_image_section_range(BCpmcrash_nasync_macho* image, const char* segment, const char* section,
                                  pm_vm_address_t* address, pm_vm_size_t* size);
bool pmunwind_image_m64(BCpmcrash_nasync_macho* image);
const BCpmcrash_async_byteorder_t* pmunwind_image_byteorder(BCpmcrash_nasync_macho* image);
uint32_t pmunwind_image_cpu_type(BCpmcrash_nasync_macho* image);
pm_vm_address_t pmunwind_image_header_address(BCpmcrash_nasync_macho* image);
const char* pmunwind_image_name(BCpmcrash_nasync_macho* image);
pmcrash_dwarf_regmap_t pmunwind_image_dwarf_regmap(BCpmcrash_nasync_macho* image);
