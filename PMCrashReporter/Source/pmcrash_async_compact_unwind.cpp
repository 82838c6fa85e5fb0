/*
 * Finds the compact unwind encoding that covers a program counter and turns it into a step that
 * rebuilds the caller's registers. A reader is set up once over a mapped memory object and copies
 * the table's 28-byte header. find_pc then walks the two-level index: a first-level search picks a
 * second-level page, and a second search inside a regular or compressed page picks the function,
 * returning its start offset and 32-bit encoding. entry_init decodes that encoding per CPU into a
 * frame kind, stack sizes and an ordered saved-register list, and entry_apply reads the caller's
 * SP, FP, IP and saved registers from the task's stack into a new thread state. The permutation
 * encode and decode helpers convert between register lists and the packed field that frameless
 * encodings use.
 */
#include "PMCrashReporter/Source/pmcrash_async_compact_unwind.h"

#include "PMCrashReporter/Source/pmcrash_unwind_log.h"
#include "PMCrashReporter/Source/pmcrash_unwind_cache.h"

namespace {

// Seven 32-bit header words, the size of BCpmcrash_async_cfe_header_t, which reader_init fills by
// a raw copy of this many bytes.
constexpr uint32_t kHeaderSize = 28;
// Each first-level entry is three 32-bit words. Word 0 (the first function offset of the range)
// and word 1 (the second-level page offset) are the only ones read.
constexpr uint32_t kIndexEntrySize = 12;
// The values below are the first 32-bit word of a second-level page; find_pc rejects any other
// value.
constexpr uint32_t kRegularPageKind = 2;
constexpr uint32_t kCompressedPageKind = 3;

// Finds the last of `count` ascending offsets that is at most pc (the search the tables are laid
// out for). Returns false when pc lies below the first offset or the range is empty.
template <typename OffsetAt>
bool search_last_at_or_below(uint32_t count, uint64_t pc, OffsetAt offset_at, uint32_t* found) {
  if (count == 0) return false;
  // Example: offsets {0x100, 0x200, 0x300} and pc 0x250. mid 1 reads 0x200 < pc and offset 2 is
  // 0x300 > pc, so the result is index 1. For pc 0x50, mid 1 is too high, then mid 0 is still
  // above pc, so the result is false.
  int64_t low = 0, high = (int64_t)count - 1;
  while (low <= high) {
    const int64_t mid = (low + high) / 2;
    const uint64_t off = offset_at((uint32_t)mid);
    if (off < pc) {
      // When mid is the last index, the element past it is never read, so the last offset matches
      // any pc above it. Otherwise offset mid+1 tells whether pc still lies in mid's range. An
      // offset_at that returns UINT64_MAX on a failed read counts as lying above pc.
      if (mid == high || offset_at((uint32_t)(mid + 1)) > pc) {
        *found = (uint32_t)mid;
        return true;
      }
      low = mid + 1;
    } else if (off > pc) {
      // Every remaining offset is above pc, so nothing lies at or below it.
      if (mid == 0) return false;
      high = mid - 1;
    } else {
      *found = (uint32_t)mid;
      return true;
    }
  }
  return false;
}

}  // namespace

pmcrash_error_t BCpmcrash_async_cfe_reader_init(BCpmcrash_async_cfe_reader_t* reader, pmcrash_async_mobject_t* mobj,
                                                uint32_t cpu_type) {
  // reader_free is empty and never releases mobj, so mobj must outlive the reader.
  reader->mobj = mobj;
  reader->cpu_type = cpu_type;
  // Table words are taken in host byte order, since every swap in find_pc goes through this direct
  // byte order.
  reader->byteorder = BCpmcrash_async_byteorder_direct();
  // The CPU check comes after the fields are stored, so a rejected reader still holds mobj and
  // cpu_type.
  switch (cpu_type) {
    case PMCRASH_CPU_TYPE_X86:
    case PMCRASH_CPU_TYPE_X86_64:
    case PMCRASH_CPU_TYPE_ARM64: break;
    default: PMUNWIND_LOG("Unsupported CPU type: %u", cpu_type); return PMCRASH_ERR_NOTSUP;
  }
  // The header is mapped at offset 0 from the object's base address; every later offset in find_pc
  // is taken from this same base.
  const void* header =
      BCpmcrash_async_mobject_remap_address(mobj, BCpmcrash_async_mobject_base_address(mobj), 0, kHeaderSize);
  if (header == nullptr) {
    PMUNWIND_LOG("Could not map the unwind info section header");
    return PMCRASH_ERR_INVAL;
  }
  // The header is copied raw, with no byte swapping, so its fields are in host order.
  BCpmcrash_async_memcpy(&reader->header, header, kHeaderSize);
  if (reader->header.version != 1) {
    PMUNWIND_LOG("Unsupported CFE version: %u", reader->header.version);
    return PMCRASH_ERR_NOTSUP;
  }
  return PMCRASH_ERR_NONE;
}

