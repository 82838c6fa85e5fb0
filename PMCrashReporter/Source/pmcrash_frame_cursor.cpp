#include "PMCrashReporter/Source/pmcrash_frame_cursor.h"

#include "PMCrashReporter/Source/pmcrash_unwind_cache.h"
#include "PMCrashReporter/Source/pmcrash_unwind_log.h"

const char* BCpmframe_strerror(BCpmframe_error_t error) {
  switch (error) {
    case PMFRAME_ERR_NONE: return "No error";
    case PMFRAME_ERR_UNKNOWN: return "Unknown error";
    case PMFRAME_ERR_NO_FRAME: return "No frames are available";
    case PMFRAME_ERR_BAD_FRAME: return "Corrupted frame";
    case PMFRAME_ERR_NOTSUP: return "Operation not supported";
    case PMFRAME_ERR_INVAL: return "Invalid argument";
    case PMFRAME_ERR_INTERNAL: return "Internal error";
    case PMFRAME_ERR_BAD_REGISTER: return "Invalid register";
  }
  return "Unhandled error code";
}

BCpmframe_error_t BCpmframe_cursor_init(BCpmframe_cursor_t* cursor, task_t task,
                                        const pmcrash_async_thread_state_t* thread_state,
                                        BCpmcrash_nasync_image_list* image_list) {
  cursor->depth = 0;
  cursor->task = task;
  cursor->image_list = image_list;
  cursor->cache = pmunwind_cache_claim(task);
  mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, 1);
  BCpmcrash_async_thread_state_copy(&cursor->current_frame, thread_state);
  return PMFRAME_ERR_NONE;
}

BCpmframe_error_t BCpmframe_cursor_thread_init(BCpmframe_cursor_t* cursor, task_t task, thread_t thread,
                                               BCpmcrash_nasync_image_list* image_list) {
  pmcrash_async_thread_state_t state;
  pmcrash_error_t err = BCpmcrash_async_thread_state_mach_thread_init(&state, thread);
  if (err != PMCRASH_ERR_NONE) return (BCpmframe_error_t)err;
  return BCpmframe_cursor_init(cursor, task, &state, image_list);
}

BCpmframe_error_t BCpmframe_cursor_next(BCpmframe_cursor_t* cursor) {
  static const BCpmframe_cursor_frame_reader_t readers[] = {
      BCpmframe_cursor_read_compact_unwind,
      BCpmframe_cursor_read_dwarf_unwind,
      BCpmframe_cursor_read_frame_ptr,
  };
  return BCpmframe_cursor_next_with_readers(cursor, readers, sizeof(readers) / sizeof(readers[0]));
}

namespace {

// Where a frame lies on the stack, for checking that a walk moves outward: its stack pointer,
// or, for a frame found through a frame record (which leaves the stack pointer unknown), the
// address just above that record, where the stack pointer is once the callee has returned.
// `callee` is the frame the step started from (null for a thread's first frame).
bool stack_position(const pmcrash_async_thread_state_t* frame, const pmcrash_async_thread_state_t* callee,
                    uint64_t* position) {
  if (BCpmcrash_async_thread_state_has_reg(frame, PMCRASH_REG_SP)) {
    *position = BCpmcrash_async_thread_state_get_reg(frame, PMCRASH_REG_SP);
    return true;
  }
  if (callee == nullptr || !BCpmcrash_async_thread_state_has_reg(callee, PMCRASH_REG_FP)) return false;
  *position = BCpmcrash_async_thread_state_get_reg(callee, PMCRASH_REG_FP) +
              2 * BCpmcrash_async_thread_state_get_greg_size(callee);
  return true;
}

// A step must move the stack pointer strictly outward: a step that stays in place (a frame
// record pointing at itself) or moves inward would repeat frames. The one exception is the
// step out of a signal frame into the interrupted code, which may run on another stack (an
// alternate signal stack lies anywhere); the frame cap bounds such steps.
bool moves_outward(const BCpmframe_cursor_t* cursor, const pmcrash_async_thread_state_t* next) {
  if (next->ip_is_exact) return true;
  const pmcrash_async_thread_state_t* callee = cursor->depth >= 2 ? &cursor->previous_frame : nullptr;
  uint64_t from, to;
  if (!stack_position(&cursor->current_frame, callee, &from) || !stack_position(next, &cursor->current_frame, &to))
    return true;
  if (BCpmcrash_async_thread_state_get_stackdir(&cursor->current_frame) == PMCRASH_ASYNC_THREAD_STACK_DIRECTION_UP)
    return to < from;
  return to > from;
}

}  // namespace

