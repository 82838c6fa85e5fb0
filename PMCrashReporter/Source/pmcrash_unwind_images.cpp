#include "PMCrashReporter/Source/pmcrash_unwind_images.h"

// Interim: no image list yet.
void pmunwind_images_enter(BCpmcrash_nasync_image_list *) {}
void pmunwind_images_leave(BCpmcrash_nasync_image_list *) {}
BCpmcrash_nasync_macho *pmunwind_image_containing(BCpmcrash_nasync_image_list *, pm_vm_address_t) { return nullptr; }
pmcrash_error_t pmunwind_image_map_section(BCpmcrash_nasync_macho *, const char *, const char *, pmcrash_async_mobject_t *) { return PMCRASH_ERR_NOTFOUND; }
bool pmunwind_image_m64(BCpmcrash_nasync_macho *) { return true; }
const BCpmcrash_async_byteorder_t *pmunwind_image_byteorder(BCpmcrash_nasync_macho *) { return BCpmcrash_async_byteorder_direct(); }
uint32_t pmunwind_image_cpu_type(BCpmcrash_nasync_macho *) { return PMCRASH_CPU_TYPE_X86_64; }
pm_vm_address_t pmunwind_image_header_address(BCpmcrash_nasync_macho *) { return 0; }
const char *pmunwind_image_name(BCpmcrash_nasync_macho *) { return "???"; }
pmcrash_dwarf_regmap_t pmunwind_image_dwarf_regmap(BCpmcrash_nasync_macho *) { return PMCRASH_DWARF_REGMAP_ELF; }