// There is nothing to release: the reader owns no memory and does not free mobj.
void BCpmcrash_async_cfe_reader_free(BCpmcrash_async_cfe_reader_t*) {}

// pc is compared with the table's 32-bit function offsets without any adjustment, so it must be
// given in the same terms. On the compressed path, function_base is written before the encoding
// lookup, and that lookup can still fail.
pmcrash_error_t BCpmcrash_async_cfe_reader_find_pc(BCpmcrash_async_cfe_reader_t* reader, pm_vm_address_t pc,
                                                   pm_vm_address_t* function_base, uint32_t* encoding) {
  pmcrash_async_mobject_t* mobj = reader->mobj;
  const BCpmcrash_async_byteorder_t* bo = reader->byteorder;
  const pm_vm_address_t base = BCpmcrash_async_mobject_base_address(mobj);
  const BCpmcrash_async_cfe_header_t& h = reader->header;

  // The common encodings table is mapped first. It must lie inside the mapped range even when the
  // page found later is regular and never uses it.
  const uint32_t* common = (const uint32_t*)BCpmcrash_async_mobject_remap_address(
      mobj, base, h.commonEncodingsArraySectionOffset, (size_t)h.commonEncodingsArrayCount * 4);
  if (common == nullptr) {
    PMUNWIND_LOG("The declared common table lies outside the mapped CFE range");
    return PMCRASH_ERR_INVAL;
  }

  // With no entries, indexCount - 1 below would wrap.
  if (h.indexCount == 0) {
    PMUNWIND_LOG("CFE index contains no entries");
    return PMCRASH_ERR_NOTFOUND;
  }
  // Maps indexCount - 1 entries of 12 bytes each. For example, indexCount 4 maps 36 bytes covering
  // entries 0 to 2.
  const uint8_t* index = (const uint8_t*)BCpmcrash_async_mobject_remap_address(
      mobj, base, h.indexSectionOffset, (size_t)(h.indexCount - 1) * kIndexEntrySize);
  if (index == nullptr) {
    PMUNWIND_LOG("The declared entries table lies outside the mapped CFE range");
    return PMCRASH_ERR_INVAL;
  }

  // Words of the first level; the entry after the searched range is only read as a bound.
  auto index_word = [&](uint32_t entry, uint32_t field) -> uint32_t {
    uint32_t v;
    BCpmcrash_async_memcpy(&v, index + (size_t)entry * kIndexEntrySize + field * 4, 4);
    return bo->swap32(v);
  };
  // The closing entry is outside the checked range; read its offset through the mapping.
  auto first_level_offset = [&](uint32_t entry) -> uint64_t {
    // Entries inside the mapped range come from the mapping. A failed read of the closing entry
    // yields UINT64_MAX, which the search treats as lying above any pc.
    if (entry < h.indexCount - 1) return index_word(entry, 0);
    uint32_t v;
    if (BCpmcrash_async_mobject_read_uint32(mobj, bo, base,
                                            (pm_vm_off_t)h.indexSectionOffset + (pm_vm_off_t)entry * kIndexEntrySize,
                                            &v) != PMCRASH_ERR_NONE)
      return UINT64_MAX;
    return v;
  };

  uint32_t first_level;
  if (!search_last_at_or_below(h.indexCount - 1, pc, first_level_offset, &first_level)) {
    PMUNWIND_LOG("Could not find a first level CFE entry for pc=%llx", (unsigned long long)pc);
    return PMCRASH_ERR_NOTFOUND;
  }
  // Word 0 is the first function offset of the chosen range and serves as the base for compressed
  // entries. Word 1 is the page's offset from the section base.
  const uint32_t first_level_function = index_word(first_level, 0);
  const uint32_t page_offset = index_word(first_level, 1);

  uint32_t kind;
  // The page kind is read first through a bounds-checked read, because it decides how much header
  // to map next: 8 bytes for a regular page, 12 for a compressed one.
  if (BCpmcrash_async_mobject_read_uint32(mobj, bo, base, page_offset, &kind) != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("The second-level page header lies outside the mapped CFE range");
    return PMCRASH_ERR_INVAL;
  }

  if (kind == kRegularPageKind) {
    const uint8_t* page = (const uint8_t*)BCpmcrash_async_mobject_remap_address(mobj, base, page_offset, 8);
    if (page == nullptr) {
      PMUNWIND_LOG("The second-level page header lies outside the mapped CFE range");
      return PMCRASH_ERR_INVAL;
    }
    uint16_t entry_offset, entry_count;
    // After the 4-byte kind come two 16-bit fields: the entry table offset, relative to the page
    // start, and the entry count.
    BCpmcrash_async_memcpy(&entry_offset, page + 4, 2);
    BCpmcrash_async_memcpy(&entry_count, page + 6, 2);
    entry_offset = bo->swap16(entry_offset);
    entry_count = bo->swap16(entry_count);
    // Each regular entry is 8 bytes: a function offset, then its encoding. For example,
    // entry_count 10 maps 80 bytes at page_offset + entry_offset.
    const uint8_t* entries = (const uint8_t*)BCpmcrash_async_mobject_remap_address(
        mobj, base, (pm_vm_off_t)page_offset + entry_offset, (size_t)entry_count * 8);
    if (entries == nullptr) {
      PMUNWIND_LOG("CFE entries table lies outside the mapped CFE range");
      return PMCRASH_ERR_INVAL;
    }
    auto entry_word = [&](uint32_t i, uint32_t field) -> uint32_t {
      uint32_t v;
      BCpmcrash_async_memcpy(&v, entries + (size_t)i * 8 + field * 4, 4);
      return bo->swap32(v);
    };
    // The found entry's word 0 is returned as the function base as it stands, unlike compressed
    // entries, which are relative to first_level_function.
    uint32_t found;
    if (!search_last_at_or_below(
            entry_count, pc, [&](uint32_t i) -> uint64_t { return entry_word(i, 0); }, &found)) {
      PMUNWIND_LOG("Could not find a second level regular CFE entry for pc=%llx", (unsigned long long)pc);
      return PMCRASH_ERR_NOTFOUND;
    }
    *function_base = entry_word(found, 0);
    *encoding = entry_word(found, 1);
    return PMCRASH_ERR_NONE;
  }

  if (kind == kCompressedPageKind) {
    const uint8_t* page = (const uint8_t*)BCpmcrash_async_mobject_remap_address(mobj, base, page_offset, 12);
    if (page == nullptr) {
      PMUNWIND_LOG("The second-level page header lies outside the mapped CFE range");
      return PMCRASH_ERR_INVAL;
    }
    uint16_t fields[4];  // entryPageOffset, entryCount, encodingsPageOffset, encodingsCount
    // The four 16-bit fields follow the kind word, and their offsets are relative to page_offset.
    BCpmcrash_async_memcpy(fields, page + 4, 8);
    for (uint16_t& f : fields) f = bo->swap16(f);
    const uint16_t entry_offset = fields[0], entry_count = fields[1];
    const uint16_t encodings_offset = fields[2], encodings_count = fields[3];
    // Compressed entries are 4 bytes each.
    const uint8_t* entries = (const uint8_t*)BCpmcrash_async_mobject_remap_address(
        mobj, base, (pm_vm_off_t)page_offset + entry_offset, (size_t)entry_count * 4);
    if (entries == nullptr) {
      PMUNWIND_LOG("CFE entries table lies outside the mapped CFE range");
      return PMCRASH_ERR_INVAL;
    }
    auto entry_at = [&](uint32_t i) -> uint32_t {
      uint32_t v;
      BCpmcrash_async_memcpy(&v, entries + (size_t)i * 4, 4);
      return bo->swap32(v);
    };
    uint32_t found;
    // Each compressed entry keeps, in its low 24 bits, a function offset relative to
    // first_level_function. The search compares the rebuilt full offset with pc.
    if (!search_last_at_or_below(
            entry_count, pc,
            [&](uint32_t i) -> uint64_t { return (uint64_t)(entry_at(i) & 0x00FFFFFF) + first_level_function; },
            &found)) {
      PMUNWIND_LOG("Could not find a second level compressed CFE entry for pc=%llx", (unsigned long long)pc);
      return PMCRASH_ERR_NOTFOUND;
    }
    // Example: entry 0x05000120 with first_level_function 0x1000 gives function_base 0x1120 and
    // encoding index 5.
    const uint32_t entry = entry_at(found);
    *function_base = (uint64_t)(entry & 0x00FFFFFF) + first_level_function;
    const uint32_t encoding_index = entry >> 24;
    // Indices below the common count select from the section-wide common table. Larger ones index
    // the page's own table after that count is subtracted; for example, index 5 with 3 common
    // encodings reads local entry 2.
    if (encoding_index < h.commonEncodingsArrayCount) {
      *encoding = bo->swap32(common[encoding_index]);
      return PMCRASH_ERR_NONE;
    }
    // The page's local encodings table is mapped only when the index falls past the common table.
    const uint32_t* local = (const uint32_t*)BCpmcrash_async_mobject_remap_address(
        mobj, base, (pm_vm_off_t)page_offset + encodings_offset, (size_t)encodings_count * 4);
    if (local == nullptr) {
      PMUNWIND_LOG("CFE compressed encodings table lies outside the mapped CFE range");
      return PMCRASH_ERR_INVAL;
    }
    const uint32_t local_index = encoding_index - h.commonEncodingsArrayCount;
    // An index past the local table is rejected rather than read.
    if (local_index >= encodings_count) {
      PMUNWIND_LOG("Encoding index lies outside the second level encoding table");
      return PMCRASH_ERR_INVAL;
    }
    uint32_t v;
    // Like the other table reads, this goes through memcpy, so no aligned access to the mapping is
    // assumed.
    BCpmcrash_async_memcpy(&v, &local[local_index], 4);
    *encoding = bo->swap32(v);
    return PMCRASH_ERR_NONE;
  }

  // Any page kind other than regular or compressed ends the lookup.
  PMUNWIND_LOG("Unsupported second-level CFE table kind: 0x%x at 0x%x", kind, page_offset);
  return PMCRASH_ERR_INVAL;
}

