// Reader of the linker's compact unwind table (__TEXT,__unwind_info) and decoder of its 32-bit
// per-function encodings into entries that say how to find the caller's registers.
#pragma once

#include <cstdint>

#include "PMCrashReporter/Source/pmcrash_async_mobject.h"
#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"

// A raw copy of the first 28 bytes of the section, in host byte order. The offsets are relative to
// the mapped object's base address.
struct BCpmcrash_async_cfe_header_t {
  uint32_t version;
  uint32_t commonEncodingsArraySectionOffset;
  uint32_t commonEncodingsArrayCount;
  uint32_t personalityArraySectionOffset;
  uint32_t personalityArrayCount;
  // This count includes the closing first-level entry; find_pc searches only indexCount - 1
  // entries.
  uint32_t indexSectionOffset;
  uint32_t indexCount;
};

// Set up by reader_init. mobj is not freed by the reader, and byteorder is the direct byte order.
struct BCpmcrash_async_cfe_reader_t {
  pmcrash_async_mobject_t* mobj;
  uint32_t cpu_type;
  BCpmcrash_async_cfe_header_t header;
  const BCpmcrash_async_byteorder_t* byteorder;
};

// Values start at 1, so an entry left zeroed has no valid type and entry_apply rejects it.
typedef enum {
  PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR = 1,
  PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_IMMD = 2,
  PMCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_INDIRECT = 3,
  PMCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF = 4,
  PMCRASH_ASYNC_CFE_ENTRY_TYPE_NONE = 5,
} BCpmcrash_async_cfe_entry_type_t;

// This leaves room for all five ARM64 register pairs.
#define PMCRASH_ASYNC_CFE_SAVED_REGISTER_MAX 10
// Marks an empty register slot, or the absence of a return address register.
#define PMCRASH_ASYNC_CFE_NO_REGISTER 0xFFFFFFFFu

struct BCpmcrash_async_cfe_entry_t {
  uint32_t type;
  uint32_t cpu_type;
  // The meaning depends on type: a negative offset from FP (FRAME_PTR), the frame size in bytes
  // (FRAME_IMMD), the code offset of the stack size (FRAME_INDIRECT), or the raw low 24 bits
  // (DWARF).
  int64_t stack_offset;
  // Bytes added to an indirect stack size; zero for every other type.
  uint32_t stack_adjust;
  uint32_t return_address_register;
  uint32_t register_count;
  // Thread-state register numbers in stack order from the lowest address. Slots past
  // register_count hold NO_REGISTER.
  uint32_t register_list[PMCRASH_ASYNC_CFE_SAVED_REGISTER_MAX];
};

pmcrash_error_t BCpmcrash_async_cfe_reader_init(BCpmcrash_async_cfe_reader_t* reader, pmcrash_async_mobject_t* mobj,
                                                uint32_t cpu_type);
pmcrash_error_t BCpmcrash_async_cfe_reader_find_pc(BCpmcrash_async_cfe_reader_t* reader, pm_vm_address_t pc,
                                                   pm_vm_address_t* function_base, uint32_t* encoding);
void BCpmcrash_async_cfe_reader_free(BCpmcrash_async_cfe_reader_t* reader);

pmcrash_error_t BCpmcrash_async_cfe_entry_init(BCpmcrash_async_cfe_entry_t* entry, uint32_t cpu_type,
                                               uint32_t encoding);
pmcrash_error_t BCpmcrash_async_cfe_entry_apply(task_t task, pm_vm_address_t function_address,
                                                const pmcrash_async_thread_state_t* thread_state,
                                                const BCpmcrash_async_cfe_entry_t* entry,
                                                pmcrash_async_thread_state_t* new_thread_state);
void BCpmcrash_async_cfe_entry_free(BCpmcrash_async_cfe_entry_t* entry);

BCpmcrash_async_cfe_entry_type_t BCpmcrash_async_cfe_entry_type(const BCpmcrash_async_cfe_entry_t* entry);
int64_t BCpmcrash_async_cfe_entry_stack_offset(const BCpmcrash_async_cfe_entry_t* entry);
uint32_t BCpmcrash_async_cfe_entry_stack_adjust(const BCpmcrash_async_cfe_entry_t* entry);
uint32_t BCpmcrash_async_cfe_entry_return_address_register(const BCpmcrash_async_cfe_entry_t* entry);
uint32_t BCpmcrash_async_cfe_entry_register_count(const BCpmcrash_async_cfe_entry_t* entry);
void BCpmcrash_async_cfe_entry_register_list(const BCpmcrash_async_cfe_entry_t* entry, uint32_t* register_list);

pmcrash_error_t BCpmcrash_async_cfe_register_decode(uint32_t permutation, uint32_t count, uint32_t registers[]);
uint32_t BCpmcrash_async_cfe_register_encode(const uint32_t registers[], uint32_t count);

pmcrash_error_t pmcrash_async_map_register_name(uint32_t compact_register, pmcrash_regnum_t* engine_register,
                                                uint32_t cpu_type);
