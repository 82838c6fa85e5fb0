// The compact-unwind reader of the frame cursor: looks the frame up in its image's
// __TEXT,__unwind_info and applies the function's encoding. DWARF-mode entries and images
// without the table are left to the next readers.
#include "PMCrashReporter/Source/pmcrash_async_compact_unwind.h"
#include "PMCrashReporter/Source/pmcrash_frame_cursor.h"
#include "PMCrashReporter/Source/pmcrash_unwind_log.h"

// Reports NONE with next_frame filled in, or an error; the cursor moves on to its next reader
// after any error, so NOTSUP, INVAL and NO_FRAME all let the DWARF and frame-pointer readers still
// try. The unnamed previous-frame parameter keeps the shared reader signature.
BCpmframe_error_t BCpmframe_cursor_read_compact_unwind(task_t task, BCpmcrash_nasync_image_list* image_list,
                                                       const pmcrash_async_thread_state_t* current_frame,
                                                       const pmcrash_async_thread_state_t*,
                                                       pmcrash_async_thread_state_t* next_frame) {
  if (!BCpmcrash_async_thread_state_has_reg(current_frame, PMCRASH_REG_IP)) {
    PMUNWIND_LOG("Frame is missing a valid IP register, skipping compact unwind encoding");
    return PMFRAME_ERR_BAD_FRAME;
  }
  // For a caller frame this is the return address minus one, so a call that ends its function is
  // still found in that function's entry.
  const uint64_t pc = BCpmframe_lookup_pc(current_frame);

  // Every path out must call pmunwind_images_leave: the early returns do it directly, the rest
  // through the out label.
  pmunwind_images_enter(image_list);
  BCpmcrash_nasync_macho* image = pmunwind_image_containing(image_list, pc);
  if (image == nullptr) {
    PMUNWIND_LOG("Could not find a loaded image for the current frame pc: 0x%llx", (unsigned long long)pc);
    pmunwind_images_leave(image_list);
    return PMFRAME_ERR_NOTSUP;
  }

  pmcrash_async_mobject_t section;
  pmcrash_error_t err = pmunwind_image_map_section(image, "__TEXT", "__unwind_info", &section);
  // Images without __unwind_info give NOTFOUND, which is expected and not logged; both cases
  // return NOTSUP.
  if (err != PMCRASH_ERR_NONE) {
    if (err != PMCRASH_ERR_NOTFOUND)
      PMUNWIND_LOG("Could not map the compact unwind info section for image %s: %d", pmunwind_image_name(image), err);
    pmunwind_images_leave(image_list);
    return PMFRAME_ERR_NOTSUP;
  }

  BCpmframe_error_t result = PMFRAME_ERR_NONE;
  const uint32_t cpu_type = pmunwind_image_cpu_type(image);
  const pm_vm_address_t header_address = pmunwind_image_header_address(image);
  BCpmcrash_async_cfe_reader_t reader;
  BCpmcrash_async_cfe_entry_t entry;
  pm_vm_address_t function_base;
  uint32_t encoding;

  if ((err = BCpmcrash_async_cfe_reader_init(&reader, &section, cpu_type)) != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Could not parse the compact unwind info section for image '%s': %d", pmunwind_image_name(image), err);
    result = PMFRAME_ERR_INVAL;
    goto out;
  }
  // The table is keyed by offset from the image's header. For example, pc 0x100003f20 in an image
  // whose header is at 0x100000000 is searched as 0x3f20, and function_base comes back
  // header-relative as well.
  if ((err = BCpmcrash_async_cfe_reader_find_pc(&reader, pc - header_address, &function_base, &encoding)) !=
      PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Did not find CFE entry for PC 0x%llx: %d", (unsigned long long)pc, err);
    result = PMFRAME_ERR_NOTSUP;
    goto out_reader;
  }
  if ((err = BCpmcrash_async_cfe_entry_init(&entry, cpu_type, encoding)) != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Could not decode CFE encoding 0x%x for PC 0x%llx: %d", encoding, (unsigned long long)pc, err);
    result = PMFRAME_ERR_NOTSUP;
    goto out_reader;
  }
  if (BCpmcrash_async_cfe_entry_type(&entry) == PMCRASH_ASYNC_CFE_ENTRY_TYPE_NONE) {
    result = PMFRAME_ERR_NO_FRAME;
    goto out_entry;
  }
  if (function_base > UINT64_MAX - header_address) {
    PMUNWIND_LOG("The provided function base (0x%llx) plus header address (0x%llx) will overflow pm_vm_address_t",
                 (unsigned long long)function_base, (unsigned long long)header_address);
    result = PMFRAME_ERR_INVAL;
    goto out_entry;
  }
  if ((err = BCpmcrash_async_cfe_entry_apply(task, function_base + header_address, current_frame, &entry,
                                             next_frame)) != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to apply CFE encoding 0x%x for PC 0x%llx: %d", encoding, (unsigned long long)pc, err);
    result = PMFRAME_ERR_NO_FRAME;
    goto out_entry;
  }

// The labels free resources in reverse order of setup. Each goto skips the frees for objects that
// were never initialized; success falls through all of them.
out_entry:
  BCpmcrash_async_cfe_entry_free(&entry);
out_reader:
  BCpmcrash_async_cfe_reader_free(&reader);
out:
  BCpmcrash_async_mobject_free(&section);
  pmunwind_images_leave(image_list);
  return result;
}
