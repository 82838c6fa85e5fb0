/*
 * Decodes LEB128 integers and fixed-width unsigned values from target memory. One shared loop
 * reads a LEB128 value a byte at a time through a memory object, and the signed entry points reuse
 * its result with sign extension applied. The task variants map a 4096-byte window at location +
 * offset, decode from the start of it and free the mapping on every path after the mapping
 * succeeds. The fixed-width reader dispatches on a byte count and zero-extends the value it reads
 * into 64 bits.
 */
#include "PMCrashReporter/Source/pmcrash_async_dwarf_primitives.hpp"

namespace {

// Shared LEB128 decoder; the sign extension is applied by the signed caller.
pmcrash_error_t read_leb128(pmcrash_async_mobject_t* mobj, pm_vm_address_t location, pm_vm_off_t offset, bool is_signed,
                            uint64_t* result, pm_vm_size_t* size, const char* kind) {
  // Each byte is remapped on its own, so decoding stops with an error at the first unmapped byte
  // rather than failing up front for a range. Groups of 7 bits are stored low group first.
  uint64_t value = 0;
  unsigned shift = 0;
  pm_vm_size_t position = 0;
  for (;;) {
    const uint8_t* p =
        (const uint8_t*)BCpmcrash_async_mobject_remap_address(mobj, location, offset + (pm_vm_off_t)position, 1);
    if (p == nullptr) {
      if (is_signed)
        PMUNWIND_LOG("SLEB128 value did not terminate within mapped memory range");
      else
        PMUNWIND_LOG("ULEB128 value did not terminate within mapped memory range");
      return PMCRASH_ERR_INVAL;
    }
    const uint8_t byte = *p;
    position++;
    // The guard keeps the shift below 64, so the shift is always defined.
    if (shift < 64) value |= (uint64_t)(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      shift += 7;
      // Example: the single byte 0x7f gives value 0x7f and shift 7. Bit 0x40 is set, so value |=
      // ~0 << 7, which is all ones, i.e. -1. A value that already fills 63 or more bits gets no
      // extension.
      if (is_signed && (byte & 0x40) && shift <= 63) value |= ~0ULL << shift;
      break;
    }
    // Shift takes the values 0, 7, … 63, so at most ten bytes are accepted. A tenth byte that
    // still has its continuation bit set is refused with NOTSUP.
    if (shift >= 63) {
      PMUNWIND_LOG("%s is larger than the maximum supported size of 64 bits", kind);
      return PMCRASH_ERR_NOTSUP;
    }
    shift += 7;
  }
  *result = value;
  *size = position;
  return PMCRASH_ERR_NONE;
}

// The value must end inside the 4096-byte window mapped here; a byte outside it makes read_leb128
// fail with INVAL. The mapping is freed whether the decode succeeds or fails.
pmcrash_error_t read_task_leb128(task_t task, pm_vm_address_t location, pm_vm_off_t offset, bool is_signed,
                                 uint64_t* result, pm_vm_size_t* size) {
  pm_vm_address_t address;
  if (!BCpmcrash_async_address_apply_offset(location, offset, &address)) {
    PMUNWIND_LOG("Applying the  offset of 0x%lld to base address %llx exceeds PM_VM_ADDRESS_MAX", (long long)offset,
                 (unsigned long long)location);
    return PMCRASH_ERR_INVAL;
  }
  pmcrash_async_mobject_t mobj;
  pmcrash_error_t err = BCpmcrash_async_mobject_init(&mobj, task, address, 4096, false);
  if (err != PMCRASH_ERR_NONE) {
    PMUNWIND_LOG("Failed to map uleb128 page");
    return err;
  }
  err = read_leb128(&mobj, address, 0, is_signed, result, size, is_signed ? "SLEB128" : "ULEB128");
  BCpmcrash_async_mobject_free(&mobj);
  return err;
}

}  // namespace

pmcrash_error_t pmcrash_async_dwarf_read_uleb128(pmcrash_async_mobject_t* mobj, pm_vm_address_t location,
                                                 pm_vm_off_t offset, uint64_t* result, pm_vm_size_t* size) {
  return read_leb128(mobj, location, offset, false, result, size, "ULEB128");
}

pmcrash_error_t pmcrash_async_dwarf_read_sleb128(pmcrash_async_mobject_t* mobj, pm_vm_address_t location,
                                                 pm_vm_off_t offset, int64_t* result, pm_vm_size_t* size) {
  uint64_t v;
  pmcrash_error_t err = read_leb128(mobj, location, offset, true, &v, size, "SLEB128");
  // The output is written only on success. On failure *result is left as it was, while *size may
  // be untouched too.
  if (err == PMCRASH_ERR_NONE) *result = (int64_t)v;
  return err;
}

pmcrash_error_t pmcrash_async_dwarf_read_task_uleb128(task_t task, pm_vm_address_t location, pm_vm_off_t offset,
                                                      uint64_t* result, pm_vm_size_t* size) {
  return read_task_leb128(task, location, offset, false, result, size);
}

pmcrash_error_t pmcrash_async_dwarf_read_task_sleb128(task_t task, pm_vm_address_t location, pm_vm_off_t offset,
                                                      int64_t* result, pm_vm_size_t* size) {
  uint64_t v;
  pmcrash_error_t err = read_task_leb128(task, location, offset, true, &v, size);
  if (err == PMCRASH_ERR_NONE) *result = (int64_t)v;
  return err;
}

// Any width other than 1, 2, 4 or 8 is rejected. Every read failure is reported as INVAL, so the
// underlying error code is dropped.
pmcrash_error_t pmcrash_async_dwarf_read_uintmax64(pmcrash_async_mobject_t* mobj,
                                                   const BCpmcrash_async_byteorder_t* byteorder,
                                                   pm_vm_address_t base_addr, pm_vm_off_t offset, uint8_t data_size,
                                                   uint64_t* dest) {
  switch (data_size) {
    case 1: {
      uint8_t v;
      if (BCpmcrash_async_mobject_read_uint8(mobj, base_addr, offset, &v) != PMCRASH_ERR_NONE) return PMCRASH_ERR_INVAL;
      *dest = v;
      return PMCRASH_ERR_NONE;
    }
    case 2: {
      uint16_t v;
      if (BCpmcrash_async_mobject_read_uint16(mobj, byteorder, base_addr, offset, &v) != PMCRASH_ERR_NONE)
        return PMCRASH_ERR_INVAL;
      *dest = v;
      return PMCRASH_ERR_NONE;
    }
    case 4: {
      uint32_t v;
      if (BCpmcrash_async_mobject_read_uint32(mobj, byteorder, base_addr, offset, &v) != PMCRASH_ERR_NONE)
        return PMCRASH_ERR_INVAL;
      *dest = v;
      return PMCRASH_ERR_NONE;
    }
    case 8: {
      uint64_t v;
      if (BCpmcrash_async_mobject_read_uint64(mobj, byteorder, base_addr, offset, &v) != PMCRASH_ERR_NONE)
        return PMCRASH_ERR_INVAL;
      *dest = v;
      return PMCRASH_ERR_NONE;
    }
    default: PMUNWIND_LOG("Unhandled data width %llu", (unsigned long long)data_size); return PMCRASH_ERR_INVAL;
  }
}
