// The frame cursor: walks one thread's stack from its innermost frame outward, asking a list of
// frame readers in turn for each caller's registers. Crash-time code: no allocation, no locks.
#pragma once

#include <cstdint>

#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"
#include "PMCrashReporter/Source/pmcrash_unwind_images.h"

struct pmunwind_cache_t;

typedef enum {
  PMFRAME_ERR_NONE = 0,
  PMFRAME_ERR_UNKNOWN = 1,
  PMFRAME_ERR_NO_FRAME = 2,
  PMFRAME_ERR_BAD_FRAME = 3,
  PMFRAME_ERR_NOTSUP = 4,
  PMFRAME_ERR_INVAL = 5,
  PMFRAME_ERR_INTERNAL = 6,
  PMFRAME_ERR_BAD_REGISTER = 7,
} BCpmframe_error_t;

const char* BCpmframe_strerror(BCpmframe_error_t error);

// A cursor yields at most PMFRAME_CURSOR_MAX_DEPTH frames, so no stack, however corrupt, can
// keep a walk going. It is the crash report's frame cap plus one: a caller that stops at the
// report's cap can still ask for one frame more to tell a stack that ends there from a deeper
// one. A step past it returns PMFRAME_ERR_NOTSUP.
enum : uint32_t {
  PMFRAME_CURSOR_REPORT_FRAME_LIMIT = 512,
  PMFRAME_CURSOR_MAX_DEPTH = PMFRAME_CURSOR_REPORT_FRAME_LIMIT + 1,
};

struct BCpmframe_cursor_t {
  task_t task;
  BCpmcrash_nasync_image_list* image_list;
  uint32_t depth;
  pmcrash_async_thread_state_t previous_frame;
  pmcrash_async_thread_state_t current_frame;
  // Copies of the task's pages this walk has read (claimed at init, given back at free); null
  // when every cache was in use.
  pmunwind_cache_t* cache;
};

typedef BCpmframe_error_t (*BCpmframe_cursor_frame_reader_t)(task_t task, BCpmcrash_nasync_image_list* image_list,
                                                             const pmcrash_async_thread_state_t* current_frame,
                                                             const pmcrash_async_thread_state_t* previous_frame,
                                                             pmcrash_async_thread_state_t* next_frame);

BCpmframe_error_t BCpmframe_cursor_init(BCpmframe_cursor_t* cursor, task_t task,
                                        const pmcrash_async_thread_state_t* thread_state,
                                        BCpmcrash_nasync_image_list* image_list);
// The same from a suspended thread of the task (platform/crash suspends threads on Linux).
BCpmframe_error_t BCpmframe_cursor_thread_init(BCpmframe_cursor_t* cursor, task_t task, thread_t thread,
                                               BCpmcrash_nasync_image_list* image_list);
BCpmframe_error_t BCpmframe_cursor_next(BCpmframe_cursor_t* cursor);
BCpmframe_error_t BCpmframe_cursor_next_with_readers(BCpmframe_cursor_t* cursor,
                                                     const BCpmframe_cursor_frame_reader_t* readers,
                                                     size_t reader_count);
BCpmframe_error_t BCpmframe_cursor_get_reg(const BCpmframe_cursor_t* cursor, pmcrash_regnum_t regnum, uint64_t* value);
const char* BCpmframe_cursor_get_regname(const BCpmframe_cursor_t* cursor, pmcrash_regnum_t regnum);
size_t BCpmframe_cursor_get_regcount(const BCpmframe_cursor_t* cursor);
void BCpmframe_cursor_free(BCpmframe_cursor_t* cursor);

// The three frame readers, in the order the cursor tries them.
BCpmframe_error_t BCpmframe_cursor_read_compact_unwind(task_t task, BCpmcrash_nasync_image_list* image_list,
                                                       const pmcrash_async_thread_state_t* current_frame,
                                                       const pmcrash_async_thread_state_t* previous_frame,
                                                       pmcrash_async_thread_state_t* next_frame);
BCpmframe_error_t BCpmframe_cursor_read_dwarf_unwind(task_t task, BCpmcrash_nasync_image_list* image_list,
                                                     const pmcrash_async_thread_state_t* current_frame,
                                                     const pmcrash_async_thread_state_t* previous_frame,
                                                     pmcrash_async_thread_state_t* next_frame);
BCpmframe_error_t BCpmframe_cursor_read_frame_ptr(task_t task, BCpmcrash_nasync_image_list* image_list,
                                                  const pmcrash_async_thread_state_t* current_frame,
                                                  const pmcrash_async_thread_state_t* previous_frame,
                                                  pmcrash_async_thread_state_t* next_frame);

// The address at which a frame's unwind information is looked up: the instruction pointer
// itself when it is exact (first frame, or interrupted by a signal), otherwise one byte before
// the return address, inside the call instruction. A call to a function that never returns can
// be the last instruction of its function, and its return address the next function's first
// byte.
inline uint64_t BCpmframe_lookup_pc(const pmcrash_async_thread_state_t* frame) {
  const uint64_t ip = BCpmcrash_async_thread_state_get_reg(frame, PMCRASH_REG_IP);
  if (frame->ip_is_exact || ip == 0) return ip;
  return ip - 1;
}
