// The reporter's Mach mode: an exception server registered for the task, fed by the simulated
// port layer that turns fault signals into exception messages.
#include <cstring>

#include "PMCrashReporter/Source/pmcrash_errors.h"
#include "PMCrashReporter/Source/pmcrash_mach_exception_server.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "PMCrashReporter/Source/pmcrash_reporter_crash_time.h"
#include "platform/crash/pm_crash_threads.h"
#include "platform/crash/pm_mach_ports.h"

namespace {

struct MachLiveCall {
  pmcrash_reporter_crash_context* context;
  thread_t crashed_thread;
  const pmcrash_log_signal_info_t* siginfo;
};

pmcrash_error_t mach_exception_callback_live_cb(pmcrash_async_thread_state_t* state, void* ctx) {
  auto* call = static_cast<MachLiveCall*>(ctx);
  return pmcrash_write_report(call->context, call->crashed_thread, state, call->siginfo);
}

kern_return_t mach_exception_callback(task_t task, thread_t thread, exception_type_t type,
                                      const mach_exception_data_type_t* codes, mach_msg_type_number_t code_count,
                                      void* ctx) {
  auto* context = static_cast<pmcrash_reporter_crash_context*>(ctx);
  if (BCPMCrashMachExceptionForward(task, thread, type, codes, code_count, &context->previous_ports) == KERN_SUCCESS)
    return KERN_SUCCESS;
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (!BCpmcrash_async_mach_exception_get_siginfo(type, codes, code_count, 0, &info)) {
    PMCR_LOG("Unexpected error mapping Mach exception to a POSIX signal");
    return KERN_FAILURE;
  }
  if (!pmcrash_crash_in_progress_enter()) return KERN_FAILURE;
  const pmcrash_log_bsd_signal_info_t bsd = {info.si_signo, info.si_code, (uint64_t)(uintptr_t)info.si_addr};
  const pmcrash_log_mach_signal_info_t mach = {type, codes, code_count};
  const pmcrash_log_signal_info_t siginfo = {&bsd, &mach};
  MachLiveCall call = {context, thread, &siginfo};
  const pmcrash_error_t written = BCpmcrash_async_thread_state_current(mach_exception_callback_live_cb, &call);
  if (written != PMCRASH_ERR_NONE) {
    PMCR_LOG("Failed to write live report: %d", (int)written);
    pm_crash_threads_release_all();
    pmcrash_crash_in_progress_leave();
    return KERN_FAILURE;
  }
  if (context->handle_signal != nullptr) {
    ucontext_t uc;
    memset(&uc, 0, sizeof uc);
    context->handle_signal(&info, &uc, context->callbacks_context);
  }
  // The faulting thread goes on to take the answer. The failure answer then ends the process by
  // the fault's signal, with the flag held and the other threads stopped until then (let go, a
  // thread inside exit() could end the process first, with status 0), unless the fault goes to a
  // handler of its own installed before ours: that one may need them, and may let the process go on.
  if (pm_mach_unanswered_fault_takes_default_action(info.si_signo))
    pm_crash_threads_release(pm_thread_tid(thread));
  else
    pm_crash_threads_release_all();
  return KERN_FAILURE;
}

// What the writer reads for a thread waiting for the answer to its exception.
const void* exception_context_source(pid_t tid) { return pm_mach_exception_context(tid); }

}  // namespace

bool pmcrash_reporter_enable_mach(BCPMCrashReporter*, std::shared_ptr<BCPMCrashMachExceptionServer>* server_out,
                                  std::shared_ptr<BCPMCrashMachExceptionPortSet>* previous_out,
                                  platform::Error* error) {
  auto host = BCPMCrashHostInfo::currentHostInfo();
  (void)host;  // every kernel here takes the wider mask: guard exceptions cannot arise, but cost nothing
  const exception_mask_t mask = 0x106E;
  platform::Error cause;
  auto server = BCPMCrashMachExceptionServer::initWithCallBack(mach_exception_callback, &g_crash_context, &cause);
  if (!server) {
    BCpmcrash_populate_error(error, PMCrashReporterErrorOperatingSystem,
                             "Failed to instantiate the Mach exception server.", &cause);
    return false;
  }
  auto port = server->exceptionPortWithMask(mask, &cause);
  if (!port) {
    BCpmcrash_populate_error(error, PMCrashReporterErrorOperatingSystem,
                             "Failed to instantiate the Mach exception port.", &cause);
    return false;
  }
  std::shared_ptr<BCPMCrashMachExceptionPortSet> previous;
  if (!port->registerForTask(mach_task_self(), &previous, &cause)) {
    BCpmcrash_populate_error(error, PMCrashReporterErrorOperatingSystem,
                             "Failed to set the target task's mach exception ports.", &cause);
    return false;
  }
  g_crash_context.previous_ports = previous ? previous->asyncSafeRepresentation() : pmcrash_mach_exception_port_set{};
  BCpmcrash_log_writer_set_context_source(exception_context_source);
  if (!pm_mach_exception_delivery_install()) {
    BCpmcrash_populate_posix_error(error, errno, "Failed to register signal handler");
    return false;
  }
  // The server, its registration and the previous set live for the rest of the process, through
  // exit() too: never destroyed, so a thread that faults while static objects are destroyed is
  // still reported.
  struct Kept {
    std::shared_ptr<BCPMCrashMachExceptionServer> server;
    std::shared_ptr<BCPMCrashMachExceptionPort> port;
    std::shared_ptr<BCPMCrashMachExceptionPortSet> previous;
  };
  static Kept* const kept = new Kept;
  *kept = {server, port, previous};
  *server_out = server;
  *previous_out = previous;
  return true;
}