// Maps a 3-bit x86 or x86_64 compact register number to the thread-state register number, and 0
// maps to PMCRASH_ASYNC_CFE_NO_REGISTER. ARM64 entries never come through here, because entry_init
// fills them with fixed register numbers.
pmcrash_error_t pmcrash_async_map_register_name(uint32_t compact_register, pmcrash_regnum_t* engine_register,
                                                uint32_t cpu_type) {
  // Both tables are indexed by compact numbers 0 to 6, in the encoding's register numbering.
  static const pmcrash_regnum_t x86_64[] = {PMCRASH_ASYNC_CFE_NO_REGISTER,
                                            PMCRASH_X86_64_RBX,
                                            PMCRASH_X86_64_R12,
                                            PMCRASH_X86_64_R13,
                                            PMCRASH_X86_64_R14,
                                            PMCRASH_X86_64_R15,
                                            PMCRASH_X86_64_RBP};
  static const pmcrash_regnum_t x86[] = {PMCRASH_ASYNC_CFE_NO_REGISTER,
                                         PMCRASH_X86_EBX,
                                         PMCRASH_X86_ECX,
                                         PMCRASH_X86_EDX,
                                         PMCRASH_X86_EDI,
                                         PMCRASH_X86_ESI,
                                         PMCRASH_X86_EBP};
  const pmcrash_regnum_t* table;
  if (cpu_type == PMCRASH_CPU_TYPE_X86_64) {
    table = x86_64;
  } else if (cpu_type == PMCRASH_CPU_TYPE_X86) {
    table = x86;
  } else {
    PMUNWIND_LOG("Requested register mapping for unknown cpu type %u", cpu_type);
    return PMCRASH_ERR_NOTSUP;
  }
  // Values 0 to 6 index the seven-element tables; 7 is rejected.
  if (compact_register > 6) {
    PMUNWIND_LOG("Requested register mapping for unknown register %d", (int)compact_register);
    return PMCRASH_ERR_INVAL;
  }
  *engine_register = table[compact_register];
  return PMCRASH_ERR_NONE;
}

