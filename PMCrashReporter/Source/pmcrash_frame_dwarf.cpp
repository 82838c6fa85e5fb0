// The DWARF call-frame reader of the frame cursor: finds the FDE covering the frame's lookup
// address in its image's __eh_frame (or __debug_frame), runs the CIE and FDE programs up to it
// and applies the rules to derive the caller's registers.
#include "PMCrashReporter/Source/pmcrash_async_dwarf_cfa_state.hpp"
#include "PMCrashReporter/Source/pmcrash_frame_cursor.h"

using namespace pmcrash::async;

namespace {

template <typename machine_ptr, typename machine_ptr_s>
BCpmframe_error_t read_dwarf_frame(task_t task, BCpmcrash_nasync_macho *image, uint64_t pc, const pmcrash_async_thread_state_t *current_frame, pmcrash_async_thread_state_t *next_frame) {
    const BCpmcrash_async_byteorder_t *byteorder = pmunwind_image_byteorder(image);
    const bool m64 = pmunwind_image_m64(image);
    gnu_ehptr_reader<machine_ptr> ptr_reader(byteorder);
    dwarf_cfa_state<machine_ptr, machine_ptr_s> cfa_state;
    cfa_state.set_register_map(pmunwind_image_dwarf_regmap(image));

    pmcrash_async_mobject_t section;
    bool debug_frame = false;
    if (pmunwind_image_map_section(image, "__TEXT", "__eh_frame", &section) != PMCRASH_ERR_NONE) {
        if (pmunwind_image_map_section(image, "__DWARF", "__debug_frame", &section) != PMCRASH_ERR_NONE)
            return PMFRAME_ERR_NO_FRAME;
        debug_frame = true;
    }

    BCpmframe_error_t result = PMFRAME_ERR_NONE;
    pmcrash_async_dwarf_frame_reader_t reader;
    pmcrash_async_dwarf_fde_info_t fde;
    pmcrash_async_dwarf_cie_info_t cie;
    pmcrash_error_t err = pmcrash_async_dwarf_frame_reader_init(&reader, &section, byteorder, m64, debug_frame);
    if (err != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Could not initialize a %s DWARF parser for the current frame pc: 0x%llx %d", debug_frame ? "debug_frame" : "eh_frame", (unsigned long long)pc, err);
        BCpmcrash_async_mobject_free(&section);
        return PMFRAME_ERR_INVAL;
    }

    const pm_vm_address_t base = BCpmcrash_async_mobject_base_address(&section);
    {
        // Images that carry a search table for their __eh_frame (ELF's .eh_frame_hdr) are
        // searched through it; the others by walking the section.
        pmcrash_error_t search = PMCRASH_ERR_NOTSUP;
        pmcrash_async_mobject_t index;
        if (!debug_frame && pmunwind_image_map_section(image, "__TEXT", "__eh_frame_hdr", &index) == PMCRASH_ERR_NONE) {
            search = pmcrash_async_dwarf_frame_reader_find_fde_indexed(&reader, &index, pc, &fde);
            BCpmcrash_async_mobject_free(&index);
        }
        if (search == PMCRASH_ERR_NOTSUP)
            search = pmcrash_async_dwarf_frame_reader_find_fde(&reader, 0, pc, &fde);
        if (search != PMCRASH_ERR_NONE) {
            result = PMFRAME_ERR_NOTSUP;
            goto out;
        }
    }

    if ((err = pmcrash_async_dwarf_cie_info_init<machine_ptr>(&cie, &section, byteorder, &ptr_reader, base + fde.cie_offset)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to parse CIE at offset of 0x%llx: %d", (unsigned long long)fde.cie_offset, err);
        result = PMFRAME_ERR_NOTSUP;
        goto out;
    }

    if ((err = cfa_state.eval_program(&section, (machine_ptr)pc, (machine_ptr)fde.pc_start, &cie, &ptr_reader, byteorder, base, (pm_vm_off_t)cie.initial_instructions_offset, cie.initial_instructions_length)) != PMCRASH_ERR_NONE ||
        (err = cfa_state.eval_program(&section, (machine_ptr)pc, (machine_ptr)fde.pc_start, &cie, &ptr_reader, byteorder, base, (pm_vm_off_t)fde.instructions_offset, fde.instructions_length)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to evaluate CFA at offset of 0x%llx: %d", (unsigned long long)fde.instructions_offset, err);
        result = PMFRAME_ERR_NOTSUP;
        goto out;
    }

    {
        pmcrash_async_thread_state_t frame;
        if ((err = cfa_state.apply_state(task, &cie, current_frame, byteorder, &frame)) != PMCRASH_ERR_NONE) {
            PMUNWIND_LOG("Failed to apply CFA state for PC 0x%llx: %d", (unsigned long long)pc, err);
            result = PMFRAME_ERR_NO_FRAME;
            goto out;
        }
        // A signal trampoline's caller was interrupted, not calling: its instruction pointer
        // is the instruction to resume, looked up as is.
        frame.ip_is_exact = cie.eh_augmentation.signal_frame ? 1 : 0;
        BCpmcrash_async_thread_state_copy(next_frame, &frame);
    }

out:
    BCpmcrash_async_mobject_free(&section);
    return result;
}

}  // namespace

BCpmframe_error_t BCpmframe_cursor_read_dwarf_unwind(task_t task, BCpmcrash_nasync_image_list *image_list, const pmcrash_async_thread_state_t *current_frame, const pmcrash_async_thread_state_t *, pmcrash_async_thread_state_t *next_frame) {
    if (!BCpmcrash_async_thread_state_has_reg(current_frame, PMCRASH_REG_IP))
        return PMFRAME_ERR_BAD_FRAME;

    const uint64_t pc = BCpmframe_lookup_pc(current_frame);
    pmunwind_images_enter(image_list);
    BCpmcrash_nasync_macho *image = pmunwind_image_containing(image_list, pc);
    if (image == nullptr) {
        PMUNWIND_LOG("Could not find a loaded image for the current frame pc: 0x%llx", (unsigned long long)pc);
        pmunwind_images_leave(image_list);
        return PMFRAME_ERR_NOTSUP;
    }

    BCpmframe_error_t result;
    if (pmunwind_image_m64(image))
        result = read_dwarf_frame<uint64_t, int64_t>(task, image, pc, current_frame, next_frame);
    else
        result = read_dwarf_frame<uint32_t, int32_t>(task, image, (uint32_t)pc, current_frame, next_frame);
    pmunwind_images_leave(image_list);
    return result;
}
