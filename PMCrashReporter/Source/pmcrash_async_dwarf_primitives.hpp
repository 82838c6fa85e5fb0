// The lowest layer of the DWARF call-frame unwinder: LEB128 integers and GNU exception-header
// pointer encodings, read out of a memory object or straight from a task. Crash-time code: no
// allocation, no locks.
#pragma once

#include <cstdint>

#include "PMCrashReporter/Source/pmcrash_async.h"
#include "PMCrashReporter/Source/pmcrash_async_mobject.h"
#include "PMCrashReporter/Source/pmcrash_unwind_cache.h"
#include "PMCrashReporter/Source/pmcrash_unwind_log.h"

// DW_EH_PE pointer encodings.
enum : uint8_t {
  // The low nibble of an encoding byte selects the value format. Bits 0x70 select the base that is
  // added to the value, 0x80 asks for one dereference, and the full byte 0xff means no value is
  // present.
  DW_EH_PE_absptr = 0x00,
  DW_EH_PE_uleb128 = 0x01,
  DW_EH_PE_udata2 = 0x02,
  DW_EH_PE_udata4 = 0x03,
  DW_EH_PE_udata8 = 0x04,
  DW_EH_PE_sleb128 = 0x09,
  DW_EH_PE_sdata2 = 0x0a,
  DW_EH_PE_sdata4 = 0x0b,
  DW_EH_PE_sdata8 = 0x0c,
  DW_EH_PE_pcrel = 0x10,
  DW_EH_PE_textrel = 0x20,
  DW_EH_PE_datarel = 0x30,
  DW_EH_PE_funcrel = 0x40,
  DW_EH_PE_aligned = 0x50,
  DW_EH_PE_indirect = 0x80,
  DW_EH_PE_omit = 0xff,
};

// In all these readers *size receives the number of encoded bytes consumed, not the width of the
// result.
pmcrash_error_t pmcrash_async_dwarf_read_uleb128(pmcrash_async_mobject_t* mobj, pm_vm_address_t location,
                                                 pm_vm_off_t offset, uint64_t* result, pm_vm_size_t* size);
pmcrash_error_t pmcrash_async_dwarf_read_sleb128(pmcrash_async_mobject_t* mobj, pm_vm_address_t location,
                                                 pm_vm_off_t offset, int64_t* result, pm_vm_size_t* size);
pmcrash_error_t pmcrash_async_dwarf_read_task_uleb128(task_t task, pm_vm_address_t location, pm_vm_off_t offset,
                                                      uint64_t* result, pm_vm_size_t* size);
pmcrash_error_t pmcrash_async_dwarf_read_task_sleb128(task_t task, pm_vm_address_t location, pm_vm_off_t offset,
                                                      int64_t* result, pm_vm_size_t* size);
pmcrash_error_t pmcrash_async_dwarf_read_uintmax64(pmcrash_async_mobject_t* mobj,
                                                   const BCpmcrash_async_byteorder_t* byteorder,
                                                   pm_vm_address_t base_addr, pm_vm_off_t offset, uint8_t data_size,
                                                   uint64_t* dest);

namespace pmcrash {
namespace async {

// Decodes DW_EH_PE pointers for one machine-word width (uint32_t or uint64_t). Bases are
// optional; an encoding that needs an absent base is refused.
template <typename machine_ptr>
class gnu_ehptr_reader {
 public:
  // All bases start invalid, so until a setter runs, read() refuses the textrel, datarel, funcrel
  // and aligned encodings.
  explicit gnu_ehptr_reader(const BCpmcrash_async_byteorder_t* byteorder) : byteorder_(byteorder) {
    frame_section_.valid = false;
    text_.valid = false;
    data_.valid = false;
    func_.valid = false;
  }

  // base is the address in the read location space where the section's bytes sit, and vm_addr is
  // the section's address in the image. Only the aligned encoding uses them, to find the padding
  // relative to vm_addr.
  void set_frame_section_base(machine_ptr base, machine_ptr vm_addr) {
    frame_section_.valid = true;
    frame_section_.address = base;
    frame_section_.vm_addr = vm_addr;
  }
  void set_text_base(machine_ptr addr) {
    text_.valid = true;
    text_.address = addr;
  }
  void set_data_base(machine_ptr addr) {
    data_.valid = true;
    data_.address = addr;
  }
  void set_func_base(machine_ptr addr) {
    func_.valid = true;
    func_.address = addr;
  }