// Turns a permutation number p into count distinct compact register numbers in 1 to 6, in save
// order. p is a mixed-radix number, and each digit gives a register's rank among the registers not
// yet used.
pmcrash_error_t BCpmcrash_async_cfe_register_decode(uint32_t p, uint32_t count, uint32_t registers[]) {
  if (count > 6) {
    PMUNWIND_LOG("Register permutation decoding attempted with an unsupported count of %u", count);
    return PMCRASH_ERR_INVAL;
  }
  uint32_t digits[6] = {0, 0, 0, 0, 0, 0};
  // The digit radices shrink by one per position: 6, 5, 4, 3, 2 for five or six registers, where
  // the sixth digit stays 0 and so takes the last unused register; 6, 5, 4, 3 for four; 6, 5, 4
  // for three; 6, 5 for two.
  switch (count) {
    case 6:
    case 5:
      digits[0] = p / 120;
      digits[1] = p % 120 / 24;
      digits[2] = p % 120 % 24 / 6;
      digits[3] = p % 120 % 24 % 6 / 2;
      digits[4] = p % 2;
      digits[5] = 0;
      break;
    case 4:
      digits[0] = p / 60;
      digits[1] = p % 60 / 12;
      digits[2] = p % 60 % 12 / 3;
      digits[3] = p % 60 % 12 % 3;
      break;
    case 3:
      // Example with count 3 and p 27: the digits are 27 / 20 = 1, then 7 / 4 = 1, then 27 % 4 =
      // 3.
      digits[0] = p / 20;
      digits[1] = p % 20 / 4;
      digits[2] = p % 4;
      break;
    case 2:
      digits[0] = p / 5;
      digits[1] = p % 5;
      break;
    case 1: digits[0] = p; break;
    // With count 0, registers is left untouched.
    case 0: return PMCRASH_ERR_NONE;
  }
  // used is indexed by register number 1 to 6, and slot 0 is unused.
  bool used[7] = {false, false, false, false, false, false, false};
  // Continuing the example: digit 1 among {1..6} picks 2, digit 1 among {1,3,4,5,6} picks 3, and
  // digit 3 among {1,4,5,6} picks 6, which gives {2, 3, 6}.
  for (uint32_t i = 0; i < count; i++) {
    uint32_t rank = 0;
    uint32_t chosen = 0;
    for (uint32_t r = 1; r <= 6; r++) {
      if (used[r]) continue;
      if (rank == digits[i]) {
        chosen = r;
        break;
      }
      rank++;
    }
    // A digit not below the number of registers still unused leaves chosen at 0. For example,
    // count 1 with p 6 gives digit 6, which matches no rank from 0 to 5.
    if (chosen == 0) {
      PMUNWIND_LOG("Register permutation digit %u out of range", digits[i]);
      return PMCRASH_ERR_INVAL;
    }
    used[chosen] = true;
    registers[i] = chosen;
  }
  return PMCRASH_ERR_NONE;
}

