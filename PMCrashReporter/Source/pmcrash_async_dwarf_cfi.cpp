/*
 * Parses DWARF call-frame entries (CIEs and FDEs) from eh_frame or debug_frame data mapped in an
 * mobject, and finds the FDE whose range covers a PC. parse_cie and
 * pmcrash_async_dwarf_fde_info_init first read an entry's length header through read_entry_length,
 * then walk its fields with a running offset pos measured from the entry start. An FDE parse also
 * locates and parses its CIE, to learn the pointer encoding and whether augmentation data comes
 * before the instructions. The frame reader holds the mobject, byte order, pointer width and
 * section kind; find_fde scans entries one by one, while find_fde_indexed binary-searches a sorted
 * header table. All offsets stored in the info structs are relative to the mobject base.
 */
#include "PMCrashReporter/Source/pmcrash_async_dwarf_cfi.hpp"

namespace pmcrash {
namespace async {

namespace {

// Reads an entry's length field: 4 bytes, or 0xffffffff followed by an 8-byte length.
// Returns false when the first word cannot be read; *err holds the error of the second read.
bool read_entry_length(pmcrash_async_mobject_t* mobj, const BCpmcrash_async_byteorder_t* byteorder,
                       pm_vm_address_t address, uint64_t* length, pm_vm_size_t* header_size, bool* m64_entry,
                       pmcrash_error_t* err) {
  // A 32-bit length of 0xffffffff is the escape for the 64-bit format: the real length follows as
  // 8 bytes, so the header is 12 bytes and later id fields are 8 bytes wide.
  uint32_t length32;
  *err = BCpmcrash_async_mobject_read_uint32(mobj, byteorder, address, 0, &length32);
  if (*err != PMCRASH_ERR_NONE) return false;
  if (length32 == UINT32_MAX) {
    *m64_entry = true;
    *header_size = 12;
    *err = BCpmcrash_async_mobject_read_uint64(mobj, byteorder, address, 4, length);
  } else {
    *m64_entry = false;
    *header_size = 4;
    *length = length32;
  }
  // Returns true even when the 8-byte read failed, so callers must check *err as well as the
  // result.
  return true;
}

}  // namespace

// Parses the CIE at address into info, with pos as the offset from the entry start. With
// resolve_personality false the personality pointer is only stepped over, which is all FDE parsing
// needs.
template <typename machine_ptr>
static pmcrash_error_t parse_cie(pmcrash_async_dwarf_cie_info_t* info, pmcrash_async_mobject_t* mobj,
                                 const BCpmcrash_async_byteorder_t* byteorder,
                                 const gnu_ehptr_reader<machine_ptr>* ptr_reader, pm_vm_address_t address,
                                 bool resolve_personality) {
  // info is zeroed first, so fields a CIE lacks (augmentation flags, address_size, segment_size)
  // stay 0.
  BCpmcrash_async_memset(info, 0, sizeof(*info));
  const pm_vm_address_t base = BCpmcrash_async_mobject_base_address(mobj);
  pmcrash_error_t err;

  uint64_t length;
  pm_vm_size_t header_size;
  bool m64_entry;
  if (!read_entry_length(mobj, byteorder, address, &length, &header_size, &m64_entry, &err)) {
    PMUNWIND_LOG("CIE 0x%llx header lies outside the mapped range", (unsigned long long)address);
    return PMCRASH_ERR_INVAL;
  }
  if (err != PMCRASH_ERR_NONE) return err;
  info->cie_length = length;
  // cie_offset is relative to the mobject base and points just past the length header, where the
  // length's count begins; for a 32-bit CIE at base + 0x40 it is 0x44.
  info->cie_offset = address - base + header_size;

  pm_vm_off_t pos = (pm_vm_off_t)header_size;
  uint64_t cie_id;
  if ((err = pmcrash_async_dwarf_read_uintmax64(mobj, byteorder, address, pos, m64_entry ? 8 : 4, &cie_id)) !=
      PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("CIE id could not be read");
    return err;
  }
  pos += m64_entry ? 8 : 4;
  info->cie_id = cie_id;
  // Accepts 0 or the all-ones value of the entry's width, without checking which section kind is
  // being read.
  if (cie_id != 0 && !(!m64_entry && cie_id == UINT32_MAX) && !(m64_entry && cie_id == UINT64_MAX)) {
    PMUNWIND_LOG("CIE id is not one of 0 (eh_frame) or UINT?_MAX (debug_frame): %llx", (unsigned long long)cie_id);
    return PMCRASH_ERR_INVAL;
  }

  if ((err = BCpmcrash_async_mobject_read_uint8(mobj, address, pos, &info->cie_version)) != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("CIE version could not be read");
    return err;
  }
  pos += 1;
  if (info->cie_version != 1 && info->cie_version != 3 && info->cie_version != 4) {
    PMUNWIND_LOG("CIE version is not one of 1 (eh_frame) or 3 (DWARF3) or 4 (DWARF4): %hhu", info->cie_version);
    return PMCRASH_ERR_INVAL;
  }

  // The augmentation string stays in the mapping; remember where it starts.
  const pm_vm_off_t augmentation_pos = pos;
  // Reads the NUL-terminated string byte by byte and keeps only its first letter; pos ends just
  // past the NUL. An empty string gives first == 0, meaning no augmentation.
  uint8_t first = 0;
  for (pm_vm_off_t i = 0;; i++) {
    uint8_t c;
    if ((err = BCpmcrash_async_mobject_read_uint8(mobj, address, pos, &c)) != PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("CIE augmentation string could not be read");
      return err;
    }
    pos++;
    if (i == 0) first = c;
    if (c == '\0') break;
  }
  // Only 'z'-led strings are understood, because without the 'z' length field the augmentation
  // data cannot be skipped; any other prefix gives NOTSUP.
  if (first == 'z') {
    info->has_eh_augmentation = true;
  } else if (first != '\0') {
    PMUNWIND_LOG("Unknown augmentation string prefix of %c, cannot parse CIE", first);
    return PMCRASH_ERR_NOTSUP;
  }

  // Version 4 CIEs carry address_size and segment_size bytes before the alignment factors.
  if (info->cie_version == 4) {
    if ((err = BCpmcrash_async_mobject_read_uint8(mobj, address, pos, &info->address_size)) != PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("CIE address_size could not be read");
      return err;
    }
    pos++;
    if ((err = BCpmcrash_async_mobject_read_uint8(mobj, address, pos, &info->segment_size)) != PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("CIE segment_size could not be read");
      return err;
    }
    pos++;
  }

  // n receives the encoded size of each LEB128 value, and that size advances pos.
  pm_vm_size_t n;
  if ((err = pmcrash_async_dwarf_read_uleb128(mobj, address, pos, &info->code_alignment_factor, &n)) !=
      PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to read CIE code alignment value");
    return err;
  }
  pos += n;
  if ((err = pmcrash_async_dwarf_read_sleb128(mobj, address, pos, &info->data_alignment_factor, &n)) !=
      PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to read CIE data alignment value");
    return err;
  }
  pos += n;
  if ((err = pmcrash_async_dwarf_read_uleb128(mobj, address, pos, &info->return_address_register, &n)) !=
      PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to read CIE return address register");
    return err;
  }
  pos += n;

  // The augmentation data holds its fields in the order of the string's letters after 'z'.
  if (info->has_eh_augmentation) {
    uint64_t data_length;
    if ((err = pmcrash_async_dwarf_read_uleb128(mobj, address, pos, &data_length, &n)) != PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("Failed to read the augmentation data uleb128 length");
      return err;
    }
    pos += n;
    const pm_vm_off_t data_start = pos;

    pm_vm_off_t data_pos = data_start;
    // Reads the letters again, starting at the string's second byte; a failed read or the NUL ends
    // the walk.
    for (pm_vm_off_t i = augmentation_pos + 1;; i++) {
      uint8_t letter;
      if (BCpmcrash_async_mobject_read_uint8(mobj, address, i, &letter) != PMCRASH_ERR_NONE || letter == '\0') break;
      bool stop = false;
      switch (letter) {
        // 'L' adds one data byte, the LSDA pointer encoding.
        case 'L':
          if ((err = BCpmcrash_async_mobject_read_uint8(mobj, address, data_pos,
                                                        &info->eh_augmentation.lsda_encoding)) != PMCRASH_ERR_NONE) {
            PMUNWIND_LOG("Failed to read the LSDA encoding value");
            return err;
          }
          info->eh_augmentation.has_lsda_encoding = true;
          data_pos++;
          break;
        case 'P': {
          uint8_t encoding;
          if ((err = BCpmcrash_async_mobject_read_uint8(mobj, address, data_pos, &encoding)) != PMCRASH_ERR_NONE) {
            PMUNWIND_LOG("Failed to read the personality routine encoding value");
            return err;
          }
          data_pos++;
          machine_ptr personality;
          pm_vm_size_t size;
          // Without resolving, only the pointer's size matters: read it as stored.
          const uint8_t read_as = resolve_personality ? encoding : (uint8_t)(encoding & ~DW_EH_PE_indirect);
          if ((err = ptr_reader->read(mobj, address, data_pos, read_as, &personality, &size)) != PMCRASH_ERR_NONE) {
            PMUNWIND_LOG("Failed to read the personality routine pointer value");
            return err;
          }
          data_pos += (pm_vm_off_t)size;
          // When not resolving, has_personality_address stays false and the address stays 0,
          // whatever the data held.
          info->eh_augmentation.has_personality_address = resolve_personality;
          info->eh_augmentation.personality_address = resolve_personality ? personality : 0;
          break;
        }
        case 'R':
          if ((err = BCpmcrash_async_mobject_read_uint8(mobj, address, data_pos,
                                                        &info->eh_augmentation.pointer_encoding)) != PMCRASH_ERR_NONE)
            return err;
          info->eh_augmentation.has_pointer_encoding = true;
          data_pos++;
          break;
        // 'S' marks a signal frame and has no data byte.
        case 'S': info->eh_augmentation.signal_frame = true; break;
        default:
          // An unknown letter ends the walk. Letters after it are ignored, but the data block is
          // still skipped in full below.
          PMUNWIND_LOG("Unknown augmentation entry of %c; terminating parsing early", letter);
          stop = true;
          break;
      }
      if (stop) break;
    }
    // The declared augmentation data length is skipped whole, whatever was understood.
    pos = data_start + (pm_vm_off_t)data_length;
  }

  // consumed counts the bytes after the length header. For example, header_size 4 and pos 0x11
  // give consumed 0x0d: the initial instructions start 0x0d bytes past cie_offset and run for
  // cie_length - 0x0d bytes.
  const uint64_t consumed = (uint64_t)pos - header_size;
  info->initial_instructions_offset = info->cie_offset + consumed;
  // A declared length shorter than the parsed fields would make the instruction length underflow,
  // so such a CIE is rejected.
  if (info->cie_length < consumed) {
    PMUNWIND_LOG("CIE length of 0x%llu declared to be less than the actual read length of 0x%llu",
                 (unsigned long long)info->cie_length, (unsigned long long)consumed);
    return PMCRASH_ERR_INVAL;
  }
  info->initial_instructions_length = info->cie_length - consumed;
  return PMCRASH_ERR_NONE;
}

template <typename machine_ptr>
pmcrash_error_t pmcrash_async_dwarf_cie_info_init(pmcrash_async_dwarf_cie_info_t* info, pmcrash_async_mobject_t* mobj,
                                                  const BCpmcrash_async_byteorder_t* byteorder,
                                                  const gnu_ehptr_reader<machine_ptr>* ptr_reader,
                                                  pm_vm_address_t address) {
  // Full parse, which resolves the personality pointer through its encoding.
  return parse_cie<machine_ptr>(info, mobj, byteorder, ptr_reader, address, true);
}

template <typename machine_ptr>
pmcrash_error_t pmcrash_async_dwarf_cie_info_init_for_unwind(pmcrash_async_dwarf_cie_info_t* info,
                                                             pmcrash_async_mobject_t* mobj,
                                                             const BCpmcrash_async_byteorder_t* byteorder,
                                                             const gnu_ehptr_reader<machine_ptr>* ptr_reader,
                                                             pm_vm_address_t address) {
  // Parse for unwinding: the personality slot is read as stored and is not dereferenced.
  return parse_cie<machine_ptr>(info, mobj, byteorder, ptr_reader, address, false);
}

template <typename machine_ptr>
pmcrash_error_t pmcrash_async_dwarf_fde_info_init(pmcrash_async_dwarf_fde_info_t* info, pmcrash_async_mobject_t* mobj,
                                                  const BCpmcrash_async_byteorder_t* byteorder,
                                                  pm_vm_address_t fde_address, bool debug_frame) {
  // Convenience form that reads the CIE from the same mobject as the FDE.
  return pmcrash_async_dwarf_fde_info_init<machine_ptr>(info, mobj, mobj, byteorder, fde_address, debug_frame);
}

// Parses the FDE at fde_address. After the length and CIE pointer it parses the referenced CIE
// from cie_mobj, which gives the pointer encoding and whether augmentation data follows; it then
// reads the PC range and locates the instructions.
template <typename machine_ptr>
pmcrash_error_t pmcrash_async_dwarf_fde_info_init(pmcrash_async_dwarf_fde_info_t* info, pmcrash_async_mobject_t* mobj,
                                                  pmcrash_async_mobject_t* cie_mobj,
                                                  const BCpmcrash_async_byteorder_t* byteorder,
                                                  pm_vm_address_t fde_address, bool debug_frame) {
  BCpmcrash_async_memset(info, 0, sizeof(*info));
  const pm_vm_address_t base = BCpmcrash_async_mobject_base_address(mobj);
  pmcrash_error_t err;

  uint64_t length;
  pm_vm_size_t header_size;
  bool m64_entry;
  if (!read_entry_length(mobj, byteorder, fde_address, &length, &header_size, &m64_entry, &err)) {
    PMUNWIND_LOG("The current FDE entry 0x%llx header lies outside the mapped range", (unsigned long long)fde_address);
    return PMCRASH_ERR_INVAL;
  }
  if (err != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to read FDE 64-bit length value value; FDE entry lies outside the mapped range");
    return err;
  }
  info->fde_length = length;
  // As with CIEs, fde_offset is base-relative and points just past the length header.
  info->fde_offset = fde_address - base + header_size;

  pm_vm_off_t pos = (pm_vm_off_t)header_size;
  const uint8_t id_size = m64_entry ? 8 : 4;
  uint64_t cie_pointer;
  if ((err = pmcrash_async_dwarf_read_uintmax64(mobj, byteorder, fde_address, pos, id_size, &cie_pointer)) !=
      PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("FDE instruction offset falls outside the mapped range");
    return err;
  }

  pm_vm_address_t cie_address;
  // In debug_frame the CIE pointer is an offset from the section start (the mobject base); in
  // eh_frame it is the distance back from the pointer field itself. For example, an eh_frame FDE
  // at base + 0x100 with a 32-bit header has its field at base + 0x104, and a pointer of 0x104
  // puts the CIE at base.
  if (debug_frame) {
    // A value with the top bit set would turn negative as pm_vm_off_t, so it is rejected before
    // the addition.
    if ((int64_t)cie_pointer < 0 ||
        !BCpmcrash_async_address_apply_offset(base, (pm_vm_off_t)cie_pointer, &cie_address)) {
      PMUNWIND_LOG("CIE offset of 0x%llx overflows representable range of pm_vm_address_t",
                   (unsigned long long)cie_pointer);
      return PMCRASH_ERR_INVAL;
    }
  } else {
    const pm_vm_address_t pointer_address = fde_address + (uint64_t)pos;
    // A pointer larger than the field's own address would wrap below zero.
    if (cie_pointer > pointer_address) {
      PMUNWIND_LOG("CIE offset 0x%llx would place the CIE value outside of the .eh_frame section",
                   (unsigned long long)cie_pointer);
      return PMCRASH_ERR_INVAL;
    }
    cie_address = pointer_address - cie_pointer;
  }
  pos += id_size;
  // cie_offset is relative to the base of mobj, the FDE's mobject, even when the CIE is read from
  // cie_mobj.
  info->cie_offset = cie_address - base;

  // One reader serves both the CIE parse and the FDE's own encoded fields.
  gnu_ehptr_reader<machine_ptr> ptr_reader(byteorder);
  pmcrash_async_dwarf_cie_info_t cie;
  if ((err = pmcrash_async_dwarf_cie_info_init_for_unwind<machine_ptr>(&cie, cie_mobj, byteorder, &ptr_reader,
                                                                       cie_address)) != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to parse CFE for FDE");
    return err;
  }

  // Without an 'R' entry in the CIE, PC values are plain pointers of machine_ptr width.
  uint8_t encoding = DW_EH_PE_absptr;
  if (cie.has_eh_augmentation && cie.eh_augmentation.has_pointer_encoding)
    encoding = cie.eh_augmentation.pointer_encoding;

  machine_ptr pc_start;
  pm_vm_size_t size;
  if ((err = ptr_reader.read(mobj, fde_address, pos, encoding, &pc_start, &size)) != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to read FDE initial_location");
    return err;
  }
  pos += (pm_vm_off_t)size;

  machine_ptr range;
  // address_length uses only the low nibble, the value format. It is a size, so pc-relative or
  // other base adjustments must not apply to it.
  if ((err = ptr_reader.read(mobj, fde_address, pos, encoding & 0x0f, &range, &size)) != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to read FDE address_length");
    return err;
  }
  pos += (pm_vm_off_t)size;

  // pc_end is exclusive, and this check keeps pc_start + range from wrapping. For example,
  // pc_start 0x1000 with range 0x80 covers 0x1000 up to but not including 0x1080.
  if ((uint64_t)range > UINT64_MAX - (uint64_t)pc_start) {
    PMUNWIND_LOG("FDE address_length + initial_location exceeds UINT64_MAX");
    return PMCRASH_ERR_INVAL;
  }
  info->pc_start = pc_start;
  info->pc_end = (uint64_t)pc_start + (uint64_t)range;

  // A 'z' CIE gives its FDEs an augmentation data block (its length, then the LSDA pointer
  // and the like) before the instructions; the call-frame program starts after it.
  if (cie.has_eh_augmentation) {
    uint64_t augmentation_length;
    pm_vm_size_t n;
    if ((err = pmcrash_async_dwarf_read_uleb128(mobj, fde_address, pos, &augmentation_length, &n)) !=
        PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("Failed to read the FDE augmentation data length");
      return err;
    }
    // The data block cannot be longer than the FDE itself; the final length check below catches
    // any remaining overrun.
    if (augmentation_length > info->fde_length) {
      PMUNWIND_LOG("FDE augmentation data length of 0x%llx exceeds the FDE", (unsigned long long)augmentation_length);
      return PMCRASH_ERR_INVAL;
    }
    // The block's contents, such as the LSDA pointer, are skipped unread.
    pos += (pm_vm_off_t)(n + augmentation_length);
  }

  // Same accounting as for the CIE: the instructions run from here to the end of the declared
  // length.
  const uint64_t consumed = (uint64_t)pos - header_size;
  info->instructions_offset = info->fde_offset + consumed;
  if (info->fde_length < consumed) {
    PMUNWIND_LOG("FDE length of 0x%lludeclared to be less than the actual read length of 0x%llu",
                 (unsigned long long)info->fde_length, (unsigned long long)consumed);
    return PMCRASH_ERR_INVAL;
  }
  info->instructions_length = info->fde_length - consumed;
  return PMCRASH_ERR_NONE;
}

// Explicit instantiations for 32- and 64-bit targets, so the template definitions can stay in this
// file.
template pmcrash_error_t pmcrash_async_dwarf_cie_info_init<uint32_t>(pmcrash_async_dwarf_cie_info_t*,
                                                                     pmcrash_async_mobject_t*,
                                                                     const BCpmcrash_async_byteorder_t*,
                                                                     const gnu_ehptr_reader<uint32_t>*,
                                                                     pm_vm_address_t);
template pmcrash_error_t pmcrash_async_dwarf_cie_info_init<uint64_t>(pmcrash_async_dwarf_cie_info_t*,
                                                                     pmcrash_async_mobject_t*,
                                                                     const BCpmcrash_async_byteorder_t*,
                                                                     const gnu_ehptr_reader<uint64_t>*,
                                                                     pm_vm_address_t);
template pmcrash_error_t pmcrash_async_dwarf_cie_info_init_for_unwind<uint32_t>(pmcrash_async_dwarf_cie_info_t*,
                                                                                pmcrash_async_mobject_t*,
                                                                                const BCpmcrash_async_byteorder_t*,
                                                                                const gnu_ehptr_reader<uint32_t>*,
                                                                                pm_vm_address_t);
template pmcrash_error_t pmcrash_async_dwarf_cie_info_init_for_unwind<uint64_t>(pmcrash_async_dwarf_cie_info_t*,
                                                                                pmcrash_async_mobject_t*,
                                                                                const BCpmcrash_async_byteorder_t*,
                                                                                const gnu_ehptr_reader<uint64_t>*,
                                                                                pm_vm_address_t);
template pmcrash_error_t pmcrash_async_dwarf_fde_info_init<uint32_t>(pmcrash_async_dwarf_fde_info_t*,
                                                                     pmcrash_async_mobject_t*,
                                                                     const BCpmcrash_async_byteorder_t*,
                                                                     pm_vm_address_t, bool);
template pmcrash_error_t pmcrash_async_dwarf_fde_info_init<uint64_t>(pmcrash_async_dwarf_fde_info_t*,
                                                                     pmcrash_async_mobject_t*,
                                                                     const BCpmcrash_async_byteorder_t*,
                                                                     pm_vm_address_t, bool);
template pmcrash_error_t pmcrash_async_dwarf_fde_info_init<uint32_t>(pmcrash_async_dwarf_fde_info_t*,
                                                                     pmcrash_async_mobject_t*, pmcrash_async_mobject_t*,
                                                                     const BCpmcrash_async_byteorder_t*,
                                                                     pm_vm_address_t, bool);
template pmcrash_error_t pmcrash_async_dwarf_fde_info_init<uint64_t>(pmcrash_async_dwarf_fde_info_t*,
                                                                     pmcrash_async_mobject_t*, pmcrash_async_mobject_t*,
                                                                     const BCpmcrash_async_byteorder_t*,
                                                                     pm_vm_address_t, bool);

}  // namespace async
}  // namespace pmcrash

