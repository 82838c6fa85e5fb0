// The crash log writer: gathers at start-up what cannot be read safely at crash time, and at crash
// time stops the other threads, walks every thread's stack and writes one crash report file
// ("pmcrash", version 1, one CrashReport message) without allocating.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PMCrashReporter/Source/pmcrash_async.h"
#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"
#include "PMCrashReporter/Source/pmcrash_image_list.h"
#include "PMCrashReporter/Source/pmcrash_writer_pack.h"

// Frames written per thread and per exception at most.
constexpr uint32_t PMCRASH_WRITER_MAX_FRAMES = 512;
// The largest report file, header included.
constexpr uint64_t PMCRASH_REPORT_MAX_BYTES = 262144;
// Time the writer waits for the other threads to stop, all together.
constexpr uint64_t PMCRASH_WRITER_STOP_TIMEOUT_NS = 500ull * 1000000ull;

// The operating-system value written into reports made here.
constexpr uint32_t PMCRASH_REPORT_OS_LINUX = 5;
// Mach CPU numbering of this machine: x86-64, "all" subtype.
constexpr uint64_t PMCRASH_REPORT_CPU_TYPE_X86_64 = 0x1000007;
constexpr uint64_t PMCRASH_REPORT_CPU_SUBTYPE_X86_64_ALL = 3;

typedef struct BCpmcrash_log_writer {
  uint32_t symbol_strategy;
  bool user_requested;
  // Set on the crash path: the other threads stay stopped after the write, until the caller has
  // closed the file and run the crash callback and lets them go (pm_crash_threads_release_all).
  bool keep_threads_stopped;
  uint8_t uuid[16];
  struct {
    char* os_version;
    char* os_build;
  } system;
  struct {
    char* model;
    uint64_t cpu_type;
    uint64_t cpu_subtype;
    uint32_t processor_count;
    uint32_t logical_processor_count;
  } machine;
  struct {
    char* app_identifier;
    char* app_version;
    char* app_marketing_version;
  } application_info;
  struct {
    char* process_name;
    uint32_t process_id;
    char* process_path;
    uint64_t start_time;
    char* parent_process_name;
    uint32_t parent_process_id;
    bool native;
  } process_info;
  struct {
    // Set last, after a barrier, once name, reason and addresses are in place: a crash that
    // races the recording sees either no exception or a whole one.
    bool has_exception;
    char* name;
    char* reason;
    uint64_t* callstack;
    size_t callstack_count;
  } uncaught_exception;
} BCpmcrash_log_writer_t;

typedef struct pmcrash_log_bsd_signal_info {
  int32_t signo;
  int32_t code;
  uint64_t address;
} pmcrash_log_bsd_signal_info_t;

typedef struct pmcrash_log_mach_signal_info {
  int32_t type;
  const int64_t* codes;
  uint32_t code_count;
} pmcrash_log_mach_signal_info_t;

typedef struct pmcrash_log_signal_info {
  const pmcrash_log_bsd_signal_info_t* bsd_info;
  const pmcrash_log_mach_signal_info_t* mach_info;  // may be null
} pmcrash_log_signal_info_t;

// Start-up only (allocates). 5 when the process information cannot be read, 6 when the system
// version cannot; the record is filled as far as possible either way, and every string the
// write path needs is at least "".
pmcrash_error_t BCpmcrash_log_writer_init(BCpmcrash_log_writer_t* writer, const char* app_identifier,
                                          const char* app_version, const char* app_marketing_version,
                                          uint32_t symbol_strategy, bool user_requested);
// Records an uncaught exception (name and reason may be null: they become ""). Only the first
// call records; later calls return false.
bool BCpmcrash_log_writer_set_exception(BCpmcrash_log_writer_t* writer, const char* name, const char* reason,
                                        const uint64_t* return_addresses, size_t count);
// Crash time. `crashed_thread` names the crashed thread; `current_state` is the calling thread's
// registers and must be given when the calling thread is the crashed one.
pmcrash_error_t BCpmcrash_log_writer_write(BCpmcrash_log_writer_t* writer, thread_t crashed_thread,
                                           BCpmcrash_nasync_image_list_t* image_list, BCpmcrash_async_file_t* file,
                                           const pmcrash_log_signal_info_t* siginfo,
                                           const pmcrash_async_thread_state_t* current_state);
pmcrash_error_t BCpmcrash_log_writer_close(BCpmcrash_log_writer_t* writer);
void BCpmcrash_log_writer_free(BCpmcrash_log_writer_t* writer);

// Captures the calling thread's registers and calls back with them; the walk starts in the caller.
typedef pmcrash_error_t (*BCpmcrash_async_thread_state_current_callback)(pmcrash_async_thread_state_t* state,
                                                                         void* context);
pmcrash_error_t BCpmcrash_async_thread_state_current(BCpmcrash_async_thread_state_current_callback callback,
                                                     void* context);

// Where the writer reads a thread's registers that is neither the calling thread nor stopped by
// the writer (a thread waiting for the answer to its exception message). Null: not known.
typedef const void* (*BCpmcrash_log_writer_context_source)(pid_t tid);  // answers a ucontext_t
void BCpmcrash_log_writer_set_context_source(BCpmcrash_log_writer_context_source source);
