// The DWARF call-frame reader of the frame cursor: finds the FDE covering the frame's lookup
// address in its image's __eh_frame (or __debug_frame), runs the CIE and FDE programs up to it
// and applies the rules to derive the caller's registers.
//
// Images that know their .eh_frame and its .eh_frame_hdr search table by address (ELF) are read
// without mapping the sections: a binary search over the table through task reads, then small
// copies of the one FDE and its CIE. Other images map the section and walk it.
#include "PMCrashReporter/Source/pmcrash_async_dwarf_cfa_state.hpp"
#include "PMCrashReporter/Source/pmcrash_frame_cursor.h"
#include "PMCrashReporter/Source/pmcrash_unwind_cache.h"
#include "PMCrashReporter/Source/pmcrash_unwind_window.h"

using namespace pmcrash::async;

namespace {

// The rules evaluated for recently seen lookup addresses, kept beside each page cache (one row
// per cache, used only by the walk that holds the cache). A walk through recursion, or the next
// walk from the same place, meets the same return addresses again: their rules come from the
// image's unchanging unwind sections, so they are evaluated once and then only applied. Entries
// are tagged like kept pages: the image record and the cache's generation.
struct RuleMemo {
  uint64_t generation;
  const void* image;
  uint64_t pc;
  uint64_t last_use;
  bool used;
  pmcrash_async_dwarf_cie_info_t cie;
  dwarf_cfa_state<uint64_t, int64_t> rules;
};

constexpr int kMemoEntries = 16;
RuleMemo g_memo[PMUNWIND_CACHE_COUNT][kMemoEntries];
uint64_t g_memo_clock[PMUNWIND_CACHE_COUNT];

RuleMemo* memo_find(const void* image, uint64_t pc) {
  uint64_t generation;
  const int index = pmunwind_cache_active_index(&generation);
  if (index < 0) return nullptr;
  for (RuleMemo& m : g_memo[index]) {
    if (m.used && m.pc == pc && m.image == image && m.generation == generation) {
      m.last_use = ++g_memo_clock[index];
      return &m;
    }
  }
  return nullptr;
}

void memo_store(const void* image, uint64_t pc, const pmcrash_async_dwarf_cie_info_t* cie,
                const dwarf_cfa_state<uint64_t, int64_t>& rules) {
  uint64_t generation;
  const int index = pmunwind_cache_active_index(&generation);
  if (index < 0) return;
  RuleMemo* row = g_memo[index];
  RuleMemo* victim = &row[0];
  for (int i = 0; i < kMemoEntries; i++) {
    if (!row[i].used || row[i].generation != generation) {
      victim = &row[i];
      break;
    }
    if (row[i].last_use < victim->last_use) victim = &row[i];
  }
  victim->used = true;
  victim->generation = generation;
  victim->image = image;
  victim->pc = pc;
  victim->last_use = ++g_memo_clock[index];
  victim->cie = *cie;
  victim->rules = rules;
}

// Applies evaluated rules to the current frame.
template <typename machine_ptr, typename machine_ptr_s>
BCpmframe_error_t apply_rules(task_t task, BCpmcrash_nasync_macho* image, uint64_t pc,
                              dwarf_cfa_state<machine_ptr, machine_ptr_s>* rules,
                              const pmcrash_async_dwarf_cie_info_t* cie,
                              const pmcrash_async_thread_state_t* current_frame,
                              pmcrash_async_thread_state_t* next_frame) {
  pmcrash_async_thread_state_t frame;
  pmcrash_error_t err;
  if ((err = rules->apply_state(task, cie, current_frame, pmunwind_image_byteorder(image), &frame)) !=
      PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to apply CFA state for PC 0x%llx: %d", (unsigned long long)pc, err);
    return PMFRAME_ERR_NO_FRAME;
  }
  // A signal trampoline's caller was interrupted, not calling: its instruction pointer is the
  // instruction to resume, looked up as is.
  frame.ip_is_exact = cie->eh_augmentation.signal_frame ? 1 : 0;
  BCpmcrash_async_thread_state_copy(next_frame, &frame);
  return PMFRAME_ERR_NONE;
}

// Runs the CIE's and the FDE's programs up to pc and applies the rules. The CIE and the FDE may
// lie in different memory objects; their offsets are relative to their own object's base.
template <typename machine_ptr, typename machine_ptr_s>
BCpmframe_error_t run_and_apply(task_t task, BCpmcrash_nasync_macho* image, uint64_t pc,
                                pmcrash_async_mobject_t* cie_mobj, const pmcrash_async_dwarf_cie_info_t* cie,
                                const gnu_ehptr_reader<machine_ptr>* ptr_reader, pmcrash_async_mobject_t* fde_mobj,
                                const pmcrash_async_dwarf_fde_info_t* fde,
                                const pmcrash_async_thread_state_t* current_frame,
                                pmcrash_async_thread_state_t* next_frame) {
  const BCpmcrash_async_byteorder_t* byteorder = pmunwind_image_byteorder(image);
  dwarf_cfa_state<machine_ptr, machine_ptr_s> cfa_state;
  cfa_state.set_register_map(pmunwind_image_dwarf_regmap(image));

  pmcrash_error_t err;
  if ((err = cfa_state.eval_program(cie_mobj, (machine_ptr)pc, (machine_ptr)fde->pc_start, cie, ptr_reader, byteorder,
                                    BCpmcrash_async_mobject_base_address(cie_mobj),
                                    (pm_vm_off_t)cie->initial_instructions_offset, cie->initial_instructions_length)) !=
          PMCRASH_ERR_NONE ||
      (err = cfa_state.eval_program(fde_mobj, (machine_ptr)pc, (machine_ptr)fde->pc_start, cie, ptr_reader, byteorder,
                                    BCpmcrash_async_mobject_base_address(fde_mobj),
                                    (pm_vm_off_t)fde->instructions_offset, fde->instructions_length)) !=
          PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to evaluate CFA at offset of 0x%llx: %d", (unsigned long long)fde->instructions_offset, err);
    return PMFRAME_ERR_NOTSUP;
  }

  if constexpr (sizeof(machine_ptr) == 8) memo_store(image, pc, cie, cfa_state);
  return apply_rules(task, image, pc, &cfa_state, cie, current_frame, next_frame);
}

// The FDE address for pc from a .eh_frame_hdr search table (version 1, table encoded
// DW_EH_PE_datarel | DW_EH_PE_sdata4), read from the task: its header, then the entries the
// binary search visits. NOTSUP when the table cannot be used, NOTFOUND when pc is below it.
template <typename machine_ptr>
pmcrash_error_t find_fde_address_in_table(task_t task, const void* image, const BCpmcrash_async_byteorder_t* byteorder,
                                          pm_vm_address_t hdr, pm_vm_size_t hdr_size, uint64_t pc,
                                          pm_vm_address_t* fde_address) {
  uint8_t header[32];
  const pm_vm_size_t header_length = hdr_size < sizeof(header) ? hdr_size : sizeof(header);
  if (header_length < 4 || pmunwind_read_image(task, image, hdr, header, header_length) != PMCRASH_ERR_NONE)
    return PMCRASH_ERR_NOTSUP;
  const uint8_t version = header[0], eh_frame_ptr_enc = header[1], fde_count_enc = header[2], table_enc = header[3];
  if (version != 1 || table_enc != (DW_EH_PE_datarel | DW_EH_PE_sdata4) || eh_frame_ptr_enc == DW_EH_PE_omit ||
      fde_count_enc == DW_EH_PE_omit)
    return PMCRASH_ERR_NOTSUP;

  // Decode the two values before the table from the copied header.
  pmcrash_async_mobject_t view;
  pmunwind_local_view(&view, task, hdr, header, header_length);
  gnu_ehptr_reader<machine_ptr> reader(byteorder);
  machine_ptr ignored, count;
  pm_vm_size_t size;
  pm_vm_off_t pos = 4;
  if (reader.read(&view, hdr, pos, eh_frame_ptr_enc, &ignored, &size) != PMCRASH_ERR_NONE) return PMCRASH_ERR_NOTSUP;
  pos += (pm_vm_off_t)size;
  if (reader.read(&view, hdr, pos, fde_count_enc, &count, &size) != PMCRASH_ERR_NONE) return PMCRASH_ERR_NOTSUP;
  pos += (pm_vm_off_t)size;
  if (count == 0) return PMCRASH_ERR_NOTFOUND;
  if ((uint64_t)count > (hdr_size - (uint64_t)pos) / 8) return PMCRASH_ERR_NOTSUP;
  const pm_vm_address_t table = hdr + (uint64_t)pos;

  auto entry = [&](uint64_t i, int32_t* location, int32_t* fde) -> bool {
    uint32_t words[2];
    if (pmunwind_read_image(task, image, table + i * 8, words, sizeof(words)) != PMCRASH_ERR_NONE) return false;
    *location = (int32_t)byteorder->swap32(words[0]);
    *fde = (int32_t)byteorder->swap32(words[1]);
    return true;
  };

  int32_t location, fde;
  // Probe single entries until the range fits one read, then finish in a local copy.
  constexpr uint64_t kChunk = 128;
  uint64_t low = 0, high = (uint64_t)count - 1;
  while (high - low + 1 > kChunk) {
    const uint64_t mid = low + (high - low + 1) / 2;
    if (!entry(mid, &location, &fde)) return PMCRASH_ERR_NOTSUP;
    if (hdr + (uint64_t)(int64_t)location <= pc)
      low = mid;
    else
      high = mid - 1;
  }
  uint32_t chunk[2 * kChunk];
  if (pmunwind_read_image(task, image, table + low * 8, chunk, (high - low + 1) * 8) != PMCRASH_ERR_NONE)
    return PMCRASH_ERR_NOTSUP;
  // The last entry at or below pc; below the table's first entry there is none.
  uint64_t found = 0;
  for (uint64_t i = 0; i <= high - low; i++) {
    if (hdr + (uint64_t)(int64_t)(int32_t)byteorder->swap32(chunk[2 * i]) > pc) {
      if (i == 0) return PMCRASH_ERR_NOTFOUND;
      break;
    }
    found = i;
  }
  *fde_address = hdr + (uint64_t)(int64_t)(int32_t)byteorder->swap32(chunk[2 * found + 1]);
  return PMCRASH_ERR_NONE;
}

// Copies the call-frame entry at `address` whole into a window with as few reads as possible: a
// first read of up to `guess` bytes (not past the section's end), a second only for a longer
// entry. False when the entry does not fit a window.
bool copy_cfi_entry(task_t task, const void* image, const BCpmcrash_async_byteorder_t* byteorder,
                    pm_vm_address_t address, pm_vm_address_t section_end, pm_vm_size_t guess,
                    pmunwind_window_t* window) {
  if (address >= section_end) return false;
  pm_vm_size_t first = section_end - address < guess ? section_end - address : guess;
  if (first < 4 || pmunwind_window_init_image(window, task, image, address, first) != PMCRASH_ERR_NONE) return false;
  uint32_t length32;
  if (BCpmcrash_async_mobject_read_uint32(&window->mobj, byteorder, address, 0, &length32) != PMCRASH_ERR_NONE ||
      length32 == UINT32_MAX)
    return false;  // 64-bit entries are left to the section walk
  const pm_vm_size_t size = 4 + (pm_vm_size_t)length32;
  if (size > PMUNWIND_WINDOW_MAX || size > section_end - address) return false;
  if (size <= first) {
    window->mobj.length = size;
    return true;
  }
  return pmunwind_window_init_image(window, task, image, address, size) == PMCRASH_ERR_NONE;
}

// The table path. Returns false when it cannot be used (the caller maps the section instead).
template <typename machine_ptr, typename machine_ptr_s>
bool read_dwarf_frame_indexed(task_t task, BCpmcrash_nasync_macho* image, uint64_t pc,
                              const pmcrash_async_thread_state_t* current_frame,
                              pmcrash_async_thread_state_t* next_frame, BCpmframe_error_t* result) {
  pm_vm_address_t hdr, eh_frame;
  pm_vm_size_t hdr_size, eh_frame_size;
  if (!pmunwind_image_section_range(image, "__TEXT", "__eh_frame_hdr", &hdr, &hdr_size) ||
      !pmunwind_image_section_range(image, "__TEXT", "__eh_frame", &eh_frame, &eh_frame_size))
    return false;
  const BCpmcrash_async_byteorder_t* byteorder = pmunwind_image_byteorder(image);

  pm_vm_address_t fde_address;
  pmcrash_error_t err = find_fde_address_in_table<machine_ptr>(task, image, byteorder, hdr, hdr_size, pc, &fde_address);
  if (err == PMCRASH_ERR_NOTFOUND) {
    *result = PMFRAME_ERR_NOTSUP;
    return true;
  }
  if (err != PMCRASH_ERR_NONE || fde_address < eh_frame || fde_address >= eh_frame + eh_frame_size) return false;

  // The FDE, and the CIE its pointer names, each copied whole.
  const pm_vm_address_t eh_frame_end = eh_frame + eh_frame_size;
  pmunwind_window_t fde_window, cie_window;
  if (!copy_cfi_entry(task, image, byteorder, fde_address, eh_frame_end, 256, &fde_window)) return false;
  uint32_t cie_pointer;
  if (BCpmcrash_async_mobject_read_uint32(&fde_window.mobj, byteorder, fde_address, 4, &cie_pointer) !=
          PMCRASH_ERR_NONE ||
      cie_pointer > fde_address + 4 - eh_frame)
    return false;
  const pm_vm_address_t cie_address = fde_address + 4 - cie_pointer;
  if (!copy_cfi_entry(task, image, byteorder, cie_address, eh_frame_end, 128, &cie_window)) return false;

  pmcrash_async_dwarf_fde_info_t fde;
  if (pmcrash_async_dwarf_fde_info_init<machine_ptr>(&fde, &fde_window.mobj, &cie_window.mobj, byteorder, fde_address,
                                                     false) != PMCRASH_ERR_NONE)
    return false;
  if (!(fde.pc_start <= pc && pc < fde.pc_end)) {
    *result = PMFRAME_ERR_NOTSUP;
    return true;
  }
  gnu_ehptr_reader<machine_ptr> ptr_reader(byteorder);
  pmcrash_async_dwarf_cie_info_t cie;
  if ((err = pmcrash_async_dwarf_cie_info_init_for_unwind<machine_ptr>(&cie, &cie_window.mobj, byteorder, &ptr_reader,
                                                                       cie_address)) != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to parse CIE at offset of 0x%llx: %d", (unsigned long long)(cie_address - eh_frame), err);
    *result = PMFRAME_ERR_NOTSUP;
    return true;
  }
  *result = run_and_apply<machine_ptr, machine_ptr_s>(task, image, pc, &cie_window.mobj, &cie, &ptr_reader,
                                                      &fde_window.mobj, &fde, current_frame, next_frame);
  return true;
}

template <typename machine_ptr, typename machine_ptr_s>
BCpmframe_error_t read_dwarf_frame(task_t task, BCpmcrash_nasync_macho* image, uint64_t pc,
                                   const pmcrash_async_thread_state_t* current_frame,
                                   pmcrash_async_thread_state_t* next_frame) {
  if constexpr (sizeof(machine_ptr) == 8) {
    if (RuleMemo* memo = memo_find(image, pc))
      return apply_rules(task, image, pc, &memo->rules, &memo->cie, current_frame, next_frame);
  }
  BCpmframe_error_t indexed_result;
  if (read_dwarf_frame_indexed<machine_ptr, machine_ptr_s>(task, image, pc, current_frame, next_frame, &indexed_result))
    return indexed_result;

  const BCpmcrash_async_byteorder_t* byteorder = pmunwind_image_byteorder(image);
  const bool m64 = pmunwind_image_m64(image);
  gnu_ehptr_reader<machine_ptr> ptr_reader(byteorder);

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
  const pm_vm_address_t base = BCpmcrash_async_mobject_base_address(&section);
  pmcrash_error_t err = pmcrash_async_dwarf_frame_reader_init(&reader, &section, byteorder, m64, debug_frame);
  if (err != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Could not initialize a %s DWARF parser for the current frame pc: 0x%llx %d",
                 debug_frame ? "debug_frame" : "eh_frame", (unsigned long long)pc, err);
    result = PMFRAME_ERR_INVAL;
  } else if (pmcrash_async_dwarf_frame_reader_find_fde(&reader, 0, pc, &fde) != PMCRASH_ERR_NONE) {
    result = PMFRAME_ERR_NOTSUP;
  } else if ((err = pmcrash_async_dwarf_cie_info_init_for_unwind<machine_ptr>(
                  &cie, &section, byteorder, &ptr_reader, base + fde.cie_offset)) != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to parse CIE at offset of 0x%llx: %d", (unsigned long long)fde.cie_offset, err);
    result = PMFRAME_ERR_NOTSUP;
  } else {
    result = run_and_apply<machine_ptr, machine_ptr_s>(task, image, pc, &section, &cie, &ptr_reader, &section, &fde,
                                                       current_frame, next_frame);
  }
  BCpmcrash_async_mobject_free(&section);
  return result;
}

}  // namespace

BCpmframe_error_t BCpmframe_cursor_read_dwarf_unwind(task_t task, BCpmcrash_nasync_image_list* image_list,
                                                     const pmcrash_async_thread_state_t* current_frame,
                                                     const pmcrash_async_thread_state_t*,
                                                     pmcrash_async_thread_state_t* next_frame) {
  if (!BCpmcrash_async_thread_state_has_reg(current_frame, PMCRASH_REG_IP)) return PMFRAME_ERR_BAD_FRAME;

  const uint64_t pc = BCpmframe_lookup_pc(current_frame);
  pmunwind_images_enter(image_list);
  BCpmcrash_nasync_macho* image = pmunwind_image_containing(image_list, pc);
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