  pmcrash_error_t read(pmcrash_async_mobject_t* mobj, pm_vm_address_t location, pm_vm_off_t offset, uint8_t encoding,
                       machine_ptr* result, pm_vm_size_t* size) const;

 private:
  // The byte order applies to every fixed-width read, including the absptr case.
  const BCpmcrash_async_byteorder_t* byteorder_;
  struct {
    bool valid;
    machine_ptr address;
    machine_ptr vm_addr;
  } frame_section_;
  struct {
    bool valid;
    machine_ptr address;
  } text_, data_, func_;
};

template <typename machine_ptr>
pmcrash_error_t gnu_ehptr_reader<machine_ptr>::read(pmcrash_async_mobject_t* mobj, pm_vm_address_t location,
                                                    pm_vm_off_t offset, uint8_t encoding, machine_ptr* result,
                                                    pm_vm_size_t* size) const {
  // An omitted pointer returns NOTFOUND before *size is written, so callers must not trust *size
  // in that case.
  if (encoding == DW_EH_PE_omit) {
    PMUNWIND_LOG("Skipping decoding of DW_EH_PE_omit pointer");
    return PMCRASH_ERR_NOTFOUND;
  }

  *size = 0;
  machine_ptr base = 0;
  switch (encoding & 0x70) {
    case DW_EH_PE_absptr: base = 0; break;
    // The base is the address of the encoded value itself, truncated to the machine width.
    case DW_EH_PE_pcrel: base = (machine_ptr)(location + (uint64_t)offset); break;
    case DW_EH_PE_textrel:
      if (!text_.valid) {
        PMUNWIND_LOG("Cannot decode DW_EH_PE_textrel value with PMCRASH_ASYNC_DWARF_INVALID_BASE_ADDR text_addr");
        return PMCRASH_ERR_NOTSUP;
      }
      base = text_.address;
      break;
    case DW_EH_PE_datarel:
      if (!data_.valid) {
        PMUNWIND_LOG("Cannot decode DW_EH_PE_datarel value with PMCRASH_ASYNC_DWARF_INVALID_BASE_ADDR data_base");
        return PMCRASH_ERR_NOTSUP;
      }
      base = data_.address;
      break;
    case DW_EH_PE_funcrel:
      if (!func_.valid) {
        PMUNWIND_LOG("Cannot decode DW_EH_PE_funcrel value with PMCRASH_ASYNC_DWARF_INVALID_BASE_ADDR func_base");
        return PMCRASH_ERR_NOTSUP;
      }
      base = func_.address;
      break;
    case DW_EH_PE_aligned: {
      if (!frame_section_.valid) {
        PMUNWIND_LOG("Cannot decode DW_EH_PE_aligned value without a valid frame section base configured");
        return PMCRASH_ERR_NOTSUP;
      }
      // Example with a 32-bit word: frame section address 0x1000, vm_addr 0x5000, location 0x1006.
      // The target is 0x5006, aligned rounds it to 0x5008 and the gap is 2. location moves forward
      // 2 and *size starts at 2, so the consumed size includes the padding.
      machine_ptr target = (machine_ptr)(frame_section_.vm_addr + (machine_ptr)(location - frame_section_.address));
      machine_ptr aligned =
          (machine_ptr)((target + (sizeof(machine_ptr) - 1)) & ~(machine_ptr)(sizeof(machine_ptr) - 1));
      machine_ptr gap = (machine_ptr)(aligned - target);
      location += gap;
      *size = gap;
      base = 0;
      break;
    }
    default: PMUNWIND_LOG("Unsupported pointer base encoding of 0x%x", encoding); return PMCRASH_ERR_NOTSUP;
  }

  // This address is used only in log messages. It is computed after any alignment step has moved
  // location.
  const pm_vm_address_t at = location + (uint64_t)offset;
  pmcrash_error_t err;
  switch (encoding & 0x0f) {
    case DW_EH_PE_absptr: {
      uint64_t v = 0;
      // absptr reads exactly one machine word (4 or 8 bytes) and reports any read failure as
      // INVAL. The other formats pass the reader's error through.
      if (sizeof(machine_ptr) == 4) {
        uint32_t v32;
        if ((err = BCpmcrash_async_mobject_read_uint32(mobj, byteorder_, location, offset, &v32)) != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("Failed to read value at 0x%llx", (unsigned long long)at);
          return PMCRASH_ERR_INVAL;
        }
        v = v32;
      } else {
        if ((err = BCpmcrash_async_mobject_read_uint64(mobj, byteorder_, location, offset, &v)) != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("Failed to read value at 0x%llx", (unsigned long long)at);
          return PMCRASH_ERR_INVAL;
        }
      }
      *result = (machine_ptr)(base + (machine_ptr)v);
      *size += sizeof(machine_ptr);
      break;
    }
    // Part of a decoded 64-bit value above the machine width is lost by the cast.
    case DW_EH_PE_uleb128: {
      uint64_t v;
      pm_vm_size_t n;
      if ((err = pmcrash_async_dwarf_read_uleb128(mobj, location, offset, &v, &n)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to read uleb128 value at 0x%llx", (unsigned long long)at);
        return err;
      }
      *result = (machine_ptr)(base + (machine_ptr)v);
      *size += n;
      break;
    }
    case DW_EH_PE_udata2: {
      uint16_t v;
      if ((err = BCpmcrash_async_mobject_read_uint16(mobj, byteorder_, location, offset, &v)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to read udata2 value at 0x%llx", (unsigned long long)at);
        return err;
      }
      *result = (machine_ptr)(base + (machine_ptr)v);
      *size += 2;
      break;
    }
    case DW_EH_PE_udata4: {
      uint32_t v;
      if ((err = BCpmcrash_async_mobject_read_uint32(mobj, byteorder_, location, offset, &v)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to read udata4 value at 0x%llx", (unsigned long long)at);
        return err;
      }
      *result = (machine_ptr)(base + (machine_ptr)v);
      *size += 4;
      break;
    }
    case DW_EH_PE_udata8: {
      uint64_t v;
      if ((err = BCpmcrash_async_mobject_read_uint64(mobj, byteorder_, location, offset, &v)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to read udata8 value at 0x%llx", (unsigned long long)at);
        return err;
      }
      *result = (machine_ptr)(base + (machine_ptr)v);
      *size += 8;
      break;
    }
    case DW_EH_PE_sleb128: {
      int64_t v;
      pm_vm_size_t n;
      if ((err = pmcrash_async_dwarf_read_sleb128(mobj, location, offset, &v, &n)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to read sleb128 value at 0x%llx", (unsigned long long)at);
        return err;
      }
      *result = (machine_ptr)(base + (machine_ptr)v);
      *size += n;
      break;
    }
    case DW_EH_PE_sdata2: {
      uint16_t v;
      if ((err = BCpmcrash_async_mobject_read_uint16(mobj, byteorder_, location, offset, &v)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to read sdata2 value at 0x%llx", (unsigned long long)at);
        return err;
      }
      *result = (machine_ptr)(base + (machine_ptr)(int64_t)(int16_t)v);
      *size += 2;
      break;
    }
    case DW_EH_PE_sdata4: {
      uint32_t v;
      if ((err = BCpmcrash_async_mobject_read_uint32(mobj, byteorder_, location, offset, &v)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to read sdata4 value at 0x%llx", (unsigned long long)at);
        return err;
      }
      *result = (machine_ptr)(base + (machine_ptr)(int64_t)(int32_t)v);
      *size += 4;
      break;
    }
    // No sign step is needed here, because an 8-byte value cast to the machine width already gives
    // the same wrapped sum as a signed one.
    case DW_EH_PE_sdata8: {
      uint64_t v;
      if ((err = BCpmcrash_async_mobject_read_uint64(mobj, byteorder_, location, offset, &v)) != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Failed to read sdata8 value at 0x%llx", (unsigned long long)at);
        return err;
      }
      *result = (machine_ptr)(base + (machine_ptr)v);
      *size += 8;
      break;
    }
    default: PMUNWIND_LOG("Unknown pointer encoding of type 0x%x", encoding); return PMCRASH_ERR_NOTSUP;
  }

  // The decoded value is passed to pmunwind_read_word as an address, with the machine width as the
  // size. *size is left unchanged, since the loaded word is not part of the encoded bytes. On
  // failure the error is returned, and *result still holds the address.
  if (encoding & DW_EH_PE_indirect) {
    task_t task = BCpmcrash_async_mobject_task(mobj);
    uint64_t v;
    if ((err = pmunwind_read_word(task, byteorder_, *result, sizeof(machine_ptr), &v)) != PMCRASH_ERR_NONE) return err;
    *result = (machine_ptr)v;
  }
  return PMCRASH_ERR_NONE;
}

}  // namespace async
}  // namespace pmcrash