// The inverse of register_decode. Each digit is the register's number minus one minus the count of
// earlier registers that are smaller, which is its rank among those still unused. The registers
// must be distinct values in 1 to 6.
uint32_t BCpmcrash_async_cfe_register_encode(const uint32_t registers[], uint32_t count) {
  PMCRASH_ASSERT_UNWIND(count <= 6);
  uint32_t digits[6] = {0, 0, 0, 0, 0, 0};
  for (uint32_t i = 0; i < count; i++) {
    uint32_t smaller = 0;
    for (uint32_t j = 0; j < i; j++)
      if (registers[j] < registers[i]) smaller++;
    // Example: {2, 3, 6} gives digits 1, 1, 3 and p = 1*20 + 1*4 + 3 = 27, which register_decode
    // maps back.
    digits[i] = registers[i] - 1 - smaller;
  }
  uint32_t p = 0;
  switch (count) {
    case 6:
    // Counts 5 and 6 share the same weights; with six registers the last digit is always 0, so it
    // adds nothing.
    case 5: p = digits[0] * 120 + digits[1] * 24 + digits[2] * 6 + digits[3] * 2 + digits[4]; break;
    case 4: p = digits[0] * 60 + digits[1] * 12 + digits[2] * 3 + digits[3]; break;
    case 3: p = digits[0] * 20 + digits[1] * 4 + digits[2]; break;
    case 2: p = digits[0] * 5 + digits[1]; break;
    case 1: p = digits[0]; break;
  }
  // The result must fit the 10-bit field that entry_init extracts with encoding & 0x3FF.
  PMCRASH_ASSERT_UNWIND((p & 0x3FF) == p);
  return p;
}