BCpmframe_error_t BCpmframe_cursor_next_with_readers(BCpmframe_cursor_t* cursor,
                                                     const BCpmframe_cursor_frame_reader_t* readers,
                                                     size_t reader_count) {
  if (cursor->depth == 0) {
    cursor->depth = 1;
    return PMFRAME_ERR_NONE;
  }
  const pmcrash_async_thread_state_t* previous = cursor->depth == 1 ? nullptr : &cursor->previous_frame;

  if (reader_count == 0) return PMFRAME_ERR_INVAL;
  if (cursor->depth >= PMFRAME_CURSOR_MAX_DEPTH) {
    PMUNWIND_LOG("Reached the limit of %u frames, terminating stack walk", (unsigned)PMFRAME_CURSOR_MAX_DEPTH);
    return PMFRAME_ERR_NOTSUP;
  }

  pmcrash_async_thread_state_t frame;
  BCpmframe_error_t err = PMFRAME_ERR_UNKNOWN;
  pmunwind_cache_t* outer_cache = pmunwind_cache_enter(cursor->cache);
  for (size_t i = 0; i < reader_count; i++) {
    err = readers[i](cursor->task, cursor->image_list, &cursor->current_frame, previous, &frame);
    if (err == PMFRAME_ERR_NONE) break;
  }
  pmunwind_cache_leave(outer_cache);
  if (err != PMFRAME_ERR_NONE) return err;

  if (!BCpmcrash_async_thread_state_has_reg(&frame, PMCRASH_REG_IP)) {
    PMUNWIND_LOG("Missing expected IP value in successfully read frame");
    return PMFRAME_ERR_NO_FRAME;
  }
  if (BCpmcrash_async_thread_state_get_reg(&frame, PMCRASH_REG_IP) <= 0x1000) return PMFRAME_ERR_NO_FRAME;
  if (!moves_outward(cursor, &frame)) {
    PMUNWIND_LOG("Stack pointer did not move toward the stack's base, terminating stack walk");
    return PMFRAME_ERR_BAD_FRAME;
  }

  BCpmcrash_async_thread_state_copy(&cursor->previous_frame, &cursor->current_frame);
  BCpmcrash_async_thread_state_copy(&cursor->current_frame, &frame);
  cursor->depth++;
  return PMFRAME_ERR_NONE;
}

BCpmframe_error_t BCpmframe_cursor_get_reg(const BCpmframe_cursor_t* cursor, pmcrash_regnum_t regnum, uint64_t* value) {
  if (!BCpmcrash_async_thread_state_has_reg(&cursor->current_frame, regnum)) return PMFRAME_ERR_NOTSUP;
  *value = BCpmcrash_async_thread_state_get_reg(&cursor->current_frame, regnum);
  return PMFRAME_ERR_NONE;
}

const char* BCpmframe_cursor_get_regname(const BCpmframe_cursor_t* cursor, pmcrash_regnum_t regnum) {
  return BCpmcrash_async_thread_state_get_reg_name(&cursor->current_frame, regnum);
}

size_t BCpmframe_cursor_get_regcount(const BCpmframe_cursor_t* cursor) {
  return BCpmcrash_async_thread_state_get_reg_count(&cursor->current_frame);
}

void BCpmframe_cursor_free(BCpmframe_cursor_t* cursor) {
  pmunwind_cache_release(cursor->cache);
  cursor->cache = nullptr;
  if (cursor->task != MACH_PORT_NULL) mach_port_mod_refs(mach_task_self(), cursor->task, MACH_PORT_RIGHT_SEND, -1);
}