using namespace pmcrash::async;

// The reader only records its arguments and allocates nothing, which is why the matching free does
// nothing.
pmcrash_error_t pmcrash_async_dwarf_frame_reader_init(pmcrash_async_dwarf_frame_reader_t* reader,
                                                      pmcrash_async_mobject_t* mobj,
                                                      const BCpmcrash_async_byteorder_t* byteorder, bool m64,
                                                      bool debug_frame) {
  reader->mobj = mobj;
  reader->byteorder = byteorder;
  reader->m64 = m64;
  reader->debug_frame = debug_frame;
  return PMCRASH_ERR_NONE;
}

void pmcrash_async_dwarf_frame_reader_free(pmcrash_async_dwarf_frame_reader_t*) {}

// Linear scan that starts offset bytes past the mobject base, which must be an entry boundary.
// CIEs are skipped, each FDE is parsed in full along with its CIE, and the first FDE whose
// [pc_start, pc_end) holds pc is returned. A parse failure in any FDE ends the search with that
// error.
pmcrash_error_t pmcrash_async_dwarf_frame_reader_find_fde(pmcrash_async_dwarf_frame_reader_t* reader,
                                                          pm_vm_off_t offset, pm_vm_address_t pc,
                                                          pmcrash_async_dwarf_fde_info_t* fde_info) {
  pmcrash_async_mobject_t* mobj = reader->mobj;
  const BCpmcrash_async_byteorder_t* byteorder = reader->byteorder;
  const pm_vm_address_t base = BCpmcrash_async_mobject_base_address(mobj);
  const pm_vm_size_t length = BCpmcrash_async_mobject_length(mobj);

  pm_vm_address_t cursor;
  if (!BCpmcrash_async_address_apply_offset(base, offset, &cursor)) {
    PMUNWIND_LOG("FDE offset hint overflows the mobject's base address");
    return PMCRASH_ERR_INVAL;
  }
  // The hint must fall inside the mapping; an offset equal to the length is already out.
  if (cursor >= base + length) {
    PMUNWIND_LOG("FDE base address + offset falls outside the mapped range");
    return PMCRASH_ERR_INVAL;
  }

  while (cursor < base + length) {
    uint64_t entry_length;
    pm_vm_size_t header_size;
    bool m64_entry;
    pmcrash_error_t err;
    if (!read_entry_length(mobj, byteorder, cursor, &entry_length, &header_size, &m64_entry, &err) ||
        err != PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("The current CFI entry 0x%llx header lies outside the mapped range", (unsigned long long)cursor);
      return PMCRASH_ERR_INVAL;
    }
    // A zero length marks the terminator entry, so the scan stops there with no match.
    if (entry_length == 0) return PMCRASH_ERR_NOTFOUND;

    // The length counts from the end of the header, so next is the following entry; a sum that
    // overflows is rejected instead of wrapping backwards.
    pm_vm_address_t next = cursor + header_size + entry_length;
    if (entry_length > UINT64_MAX - header_size || next < cursor) {
      PMUNWIND_LOG("Entry length size overflows the CFI address");
      return PMCRASH_ERR_INVAL;
    }

    uint64_t cie_id;
    if (pmcrash_async_dwarf_read_uintmax64(mobj, byteorder, cursor, (pm_vm_off_t)header_size, m64_entry ? 8 : 4,
                                           &cie_id) != PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("The current CFI entry 0x%llx cie_id lies outside the mapped range", (unsigned long long)cursor);
      return PMCRASH_ERR_INVAL;
    }

    bool is_cie;
    // The section kind decides which id marks a CIE: all-ones in debug_frame, 0 in eh_frame.
    if (reader->debug_frame)
      is_cie = m64_entry ? (cie_id == UINT64_MAX) : (cie_id == UINT32_MAX);
    else
      is_cie = (cie_id == 0);

    if (!is_cie) {
      if (reader->m64)
        err = pmcrash_async_dwarf_fde_info_init<uint64_t>(fde_info, mobj, byteorder, cursor, reader->debug_frame);
      else
        err = pmcrash_async_dwarf_fde_info_init<uint32_t>(fde_info, mobj, byteorder, cursor, reader->debug_frame);
      if (err != PMCRASH_ERR_NONE) return err;
      if (fde_info->pc_start <= pc && pc < fde_info->pc_end) return PMCRASH_ERR_NONE;
    }
    cursor = next;
  }
  return PMCRASH_ERR_NOTFOUND;
}