// Bits 24 to 27 of the encoding pick the mode, and the other fields depend on mode and CPU. entry
// is zeroed first, so any field a failed decode never reached stays zero or NO_REGISTER.
pmcrash_error_t BCpmcrash_async_cfe_entry_init(BCpmcrash_async_cfe_entry_t* entry, uint32_t cpu_type,
                                               uint32_t encoding) {
  BCpmcrash_async_memset(entry, 0, sizeof(*entry));
  entry->cpu_type = cpu_type;
  // NO_REGISTER here makes entry_apply read the return address from the stack. Only the ARM64
  // frameless mode sets a register instead.
  entry->return_address_register = PMCRASH_ASYNC_CFE_NO_REGISTER;
  entry->stack_adjust = 0;
  // Unused slots hold NO_REGISTER, which entry_apply skips.
  for (uint32_t& r : entry->register_list) r = PMCRASH_ASYNC_CFE_NO_REGISTER;

  const uint32_t mode = (encoding & 0x0F000000) >> 24;

  if (cpu_type == PMCRASH_CPU_TYPE_X86 || cpu_type == PMCRASH_CPU_TYPE_X86_64) {
    // word is the saved-slot size that scales the encoded stack fields: 4 bytes on x86, 8 on
    // x86_64.
    const uint32_t word = cpu_type == PMCRASH_CPU_TYPE_X86 ? 4 : 8;
    switch (mode) {
      case 0: entry->type = PMCRASH_ASYNC_CFE_ENTRY_TYPE_NONE; return PMCRASH_ERR_NONE;
      case 1: {
        entry->type = PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR;
        // Bits 16 to 23 give the distance in words from the frame pointer down to the saved
        // registers, stored as a negative value. For example, x86_64 with field 2 gives -16, so
        // the saves start at fp - 16.
        entry->stack_offset = -(int64_t)(((encoding >> 16) & 0xFF) * word);
        // Up to five 3-bit register numbers, lowest first. Decoding stops once no higher bits
        // remain. A zero field inside the list keeps its slot as NO_REGISTER, so later registers
        // keep their stack positions.
        const uint32_t regs = encoding & 0x7FFF;
        uint32_t count = 0;
        for (uint32_t i = 0; i < 5; i++) {
          if ((regs >> (i * 3)) == 0) break;
          const uint32_t compact = (regs >> (i * 3)) & 0x7;
          pmcrash_regnum_t reg;
          if (pmcrash_async_map_register_name(compact, &reg, cpu_type) != PMCRASH_ERR_NONE) {
            PMUNWIND_LOG("Failed to map register value of %x", compact);
            return PMCRASH_ERR_INVAL;
          }
          entry->register_list[count++] = reg;
        }
        entry->register_count = count;
        return PMCRASH_ERR_NONE;
      }
      case 2:
      case 3: {
        if (mode == 2) {
          entry->type = PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_IMMD;
          // Bits 16 to 23 hold the frame size in words; for example, 4 on x86_64 is 32 bytes.
          entry->stack_offset = (int64_t)(((encoding >> 16) & 0xFF) * word);
        } else {
          entry->type = PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_INDIRECT;
          // Bits 16 to 23 hold the byte offset, from the function start, of a 32-bit stack size
          // stored in the code. Bits 13 to 15 give extra words to add to that size.
          entry->stack_offset = (int64_t)((encoding >> 16) & 0xFF);
          entry->stack_adjust = ((encoding >> 13) & 0x7) * word;
        }
        // Bits 10 to 12 give the saved-register count and bits 0 to 9 their permutation. A count
        // of 7 makes register_decode fail.
        const uint32_t count = (encoding >> 10) & 0x7;
        uint32_t compact[6];
        pmcrash_error_t err = BCpmcrash_async_cfe_register_decode(encoding & 0x3FF, count, compact);
        if (err != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("Failed to decode register list: %d", err);
          return err;
        }
        for (uint32_t i = 0; i < count; i++) {
          pmcrash_regnum_t reg;
          if ((err = pmcrash_async_map_register_name(compact[i], &reg, cpu_type)) != PMCRASH_ERR_NONE) {
            PMUNWIND_LOG("Failed to map register value of %x", compact[i]);
            return err;
          }
          entry->register_list[i] = reg;
        }
        entry->register_count = count;
        return PMCRASH_ERR_NONE;
      }
      case 4:
        entry->type = PMCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF;
        // The low 24 bits are kept as they are in stack_offset; entry_apply does not unwind this
        // type.
        entry->stack_offset = encoding & 0x00FFFFFF;
        return PMCRASH_ERR_NONE;
      default: PMUNWIND_LOG("Unexpected entry mode of %x", mode); return PMCRASH_ERR_NOTSUP;
    }
  }

  if (cpu_type == PMCRASH_CPU_TYPE_ARM64) {
    // Each set bit among the low five saves one register pair, listed from bit 0x10 down, so all
    // five pairs fill the ten-slot list. For example, bits 0x11 give {31, 30, 23, 22} and
    // register_count 4.
    auto add_pairs = [&]() {
      static const struct {
        uint32_t bit, first, second;
      } pairs[] = {{0x10, 31, 30}, {0x8, 29, 28}, {0x4, 27, 26}, {0x2, 25, 24}, {0x1, 23, 22}};
      uint32_t count = 0;
      for (const auto& pair : pairs) {
        if (encoding & pair.bit) {
          entry->register_list[count++] = pair.first;
          entry->register_list[count++] = pair.second;
        }
      }
      entry->register_count = count;
    };
    switch (mode) {
      case 0: entry->type = PMCRASH_ASYNC_CFE_ENTRY_TYPE_NONE; return PMCRASH_ERR_NONE;
      case 2:
        entry->type = PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_IMMD;
        // Bits 12 to 23 give the stack size in 16-byte units. The return address comes from
        // register number 32, not from the stack.
        entry->stack_offset = (int64_t)(((encoding >> 12) & 0xFFF) * 16);
        entry->return_address_register = 32;
        add_pairs();
        return PMCRASH_ERR_NONE;
      case 3:
        entry->type = PMCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF;
        entry->stack_offset = encoding & 0x00FFFFFF;
        return PMCRASH_ERR_NONE;
      case 4:
        entry->type = PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR;
        add_pairs();
        // The saved pairs sit just below the frame pointer, one 8-byte slot per register; for
        // example, two pairs give stack_offset -32.
        entry->stack_offset = -8 * (int64_t)entry->register_count;
        return PMCRASH_ERR_NONE;
      default: PMUNWIND_LOG("Unexpected entry mode of %x", mode); return PMCRASH_ERR_NOTSUP;
    }
  }

  PMUNWIND_LOG("Unsupported CPU type: %u", cpu_type);
  return PMCRASH_ERR_NOTSUP;
}

