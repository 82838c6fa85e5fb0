// A bounded stream over a mapped byte range of call-frame instructions or a DWARF expression:
// a current position plus readers for fixed-width values, LEB128 values and encoded pointers
// that never step past the range's end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PMCrashReporter/Source/pmcrash_async_dwarf_primitives.hpp"

namespace pmcrash {
namespace async {

// Every reader moves pos_ only when it succeeds, so after a false return the position still points
// at the value that failed. Fixed-width reads copy from the local mapping. LEB128 and
// encoded-pointer reads decode through the memory object at task_address() and then check the
// consumed size against remaining().
class dwarf_opstream {
 public:
  // Call this before any reader, because every other member works from the pointers it sets. On
  // failure some fields may already be overwritten, so the stream must not be used afterwards.
  pmcrash_error_t init(pmcrash_async_mobject_t* mobj, const BCpmcrash_async_byteorder_t* byteorder,
                       pm_vm_address_t address, pm_vm_off_t offset, pm_vm_size_t length) {
    mobj_ = mobj;
    byteorder_ = byteorder;
    if (!BCpmcrash_async_address_apply_offset(address, offset, &task_start_)) {
      PMUNWIND_LOG("Offset overflows base address");
      return PMCRASH_ERR_INVAL;
    }
    // Treating length as signed rejects any length with its top bit set, which would turn negative
    // when cast to pm_vm_off_t. The second check rejects start + length going past the address
    // range.
    if ((int64_t)length < 0 || !BCpmcrash_async_address_apply_offset(task_start_, (pm_vm_off_t)length, &task_end_)) {
      PMUNWIND_LOG("Length overflows base address");
      return PMCRASH_ERR_INVAL;
    }
    // The whole range is mapped in one piece, so start_..end_ is contiguous local memory and
    // task_end_ matches end_.
    start_ = (const uint8_t*)BCpmcrash_async_mobject_remap_address(mobj, task_start_, 0, length);
    if (start_ == nullptr) {
      PMUNWIND_LOG("Could not map the DWARF instructions; range falls outside mapped pages");
      return PMCRASH_ERR_INVAL;
    }
    end_ = start_ + length;
    pos_ = start_;
    return PMCRASH_ERR_NONE;
  }

  bool at_end() const { return pos_ >= end_; }
  pm_vm_size_t remaining() const { return (pm_vm_size_t)(end_ - pos_); }
  // Offset of the current position from the stream's first byte.
  pm_vm_off_t position() const { return (pm_vm_off_t)(pos_ - start_); }
  pm_vm_size_t length() const { return (pm_vm_size_t)(end_ - start_); }
  // Maps the local position back into the task's address space. The LEB128 and pointer decoders
  // need this because they read through the memory object, not through pos_.
  pm_vm_address_t task_address() const { return task_start_ + (pm_vm_address_t)(pos_ - start_); }

  // Moves the position by a signed amount; false (position unchanged) when the target lies
  // outside [start, end].
  bool skip(pm_vm_off_t delta) {
    // Example: at position 10 with delta -12 the target is -2, so skip returns false. On a 16-byte
    // stream, delta 6 reaches 16, which equals length() and is allowed (at_end).
    const pm_vm_off_t target = position() + delta;
    if (target < 0 || (pm_vm_size_t)target > length()) return false;
    pos_ = start_ + target;
    return true;
  }

  template <typename T>
  bool read_intU(T* value) {
    if (remaining() < sizeof(T)) {
      PMUNWIND_LOG("Read of size %zu exceeds mapped range", sizeof(T));
      return false;
    }
    T v;
    // A memcpy is used because pos_ has no alignment guarantee.
    BCpmcrash_async_memcpy(&v, pos_, sizeof(T));
    pos_ += sizeof(T);
    // The conditions depend only on sizeof(T), so each instantiation keeps one branch. Any width
    // other than 1, 2 or 4 takes the 64-bit swap.
    if (sizeof(T) == 1)
      *value = v;
    else if (sizeof(T) == 2)
      *value = (T)byteorder_->swap16((uint16_t)v);
    else if (sizeof(T) == 4)
      *value = (T)byteorder_->swap32((uint32_t)v);
    else
      *value = (T)byteorder_->swap64((uint64_t)v);
    return true;
  }

  bool read_uleb128(uint64_t* value) {
    pm_vm_size_t n;
    // The decoder can read mapped bytes past end_, so its size is checked only afterwards.
    // Example: with 2 bytes left and a 3-byte value, the read fails and the position stays put.
    pmcrash_error_t err = pmcrash_async_dwarf_read_uleb128(mobj_, task_address(), 0, value, &n);
    if (err != PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("Read of ULEB128 value failed with %u", (unsigned)err);
      return false;
    }
    if (n > remaining()) {
      PMUNWIND_LOG("ULEB128 value extends past end of opstream");
      return false;
    }
    pos_ += n;
    return true;
  }

  bool read_sleb128(int64_t* value) {
    pm_vm_size_t n;
    pmcrash_error_t err = pmcrash_async_dwarf_read_sleb128(mobj_, task_address(), 0, value, &n);
    if (err != PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("Read of SLEB128 value failed with %u", (unsigned)err);
      return false;
    }
    if (n > remaining()) {
      PMUNWIND_LOG("SLEB128 value extends past end of opstream");
      return false;
    }
    pos_ += n;
    return true;
  }

  template <typename machine_ptr>
  bool read_gnueh_ptr(const gnu_ehptr_reader<machine_ptr>* reader, uint8_t encoding, machine_ptr* value) {
    pm_vm_size_t n;
    pmcrash_error_t err = reader->read(mobj_, task_address(), 0, encoding, value, &n);
    if (err != PMCRASH_ERR_NONE) {
      PMUNWIND_LOG("Read of GNU EH pointer value failed with %u", (unsigned)err);
      return false;
    }
    // A size with the top bit set would be negative as an offset, so it is refused before the
    // range check.
    if ((int64_t)n < 0) {
      PMUNWIND_LOG("GNU EH pointer size exceeds our maximum supported offset size");
      return false;
    }
    if (n > remaining()) {
      PMUNWIND_LOG("GNU EH pointer value extends past end of opstream");
      return false;
    }
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* pos_ = nullptr;
  pmcrash_async_mobject_t* mobj_ = nullptr;
  pm_vm_address_t task_start_ = 0;
  pm_vm_address_t task_end_ = 0;
  const uint8_t* start_ = nullptr;
  const uint8_t* end_ = nullptr;
  const BCpmcrash_async_byteorder_t* byteorder_ = nullptr;
};

}  // namespace async
}  // namespace pmcrash
