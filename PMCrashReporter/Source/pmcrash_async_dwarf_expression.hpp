// Evaluation of the DWARF expressions that call-frame rules carry: a stack machine over machine
// words (32- or 64-bit), wrapping at that width. Fixed stack storage; no allocation.
#pragma once

#include <cstdint>

#include "PMCrashReporter/Source/pmcrash_async_dwarf_opstream.hpp"
#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"

namespace pmcrash {
namespace async {

template <typename machine_ptr, typename machine_ptr_s>
pmcrash_error_t pmcrash_async_dwarf_expression_eval(pmcrash_async_mobject_t* mobj, task_t task,
                                                    const pmcrash_async_thread_state_t* thread_state,
                                                    const BCpmcrash_async_byteorder_t* byteorder,
                                                    pm_vm_address_t address, pm_vm_off_t offset, pm_vm_size_t length,
                                                    const machine_ptr* initial_stack, size_t initial_count,
                                                    machine_ptr* result,
                                                    pmcrash_dwarf_regmap_t regmap = PMCRASH_DWARF_REGMAP_MACHO);

}
}  // namespace pmcrash