void BCpmcrash_async_cfe_entry_free(BCpmcrash_async_cfe_entry_t*) {}

BCpmcrash_async_cfe_entry_type_t BCpmcrash_async_cfe_entry_type(const BCpmcrash_async_cfe_entry_t* entry) {
  return (BCpmcrash_async_cfe_entry_type_t)entry->type;
}
int64_t BCpmcrash_async_cfe_entry_stack_offset(const BCpmcrash_async_cfe_entry_t* entry) { return entry->stack_offset; }
uint32_t BCpmcrash_async_cfe_entry_stack_adjust(const BCpmcrash_async_cfe_entry_t* entry) {
  return entry->stack_adjust;
}
uint32_t BCpmcrash_async_cfe_entry_return_address_register(const BCpmcrash_async_cfe_entry_t* entry) {
  return entry->return_address_register;
}
uint32_t BCpmcrash_async_cfe_entry_register_count(const BCpmcrash_async_cfe_entry_t* entry) {
  return entry->register_count;
}
// register_list must have room for register_count values, which is at most
// PMCRASH_ASYNC_CFE_SAVED_REGISTER_MAX.
void BCpmcrash_async_cfe_entry_register_list(const BCpmcrash_async_cfe_entry_t* entry, uint32_t* register_list) {
  for (uint32_t i = 0; i < entry->register_count; i++) register_list[i] = entry->register_list[i];
}

