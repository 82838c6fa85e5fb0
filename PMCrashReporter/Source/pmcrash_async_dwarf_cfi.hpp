// CIE and FDE parsing of a call-frame section (.eh_frame or .debug_frame) mapped as a memory
// object, and the search for the FDE that covers a program counter. Written once over the
// machine word; no allocation.
#pragma once

#include <cstdint>

#include "PMCrashReporter/Source/pmcrash_async_dwarf_primitives.hpp"

struct pmcrash_async_dwarf_cie_info_t {
  uint64_t cie_offset;
  uint64_t cie_length;
  uint64_t cie_id;
  uint8_t cie_version;
  uint8_t address_size;
  uint8_t segment_size;
  uint64_t code_alignment_factor;
  int64_t data_alignment_factor;
  uint64_t return_address_register;
  bool has_eh_augmentation;
  struct {
    bool has_lsda_encoding;
    uint8_t lsda_encoding;
    bool has_personality_address;
    uint64_t personality_address;
    bool has_pointer_encoding;
    uint8_t pointer_encoding;
    bool signal_frame;
  } eh_augmentation;
  uint64_t initial_instructions_offset;
  uint64_t initial_instructions_length;
};

struct pmcrash_async_dwarf_fde_info_t {
  uint64_t fde_offset;
  uint64_t fde_length;
  uint64_t cie_offset;
  uint64_t pc_start;
  uint64_t pc_end;
  uint64_t instructions_offset;
  uint64_t instructions_length;
};

struct pmcrash_async_dwarf_frame_reader_t {
  pmcrash_async_mobject_t* mobj;
  const BCpmcrash_async_byteorder_t* byteorder;
  bool m64;
  bool debug_frame;
};

pmcrash_error_t pmcrash_async_dwarf_frame_reader_init(pmcrash_async_dwarf_frame_reader_t* reader,
                                                      pmcrash_async_mobject_t* mobj,
                                                      const BCpmcrash_async_byteorder_t* byteorder, bool m64,
                                                      bool debug_frame);
pmcrash_error_t pmcrash_async_dwarf_frame_reader_find_fde(pmcrash_async_dwarf_frame_reader_t* reader,
                                                          pm_vm_off_t offset, pm_vm_address_t pc,
                                                          pmcrash_async_dwarf_fde_info_t* fde_info);
void pmcrash_async_dwarf_frame_reader_free(pmcrash_async_dwarf_frame_reader_t* reader);

// The same search through the binary-search table of a GNU .eh_frame_hdr mapped as `index`
// (version 1, table encoded DW_EH_PE_datarel | DW_EH_PE_sdata4, relative to the header's
// start): a binary search instead of a walk over every entry. PMCRASH_ERR_NOTSUP when the
// header has no usable table (the caller falls back to find_fde), PMCRASH_ERR_NOTFOUND when no
// FDE covers pc.
pmcrash_error_t pmcrash_async_dwarf_frame_reader_find_fde_indexed(pmcrash_async_dwarf_frame_reader_t* reader,
                                                                  pmcrash_async_mobject_t* index, pm_vm_address_t pc,
                                                                  pmcrash_async_dwarf_fde_info_t* fde_info);

pm_vm_address_t pmcrash_async_dwarf_fde_info_instructions_offset(const pmcrash_async_dwarf_fde_info_t* fde_info);
pm_vm_size_t pmcrash_async_dwarf_fde_info_instructions_length(const pmcrash_async_dwarf_fde_info_t* fde_info);
pm_vm_address_t pmcrash_async_dwarf_cie_info_initial_instructions_offset(const pmcrash_async_dwarf_cie_info_t* cie);
pm_vm_size_t pmcrash_async_dwarf_cie_info_initial_instructions_length(const pmcrash_async_dwarf_cie_info_t* cie);
inline void pmcrash_async_dwarf_cie_info_free(pmcrash_async_dwarf_cie_info_t*) {}
inline void pmcrash_async_dwarf_fde_info_free(pmcrash_async_dwarf_fde_info_t*) {}

namespace pmcrash {
namespace async {

template <typename machine_ptr>
pmcrash_error_t pmcrash_async_dwarf_cie_info_init(pmcrash_async_dwarf_cie_info_t* info, pmcrash_async_mobject_t* mobj,
                                                  const BCpmcrash_async_byteorder_t* byteorder,
                                                  const gnu_ehptr_reader<machine_ptr>* ptr_reader,
                                                  pm_vm_address_t address);
// The same without resolving the personality routine (unwinding never calls it, and an
// indirect pointer costs a read of task memory): has_personality_address stays false.
template <typename machine_ptr>
pmcrash_error_t pmcrash_async_dwarf_cie_info_init_for_unwind(pmcrash_async_dwarf_cie_info_t* info,
                                                             pmcrash_async_mobject_t* mobj,
                                                             const BCpmcrash_async_byteorder_t* byteorder,
                                                             const gnu_ehptr_reader<machine_ptr>* ptr_reader,
                                                             pm_vm_address_t address);

template <typename machine_ptr>
pmcrash_error_t pmcrash_async_dwarf_fde_info_init(pmcrash_async_dwarf_fde_info_t* info, pmcrash_async_mobject_t* mobj,
                                                  const BCpmcrash_async_byteorder_t* byteorder,
                                                  pm_vm_address_t fde_address, bool debug_frame);

// The same with the FDE's CIE read from another memory object (small windows of one section);
// cie_offset stays relative to `mobj`'s base (modulo 2^64).
template <typename machine_ptr>
pmcrash_error_t pmcrash_async_dwarf_fde_info_init(pmcrash_async_dwarf_fde_info_t* info, pmcrash_async_mobject_t* mobj,
                                                  pmcrash_async_mobject_t* cie_mobj,
                                                  const BCpmcrash_async_byteorder_t* byteorder,
                                                  pm_vm_address_t fde_address, bool debug_frame);

}  // namespace async
}  // namespace pmcrash