// Reads the frame record at fp (the saved frame pointer, then the return address), each stored
// as a Word of the thread's register width. Stack storage only: this runs at crash time.
template <typename Word>
static kern_return_t read_frame_record(task_t task, uint64_t fp, uint64_t* saved_fp, uint64_t* return_address) {
  Word words[2];
  switch (pmunwind_read(task, fp, words, sizeof(words))) {
    case PMCRASH_ERR_NONE: break;
    case PMCRASH_ERR_NOTFOUND: return KERN_INVALID_ADDRESS;
    case PMCRASH_ERR_ACCESS: return KERN_PROTECTION_FAILURE;
    default: return KERN_FAILURE;
  }
  *saved_fp = words[0];
  *return_address = words[1];
  return KERN_SUCCESS;
}

// Whether a return address read from a frame record can be one: the call before it lies in a
// loaded image or, when the image list is stale (a library loaded since it was built), in
// executable memory of the task. Anything else is a stray word, not a frame.
static bool return_address_in_code(task_t task, BCpmcrash_nasync_image_list* image_list, uint64_t return_address) {
  const uint64_t call_site = return_address - 1;
  if (image_list != nullptr) {
    pmunwind_images_enter(image_list);
    const bool found = pmunwind_image_containing(image_list, call_site) != nullptr;
    pmunwind_images_leave(image_list);
    if (found) return true;
  }
  vm_prot_t protection;
  return pm_vm_region_protection(task, call_site, &protection) == KERN_SUCCESS && (protection & VM_PROT_EXECUTE) != 0;
}

BCpmframe_error_t BCpmframe_cursor_read_frame_ptr(task_t task, BCpmcrash_nasync_image_list* image_list,
                                                  const pmcrash_async_thread_state_t* current_frame,
                                                  const pmcrash_async_thread_state_t* previous_frame,
                                                  pmcrash_async_thread_state_t* next_frame) {
  const uint64_t word = BCpmcrash_async_thread_state_get_greg_size(current_frame);

  if (!BCpmcrash_async_thread_state_has_reg(current_frame, PMCRASH_REG_FP)) {
    PMUNWIND_LOG("The frame pointer is unavailable, can't read saved register.");
    return PMFRAME_ERR_BAD_FRAME;
  }
  const uint64_t fp = BCpmcrash_async_thread_state_get_reg(current_frame, PMCRASH_REG_FP);
  if (fp == 0) return PMFRAME_ERR_NO_FRAME;

  if (previous_frame != nullptr && BCpmcrash_async_thread_state_has_reg(previous_frame, PMCRASH_REG_FP)) {
    const uint64_t previous_fp = BCpmcrash_async_thread_state_get_reg(previous_frame, PMCRASH_REG_FP);
    const uint32_t direction = BCpmcrash_async_thread_state_get_stackdir(current_frame);
    if ((direction == PMCRASH_ASYNC_THREAD_STACK_DIRECTION_DOWN && fp < previous_fp) ||
        (direction == PMCRASH_ASYNC_THREAD_STACK_DIRECTION_UP && fp > previous_fp)) {
      PMUNWIND_LOG("Stack growing in wrong direction, terminating stack walk");
      return PMFRAME_ERR_BAD_FRAME;
    }
  }

  uint64_t saved_fp, return_address;
  kern_return_t kr = word == 4 ? read_frame_record<uint32_t>(task, fp, &saved_fp, &return_address)
                               : read_frame_record<uint64_t>(task, fp, &saved_fp, &return_address);
  if (kr != KERN_SUCCESS) {
    PMUNWIND_LOG("Failed to read frame: %d", kr);
    return PMFRAME_ERR_BAD_FRAME;
  }
  // Return addresses in the first page end the walk in the cursor; any other must be code.
  if (return_address > 0x1000 && !return_address_in_code(task, image_list, return_address)) {
    PMUNWIND_LOG("Return address 0x%llx is outside every loaded image, terminating stack walk",
                 (unsigned long long)return_address);
    return PMFRAME_ERR_BAD_FRAME;
  }

  BCpmcrash_async_thread_state_copy(next_frame, current_frame);
  BCpmcrash_async_thread_state_clear_all_regs(next_frame);
  next_frame->ip_is_exact = 0;
  BCpmcrash_async_thread_state_set_reg(next_frame, PMCRASH_REG_FP, saved_fp);
  BCpmcrash_async_thread_state_set_reg(next_frame, PMCRASH_REG_IP, return_address);
  return PMFRAME_ERR_NONE;
}