// Builds the caller's state from thread_state and a decoded entry by reading the task's stack.
// new_thread_state is written only on success. function_address is used only by FRAME_INDIRECT, to
// find the stack size stored in the code.
pmcrash_error_t BCpmcrash_async_cfe_entry_apply(task_t task, pm_vm_address_t function_address,
                                                const pmcrash_async_thread_state_t* thread_state,
                                                const BCpmcrash_async_cfe_entry_t* entry,
                                                pmcrash_async_thread_state_t* new_thread_state) {
  // The slot size for every stack read comes from the thread state's register width, not from
  // entry->cpu_type.
  const uint64_t word = BCpmcrash_async_thread_state_get_greg_size(thread_state);
  pmcrash_async_thread_state_t frame;
  BCpmcrash_async_thread_state_copy(&frame, thread_state);
  // Volatile registers are dropped from the copy. The new IP comes from a return address, so it is
  // marked as not exact.
  BCpmcrash_async_thread_state_clear_volatile_regs(&frame);
  frame.ip_is_exact = 0;

  auto read_word = [&](pm_vm_address_t address, uint64_t* value) -> pmcrash_error_t {
    return pmunwind_read_word(task, BCpmcrash_async_byteorder_direct(), address, word, value);
  };

  pm_vm_address_t saved_registers;
  pmcrash_error_t err;
  switch (entry->type) {
    case PMCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF:
    // Both types return NOTSUP without touching new_thread_state.
    case PMCRASH_ASYNC_CFE_ENTRY_TYPE_NONE: return PMCRASH_ERR_NOTSUP;

    case PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR: {
      if (!BCpmcrash_async_thread_state_has_reg(thread_state, PMCRASH_REG_FP)) {
        PMUNWIND_LOG("Can't apply FRAME_PTR unwind type without a valid frame pointer");
        return PMCRASH_ERR_NOTFOUND;
      }
      const uint64_t fp = BCpmcrash_async_thread_state_get_reg(thread_state, PMCRASH_REG_FP);
      // This keeps fp + 2 * word from wrapping past the top of the address space.
      if (fp > UINT64_MAX - 2 * word) {
        PMUNWIND_LOG("Current frame pointer falls outside of addressable bounds");
        return PMCRASH_ERR_INVAL;
      }
      uint64_t saved_fp, return_address;
      // The saved FP is at fp and the return address one word above it, with the caller's SP just
      // past both. For example, on x86_64 with fp 0x7000, FP is read from 0x7000, IP from 0x7008,
      // and SP becomes 0x7010.
      if ((err = read_word(fp, &saved_fp)) != PMCRASH_ERR_NONE ||
          (err = read_word(fp + word, &return_address)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to read frame data at address 0x%llx: %d", (unsigned long long)fp, err);
        return err;
      }
      BCpmcrash_async_thread_state_set_reg(&frame, PMCRASH_REG_SP, fp + 2 * word);
      BCpmcrash_async_thread_state_set_reg(&frame, PMCRASH_REG_FP, saved_fp);
      BCpmcrash_async_thread_state_set_reg(&frame, PMCRASH_REG_IP, return_address);
      // stack_offset is negative here, so adding it in unsigned arithmetic moves below fp.
      saved_registers = fp + (uint64_t)entry->stack_offset;
      break;
    }

    case PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_IMMD:
    case PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_INDIRECT: {
      if (!BCpmcrash_async_thread_state_has_reg(thread_state, PMCRASH_REG_SP)) {
        PMUNWIND_LOG("Can't apply FRAME_IMMD unwind type without a valid stack pointer");
        return PMCRASH_ERR_NOTFOUND;
      }
      uint64_t stack_size = (uint64_t)entry->stack_offset;
      if (entry->type == PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_INDIRECT) {
        uint32_t from_code;
        pm_vm_address_t immediate;
        // For this type, stack_offset is a code offset. The 4-byte stack size is read from the
        // function body at that offset.
        if (!BCpmcrash_async_address_apply_offset(function_address, entry->stack_offset, &immediate))
          err = PMCRASH_ERR_NOMEM;
        else
          err = pmunwind_read(task, immediate, &from_code, sizeof from_code);
        if (err != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("Failed to read indirect stack size from 0x%llx + 0x%llx: %d",
                       (unsigned long long)function_address, (unsigned long long)entry->stack_offset, err);
          return err;
        }
        // The value read from the code is used in host order, without swapping, and raised by
        // stack_adjust.
        stack_size = (uint64_t)from_code + entry->stack_adjust;
      }
      const uint64_t sp = BCpmcrash_async_thread_state_get_reg(thread_state, PMCRASH_REG_SP);
      // Example: sp 0x8000 with stack_size 32 gives a new SP of 0x8020.
      const uint64_t new_sp = sp + stack_size;
      BCpmcrash_async_thread_state_set_reg(&frame, PMCRASH_REG_SP, new_sp);

      // With a return address register (ARM64 frameless), IP comes from that register and the
      // saves end right at the new SP. Otherwise the return address takes the top word and the
      // saves sit just under it.
      if (entry->return_address_register != PMCRASH_ASYNC_CFE_NO_REGISTER) {
        if (!BCpmcrash_async_thread_state_has_reg(thread_state, entry->return_address_register)) {
          PMUNWIND_LOG("The specified return_address_register '%s' is not available",
                       BCpmcrash_async_thread_state_get_reg_name(thread_state, entry->return_address_register));
          return PMCRASH_ERR_NOTFOUND;
        }
        BCpmcrash_async_thread_state_set_reg(
            &frame, PMCRASH_REG_IP, BCpmcrash_async_thread_state_get_reg(thread_state, entry->return_address_register));
        saved_registers = new_sp - entry->register_count * word;
      } else {
        uint64_t return_address;
        if ((err = read_word(new_sp - word, &return_address)) != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("Failed to read return address from 0x%llx: %d", (unsigned long long)(new_sp - word), err);
          return err;
        }
        BCpmcrash_async_thread_state_set_reg(&frame, PMCRASH_REG_IP, return_address);
        // Example on x86_64 with new_sp 0x8020 and 2 registers: IP is read from 0x8018 and the
        // saves from 0x8008 and 0x8010.
        saved_registers = new_sp - word - entry->register_count * word;
      }
      break;
    }

    default: return PMCRASH_ERR_NOTSUP;
  }

  // Saved registers are read in list order from consecutive words. NO_REGISTER slots still occupy
  // a word and are skipped, which keeps later registers at their positions.
  for (uint32_t i = 0; i < entry->register_count; i++) {
    const uint32_t reg = entry->register_list[i];
    if (reg == PMCRASH_ASYNC_CFE_NO_REGISTER) continue;
    uint64_t value;
    if ((err = read_word(saved_registers + i * word, &value)) != PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("Failed to read register data for index %s: %d",
                   BCpmcrash_async_thread_state_get_reg_name(thread_state, reg), err);
      return err;
    }
    BCpmcrash_async_thread_state_set_reg(&frame, reg, value);
  }

  // The result is copied out only after every read has succeeded.
  BCpmcrash_async_thread_state_copy(new_thread_state, &frame);
  return PMCRASH_ERR_NONE;
}
