/*
 * Wrappers that give the unwinder's frame readers the image list and image readers through one set
 * of calls. A reader brackets its lookups between pmunwind_images_enter and pmunwind_images_leave,
 * which set and clear the list's reading flag, and finds an image with pmunwind_image_containing.
 * The remaining calls read fields of the image record or pass through to the image reader.
 * pmunwind_image_section_range answers only for an ELF image's eh_frame sections, giving their
 * address and size without mapping them.
 */
#include "PMCrashReporter/Source/pmcrash_unwind_images.h"

#include "PMCrashReporter/Source/pmcrash_image_list.h"

void pmunwind_images_enter(BCpmcrash_nasync_image_list* list) { BCpmcrash_nasync_image_list_set_reading(list, true); }

void pmunwind_images_leave(BCpmcrash_nasync_image_list* list) { BCpmcrash_nasync_image_list_set_reading(list, false); }

BCpmcrash_nasync_macho* pmunwind_image_containing(BCpmcrash_nasync_image_list* list, pm_vm_address_t address) {
  return BCpmcrash_nasync_image_list_image_containing_address(list, address);
}

pmcrash_error_t pmunwind_image_map_section(BCpmcrash_nasync_macho* image, const char* segment, const char* section,
                                           pmcrash_async_mobject_t* mobj) {
  return BCpmcrash_async_macho_map_section(image, segment, section, mobj);
}

bool pmunwind_image_m64(BCpmcrash_nasync_macho* image) { return image->m64; }

const BCpmcrash_async_byteorder_t* pmunwind_image_byteorder(BCpmcrash_nasync_macho* image) {
  return BCpmcrash_async_macho_byteorder(image);
}

uint32_t pmunwind_image_cpu_type(BCpmcrash_nasync_macho* image) { return BCpmcrash_async_macho_cpu_type(image); }

pm_vm_address_t pmunwind_image_header_address(BCpmcrash_nasync_macho* image) { return image->header_address; }

const char* pmunwind_image_name(BCpmcrash_nasync_macho* image) { return image->name != nullptr ? image->name : "???"; }

pmcrash_dwarf_regmap_t pmunwind_image_dwarf_regmap(BCpmcrash_nasync_macho* image) {
  // ELF images get the ELF register numbering; every other image kind gets the Mach-O numbering.
  return BCpmcrash_async_image_kind(image) == PMCRASH_IMAGE_ELF ? PMCRASH_DWARF_REGMAP_ELF : PMCRASH_DWARF_REGMAP_MACHO;
}

bool pmunwind_image_section_range(BCpmcrash_nasync_macho* image, const char* segment, const char* section,
                                  pm_vm_address_t* address, pm_vm_size_t* size) {
  // Non-ELF images and any segment name other than "__TEXT" give false, leaving *address and *size
  // unchanged.
  if (BCpmcrash_async_image_kind(image) != PMCRASH_IMAGE_ELF || BCpmcrash_async_strcmp(segment, "__TEXT") != 0)
    return false;
  // A zero address means the image recorded no such section, so the section is reported absent and
  // the sizes are not read.
  if (BCpmcrash_async_strcmp(section, "__eh_frame") == 0 && image->elf.eh_frame_address != 0) {
    *address = image->elf.eh_frame_address;
    *size = image->elf.eh_frame_size;
    return true;
  }
  if (BCpmcrash_async_strcmp(section, "__eh_frame_hdr") == 0 && image->elf.eh_frame_hdr_address != 0) {
    *address = image->elf.eh_frame_hdr_address;
    *size = image->elf.eh_frame_hdr_size;
    return true;
  }
  return false;
}
