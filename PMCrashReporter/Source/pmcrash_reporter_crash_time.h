// What the reporter's crash-time entry points share: the record they work from, the one report
// writer, and the process-wide "crash in progress" flag.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <memory>

#include "PMCrashReporter/Source/pmcrash_log_writer.h"
#include "PMCrashReporter/Source/pmcrash_mach_exception_ports.h"
#include "platform/crash/pm_report_file.h"
#include "platform/net/net_error.h"

struct pmcrash_reporter_crash_context {
  BCpmcrash_log_writer_t writer;
  // Where the report goes, prepared at enable.
  pm_report_names report_names;
  pmcrash_mach_exception_port_set previous_ports;
  void* callbacks_context;
  void (*handle_signal)(siginfo_t* info, ucontext_t* uap, void* context);
  // The thread writing a report, 0 when none: one crash is written at a time.
  std::atomic<pid_t> crash_owner;
  // Set while the owner passes the signal on: the reporter's callback is registered once per
  // signal, so the chain reaches it again, and then it only passes the signal further.
  std::atomic<bool> passing_on;
};

extern pmcrash_reporter_crash_context g_crash_context;

// Writes the report file of a crash to the context's path.
pmcrash_error_t pmcrash_write_report(pmcrash_reporter_crash_context* context, thread_t crashed_thread,
                                     const pmcrash_async_thread_state_t* current_state,
                                     const pmcrash_log_signal_info_t* siginfo);
// Takes the crash-in-progress flag, waiting while another thread holds it; false when the
// calling thread holds it already (it crashed while writing).
bool pmcrash_crash_in_progress_enter();
void pmcrash_crash_in_progress_leave();

class BCPMCrashReporter;
class BCPMCrashMachExceptionServer;
class BCPMCrashMachExceptionPortSet;
// Mach mode: starts the exception server and registers it for the task.
bool pmcrash_reporter_enable_mach(BCPMCrashReporter* reporter, std::shared_ptr<BCPMCrashMachExceptionServer>* server,
                                  std::shared_ptr<BCPMCrashMachExceptionPortSet>* previous, platform::Error* error);