// Binary search through an eh_frame_hdr-style index held in the index mobject. Bytes 0 to 3 hold
// the version and three encodings, then come the eh_frame pointer and the FDE count, then a table
// of (initial location, FDE address) pairs. Only version 1 with a datarel sdata4 table is handled;
// any other header, and any debug_frame reader, gives NOTSUP.
pmcrash_error_t pmcrash_async_dwarf_frame_reader_find_fde_indexed(pmcrash_async_dwarf_frame_reader_t* reader,
                                                                  pmcrash_async_mobject_t* index, pm_vm_address_t pc,
                                                                  pmcrash_async_dwarf_fde_info_t* fde_info) {
  const BCpmcrash_async_byteorder_t* byteorder = reader->byteorder;
  const pm_vm_address_t hdr = BCpmcrash_async_mobject_base_address(index);
  uint8_t version, eh_frame_ptr_enc, fde_count_enc, table_enc;
  if (reader->debug_frame || BCpmcrash_async_mobject_read_uint8(index, hdr, 0, &version) != PMCRASH_ERR_NONE ||
      BCpmcrash_async_mobject_read_uint8(index, hdr, 1, &eh_frame_ptr_enc) != PMCRASH_ERR_NONE ||
      BCpmcrash_async_mobject_read_uint8(index, hdr, 2, &fde_count_enc) != PMCRASH_ERR_NONE ||
      BCpmcrash_async_mobject_read_uint8(index, hdr, 3, &table_enc) != PMCRASH_ERR_NONE)
    return PMCRASH_ERR_NOTSUP;
  // An omitted count or eh_frame pointer means the header has no usable table.
  if (version != 1 || table_enc != (DW_EH_PE_datarel | DW_EH_PE_sdata4) || fde_count_enc == DW_EH_PE_omit ||
      eh_frame_ptr_enc == DW_EH_PE_omit)
    return PMCRASH_ERR_NOTSUP;

  // The two encoded values before the table; neither needs a base other than pc-relative.
  pm_vm_off_t pos = 4;
  pm_vm_size_t size;
  uint64_t count;
  if (reader->m64) {
    gnu_ehptr_reader<uint64_t> ptr(byteorder);
    uint64_t ignored;
    // The eh_frame pointer is read only to move pos past it; FDE addresses come from the table.
    if (ptr.read(index, hdr, pos, eh_frame_ptr_enc, &ignored, &size) != PMCRASH_ERR_NONE) return PMCRASH_ERR_NOTSUP;
    pos += (pm_vm_off_t)size;
    if (ptr.read(index, hdr, pos, fde_count_enc, &count, &size) != PMCRASH_ERR_NONE) return PMCRASH_ERR_NOTSUP;
  } else {
    gnu_ehptr_reader<uint32_t> ptr(byteorder);
    uint32_t ignored, count32;
    if (ptr.read(index, hdr, pos, eh_frame_ptr_enc, &ignored, &size) != PMCRASH_ERR_NONE) return PMCRASH_ERR_NOTSUP;
    pos += (pm_vm_off_t)size;
    if (ptr.read(index, hdr, pos, fde_count_enc, &count32, &size) != PMCRASH_ERR_NONE) return PMCRASH_ERR_NOTSUP;
    count = count32;
  }
  pos += (pm_vm_off_t)size;
  if (count == 0) return PMCRASH_ERR_NOTFOUND;
  // Each table entry is two 4-byte fields, 8 bytes in all. A count too large to fit in the mobject
  // is rejected, which also keeps count * 8 from overflowing.
  if (count > BCpmcrash_async_mobject_length(index) / 8) return PMCRASH_ERR_NOTSUP;
  // Maps the whole table at once, so field can copy from it without further bounds checks.
  const uint8_t* table = (const uint8_t*)BCpmcrash_async_mobject_remap_address(index, hdr, pos, (size_t)count * 8);
  if (table == nullptr) return PMCRASH_ERR_NOTSUP;

  // Reads field which (0 for the location, 1 for the FDE address) of an entry as a byte-swapped
  // signed 32-bit value; memcpy avoids unaligned loads.
  auto field = [&](uint64_t entry, int which) -> int32_t {
    uint32_t v;
    BCpmcrash_async_memcpy(&v, table + entry * 8 + which * 4, 4);
    return (int32_t)byteorder->swap32(v);
  };
  // datarel values are relative to the header's base; for example, hdr 0x1000 and field -0x200
  // give 0x0e00.
  auto location = [&](uint64_t entry) -> uint64_t { return hdr + (uint64_t)(int64_t)field(entry, 0); };

  // The last entry whose initial location is at or below pc.
  if (pc < location(0)) return PMCRASH_ERR_NOTFOUND;
  // Keeps location(low) <= pc, and rounding mid up makes low = mid always move forward. With
  // locations 0x10, 0x20, 0x30, 0x40 and pc 0x25: mid 2 gives 0x30 > pc so high becomes 1, then
  // mid 1 gives 0x20 <= pc so low becomes 1, which selects entry 1. The table must be sorted
  // ascending.
  uint64_t low = 0, high = count - 1;
  while (low < high) {
    const uint64_t mid = low + (high - low + 1) / 2;
    if (location(mid) <= pc)
      low = mid;
    else
      high = mid - 1;
  }
  // The FDE is parsed from reader->mobj as eh_frame data, with its CIE read from the same mobject.
  const pm_vm_address_t fde_address = hdr + (uint64_t)(int64_t)field(low, 1);
  pmcrash_error_t err;
  if (reader->m64)
    err = pmcrash_async_dwarf_fde_info_init<uint64_t>(fde_info, reader->mobj, byteorder, fde_address, false);
  else
    err = pmcrash_async_dwarf_fde_info_init<uint32_t>(fde_info, reader->mobj, byteorder, fde_address, false);
  if (err != PMCRASH_ERR_NONE) return err;
  // pc may lie past the chosen FDE's end, in a gap between ranges, and that gives NOTFOUND.
  if (fde_info->pc_start <= pc && pc < fde_info->pc_end) return PMCRASH_ERR_NONE;
  return PMCRASH_ERR_NOTFOUND;
}

// Accessors for the base-relative instruction bounds computed by the init functions.
pm_vm_address_t pmcrash_async_dwarf_fde_info_instructions_offset(const pmcrash_async_dwarf_fde_info_t* fde_info) {
  return fde_info->instructions_offset;
}
pm_vm_size_t pmcrash_async_dwarf_fde_info_instructions_length(const pmcrash_async_dwarf_fde_info_t* fde_info) {
  return fde_info->instructions_length;
}
pm_vm_address_t pmcrash_async_dwarf_cie_info_initial_instructions_offset(const pmcrash_async_dwarf_cie_info_t* cie) {
  return cie->initial_instructions_offset;
}
pm_vm_size_t pmcrash_async_dwarf_cie_info_initial_instructions_length(const pmcrash_async_dwarf_cie_info_t* cie) {
  return cie->initial_instructions_length;
}
