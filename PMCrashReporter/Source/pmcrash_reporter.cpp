#include "PMCrashReporter/Source/pmcrash_reporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <typeinfo>

#include "PMCrashReporter/Source/pmcrash_errors.h"
#include "PMCrashReporter/Source/pmcrash_image_list.h"
#include "PMCrashReporter/Source/pmcrash_log_writer.h"
#include "PMCrashReporter/Source/pmcrash_reporter_crash_time.h"
#include "PMCrashReporter/Source/pmcrash_signal_handler.h"
#include "platform/app/app_identity.h"
#include "platform/app/directories.h"
#include "platform/app/file_io.h"
#include "platform/app/system_log.h"
#include "platform/crash/pm_crash_phases.h"
#include "platform/crash/pm_crash_threads.h"
#include "platform/crash/pm_dyld.h"
#include "platform/crash/pm_exit_end.h"
#include "platform/crash/pm_mach_ports.h"
#include "platform/crash/pm_report_file.h"

namespace fs = std::filesystem;

// The record crash-time code works from (filled before any handler is installed).
pmcrash_reporter_crash_context g_crash_context;

namespace {

std::mutex g_enable_mutex;
bool g_enabled_once = false;
// The thread whose uncaught exception the report carries (0 until one terminates).
std::atomic<pid_t> g_uncaught_exception_owner{0};

// The process's image list, fed from the loader's image list at enable and for live reports, and
// brought up to date from it at crash time.
BCpmcrash_nasync_image_list_t g_image_list;
pm_dyld_tracker* g_image_tracker = nullptr;
std::mutex g_image_mutex;

void image_added(const pm_dyld_image* image, void* context) {
  BCpmcrash_nasync_image_list_append(static_cast<BCpmcrash_nasync_image_list_t*>(context), image->header_address,
                                     image->path);
}
void image_removed(const pm_dyld_image* image, void* context) {
  BCpmcrash_nasync_image_list_remove(static_cast<BCpmcrash_nasync_image_list_t*>(context), image->header_address);
}

BCpmcrash_nasync_image_list_t* shared_image_list() {
  std::lock_guard<std::mutex> lock(g_image_mutex);
  if (g_image_tracker == nullptr) {
    BCpmcrash_nasync_image_list_init(&g_image_list, mach_task_self());
    // Libraries opened or closed after the last refresh are found at crash time in the loader's
    // own list (the loader tells no one when it changes).
    BCpmcrash_nasync_image_list_follow_loader(&g_image_list);
    g_image_tracker = pm_dyld_tracker_create(image_added, image_removed, &g_image_list);
  }
  return &g_image_list;
}

std::string demangled(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && text != nullptr ? text : name;
  free(text);
  return result;
}

// How long a thread that terminates after another one stays out of the way (the first one's abort
// normally ends the process well before).
constexpr int kLaterTerminateWaitMs = 10000;

// The process's terminate handler: the first thread to get here records the exception in flight
// and aborts, so the report carries it and names that thread as the crashed one. A later thread
// must not abort meanwhile: its SIGABRT could take the crash first and write the report before the
// exception is recorded, or name the wrong thread. It waits for the first one to end the process,
// and aborts itself only if the process is still alive long after.
[[noreturn]] void uncaught_exception_handler() {
  const pid_t self = pm_crash_threads_self();
  pid_t expected = 0;
  if (g_uncaught_exception_owner.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
    std::string name = "std::terminate";
    std::string reason = "terminate called without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      name = type != nullptr ? demangled(type->name()) : "unknown";
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        reason = e.what();
      } catch (...) {
        reason = "";
      }
    }
    void* frames[PMCRASH_WRITER_MAX_FRAMES];
    const int count = backtrace(frames, PMCRASH_WRITER_MAX_FRAMES);
    uint64_t addresses[PMCRASH_WRITER_MAX_FRAMES];
    for (int i = 0; i < count; i++) addresses[i] = reinterpret_cast<uintptr_t>(frames[i]);
    BCpmcrash_log_writer_set_exception(&g_crash_context.writer, name.c_str(), reason.c_str(), addresses, (size_t)count);
    abort();
  }
  // The owner terminating again (recording failed with an exception of its own) aborts at once.
  if (expected != self) {
    for (int waited = 0; waited < kLaterTerminateWaitMs; waited++) {
      const timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  abort();
}

struct LiveReportCall {
  BCpmcrash_log_writer_t* writer;
  BCpmcrash_async_file_t* file;
  const pmcrash_log_signal_info_t* siginfo;
};

pmcrash_error_t live_report_callback(pmcrash_async_thread_state_t* state, void* context) {
  auto* call = static_cast<LiveReportCall*>(context);
  return BCpmcrash_log_writer_write(call->writer, mach_thread_self(), shared_image_list(), call->file, call->siginfo,
                                    state);
}

}  // namespace

// --- crash time --------------------------------------------------------------------------------

pmcrash_error_t pmcrash_write_report(pmcrash_reporter_crash_context* context, thread_t crashed_thread,
                                     const pmcrash_async_thread_state_t* current_state,
                                     const pmcrash_log_signal_info_t* siginfo) {
  // A new private file, at the usual name when nothing is there, else under this process's own:
  // a report not taken over yet (or another copy's) is never replaced, and nothing planted at a
  // name (a symbolic link whose target would be overwritten, a FIFO that would block the dying
  // process) is opened. It stays locked until closed, so a launch meanwhile leaves it alone.
  const int fd = pm_report_file_create(&context->report_names, nullptr);
  if (fd < 0) {
    PMCR_LOG("Could not open the crashlog output file: %s", strerror(errno));
    return PMCRASH_ERR_INTERNAL;
  }
  pm_crash_phases_mark("file-opened");
  BCpmcrash_async_file_t file;
  BCpmcrash_async_file_init(&file, fd, PMCRASH_REPORT_MAX_BYTES);
  // The other threads stay stopped until the file is closed and the crash callback has run: once
  // let go, twenty busy threads take the processor from this one for many time slices.
  context->writer.keep_threads_stopped = true;
  const pmcrash_error_t result =
      BCpmcrash_log_writer_write(&context->writer, crashed_thread, &g_image_list, &file, siginfo, current_state);
  BCpmcrash_log_writer_close(&context->writer);
  if (!BCpmcrash_async_file_flush(&file)) {
    PMCR_LOG("Failed to flush output file");
    BCpmcrash_async_file_close(&file);
    return PMCRASH_ERR_INTERNAL;
  }
  if (!BCpmcrash_async_file_close(&file)) {
    PMCR_LOG("Failed to close output file");
    return PMCRASH_ERR_INTERNAL;
  }
  pm_crash_phases_mark("file-closed");
  return result;
}

bool pmcrash_crash_in_progress_enter() {
  const pid_t self = pm_crash_threads_self();
  // Another thread's crash is written (and the process normally ends after it, with the flag still
  // held); this one waits. Only if the process is still alive long after does it write its own.
  constexpr int kWaitMs = 10000;
  for (int waited = 0;; waited++) {
    pid_t expected = 0;
    if (g_crash_context.crash_owner.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) return true;
    if (expected == self) return false;  // a crash inside the crash handling: no second report
    if (waited >= kWaitMs) {
      g_crash_context.crash_owner.store(self, std::memory_order_release);
      return true;
    }
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void pmcrash_crash_in_progress_leave() { g_crash_context.crash_owner.store(0, std::memory_order_release); }

// While another thread's crash is handled (its report written, or, with the exception server, its
// exception waiting for the answer), the process must not end by exit() under it: a report cut
// off, or none at all, and an exit status of 0 for a crashed process. The crash ends the process
// (its handler keeps this thread stopped until then); the wait is bounded like the crash
// handler's own.
static void wait_while_another_thread_crashes() {
  const pid_t self = pm_crash_threads_self();
  for (int waited = 0; waited < 10000; waited++) {
    const pid_t owner = g_crash_context.crash_owner.load(std::memory_order_acquire);
    if (owner == self || (owner == 0 && !pm_mach_exception_awaiting_answer())) return;
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// exit() waits twice: after the program's own static objects and destructor functions (the
// lowest priority runs last), before the libraries' destructors take down what a report may
// still need; and at its very end, after every library's destructors, for a crash that began
// meanwhile (the exit-end hook set at enabling).
__attribute__((destructor(101))) static void wait_for_crash_in_progress_at_exit() {
  wait_while_another_thread_crashes();
}

static bool signal_handler_callback(int signo, siginfo_t* info, void* uap, void* context,
                                    BCpmcrash_signal_handler_callback_t* next) {
  auto* crash = static_cast<pmcrash_reporter_crash_context*>(context);
  if (crash->passing_on.load(std::memory_order_acquire) &&
      crash->crash_owner.load(std::memory_order_acquire) == pm_crash_threads_self())
    return BCpmcrash_signal_handler_call_next(next, signo, info, uap);
  pm_crash_phases_mark("handler-entered");
  if (!pmcrash_crash_in_progress_enter()) return false;
  pmcrash_async_thread_state_t state;
  BCpmcrash_async_thread_state_init_from_ucontext(&state, static_cast<const ucontext_t*>(uap));
  const pmcrash_log_bsd_signal_info_t bsd = {info->si_signo, info->si_code, (uint64_t)(uintptr_t)info->si_addr};
  const pmcrash_log_signal_info_t siginfo = {&bsd, nullptr};
  const pmcrash_error_t written = pmcrash_write_report(crash, mach_thread_self(), &state, &siginfo);
  if (written == PMCRASH_ERR_NONE && crash->handle_signal != nullptr)
    crash->handle_signal(info, static_cast<ucontext_t*>(uap), crash->callbacks_context);
  // Handlers installed before ours get the signal next, with the other threads going again (such
  // a handler may need them, and may let the process go on); only when none handles it does the
  // entry fall back to the default action. When nothing but the default action can follow, the
  // other threads stay stopped until it ends the process: let go, a thread inside exit() could
  // end the process first, with status 0.
  if (!BCpmcrash_signal_handler_next_ends_in_default(next, signo, signal_handler_callback))
    pm_crash_threads_release_all();
  crash->passing_on.store(true, std::memory_order_release);
  const bool handled = BCpmcrash_signal_handler_call_next(next, signo, info, uap);
  crash->passing_on.store(false, std::memory_order_release);
  // A handled signal lets the process go on, and later crashes are reported again. Otherwise the
  // default action ends the process: the flag stays held, so a thread that crashed meanwhile
  // cannot start a report of its own over this one.
  if (handled) {
    pm_crash_threads_release_all();
    pmcrash_crash_in_progress_leave();
  }
  return handled;
}

// --- the reporter ------------------------------------------------------------------------------

platform::Result<std::shared_ptr<BCPMCrashReporter>> BCPMCrashReporter::initWithConfiguration(
    std::shared_ptr<BCPMCrashReporterConfig> config) {
  const platform::AppIdentity& identity = platform::AppIdentity::main();
  std::string identifier = identity.bundleIdentifier;
  if (identifier.empty()) {
    const char* name = program_invocation_short_name;
    if (name == nullptr || *name == '\0')
      return platform::Error(kPMCrashReporterErrorDomain, PMCrashReporterErrorUnknown,
                             "Can not determine process identifier or process name");
    platform::systemLog(platform::SystemLogPriority::Warning, "PMCrashReporter",
                        std::string("bundle identifier, using process name ") + name);
    identifier = name;
  }
  std::string version = identity.infoString("CFBundleVersion");
  if (version.empty()) version = identity.build;
  if (version.empty())
    platform::systemLog(platform::SystemLogPriority::Warning, "PMCrashReporter", "bundle version unavailable");
  std::string marketing = identity.infoString("CFBundleShortVersionString");
  if (marketing.empty()) marketing = identity.version;
  return std::make_shared<BCPMCrashReporter>(identifier, version,
                                             marketing.empty() ? std::nullopt : std::optional<std::string>(marketing),
                                             config ? config : BCPMCrashReporterConfig::defaultConfiguration());
}

std::shared_ptr<BCPMCrashReporter> BCPMCrashReporter::sharedReporter() {
  static std::mutex lock;
  static std::shared_ptr<BCPMCrashReporter> shared;
  std::lock_guard<std::mutex> guard(lock);
  if (!shared) {
    auto made = initWithConfiguration(BCPMCrashReporterConfig::defaultConfiguration());
    if (!made) {
      platform::systemLog(platform::SystemLogPriority::Error, "PMCrashReporter", made.errorMessage());
      return nullptr;
    }
    shared = std::move(*made);
  }
  return shared;
}

BCPMCrashReporter::BCPMCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                                     std::optional<std::string> applicationMarketingVersion,
                                     std::shared_ptr<BCPMCrashReporterConfig> configuration)
    : config_(std::move(configuration)),
      applicationIdentifier_(std::move(applicationIdentifier)),
      applicationVersion_(std::move(applicationVersion)),
      applicationMarketingVersion_(std::move(applicationMarketingVersion)) {
  std::string folder = applicationIdentifier_;
  for (char& c : folder)
    if (c == '/') c = '_';
  crashReportDirectory_ = (platform::userCacheDirectory() / kPMCrashReporterDataDirectoryName / folder).string();
}

BCPMCrashReporter::~BCPMCrashReporter() = default;

std::string BCPMCrashReporter::queuedCrashReportDirectory() const {
  return (fs::path(crashReportDirectory_) / "queued_reports").string();
}

std::string BCPMCrashReporter::crashReportPath() const {
  return (fs::path(crashReportDirectory_) / kPMCrashReporterUsualReportName).string();
}

bool BCPMCrashReporter::populateCrashReportDirectoryAndReturnError(platform::Error* error) const {
  for (const std::string& folder : {crashReportDirectory_, queuedCrashReportDirectory()}) {
    std::error_code ec;
    // Reports hold the process's memory: the folders are the user's alone, like every other
    // folder of the program (one made open by an earlier version is closed again).
    if (fs::symlink_status(folder, ec).type() == fs::file_type::directory) {
      fs::permissions(folder, fs::perms(0700), ec);
      continue;
    }
    auto made = platform::createDirectories(folder, 0700);
    if (!made) {
      if (error != nullptr)
        *error = platform::Error(kPMCrashPosixErrorDomain, made.error().code,
                                 "Could not create " + folder + ": " + made.error().description);
      return false;
    }
  }
  return true;
}

void BCPMCrashReporter::setCrashCallbacks(const PMCrashReporterCallbacks* callbacks) {
  if (enabled_) throw BCPMCrashReporterException("The crash reporter has alread been enabled");
  if (callbacks == nullptr || callbacks->version != 0) {
    PMCR_LOG("callbacks->version == 0");
    abort();
  }
  g_crash_context.callbacks_context = callbacks->context;
  g_crash_context.handle_signal = callbacks->handleSignal;
}

BCpmcrash_nasync_image_list_t* BCPMCrashReporter::sharedImageList() { return shared_image_list(); }

void BCPMCrashReporter::refreshLoadedImages() {
  shared_image_list();
  std::lock_guard<std::mutex> lock(g_image_mutex);
  pm_dyld_tracker_refresh(g_image_tracker);
}

bool BCPMCrashReporter::enableCrashReporterAndReturnError(platform::Error* error) {
  std::lock_guard<std::mutex> lock(g_enable_mutex);
  // The process-wide flag counts only a successful enable, so a failed attempt can be retried.
  if (g_enabled_once) {
    BCpmcrash_populate_error(error, PMCrashReporterErrorResourceBusy,
                             "A PMCrashReporter instance has already been enabled");
    return false;
  }
  if (!populateCrashReportDirectoryAndReturnError(error)) return false;

  refreshLoadedImages();
  if (!pm_report_names_prepare(&g_crash_context.report_names, crashReportDirectory_.c_str(),
                               kPMCrashReporterUsualReportName)) {
    BCpmcrash_populate_posix_error(error, ENAMETOOLONG, "Failed to create temporary path");
    return false;
  }
  BCpmcrash_log_writer_free(&g_crash_context.writer);
  BCpmcrash_log_writer_init(&g_crash_context.writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                            applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                            mapToAsyncSymbolicationStrategy(config_->symbolicationStrategy()), false);
  // Loads what backtrace() needs now, not inside the terminate handler.
  void* warm[4];
  backtrace(warm, 4);

  BCPMCrashSignalHandler& handler = BCPMCrashSignalHandler::sharedHandler();
  if (config_->signalHandlerType() == PMCrashReporterSignalHandlerTypeBSD) {
    for (int signo : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP})
      if (!handler.registerHandlerForSignal(signo, signal_handler_callback, &g_crash_context, error)) return false;
  } else if (config_->signalHandlerType() == PMCrashReporterSignalHandlerTypeMach) {
    if (!handler.registerHandlerForSignal(SIGABRT, signal_handler_callback, &g_crash_context, error)) return false;
    if (!pmcrash_reporter_enable_mach(this, &machServer_, &previousMachPorts_, error)) return false;
  }
  if (config_->shouldRegisterUncaughtExceptionHandler()) std::set_terminate(uncaught_exception_handler);
  pm_exit_end_set_hook(wait_while_another_thread_crashes);
  g_enabled_once = true;
  enabled_ = true;
  return true;
}

std::optional<std::vector<uint8_t>> BCPMCrashReporter::generateLiveReportAndReturnError(platform::Error* error) {
  return generateLiveReportWithThread(mach_thread_self(), error);
}

std::optional<std::vector<uint8_t>> BCPMCrashReporter::generateLiveReportWithThread(thread_t thread,
                                                                                    platform::Error* error) {
  refreshLoadedImages();
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/live_crash_report.XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    BCpmcrash_populate_posix_error(error, errno, "Failed to create temporary path");
    return std::nullopt;
  }
  BCpmcrash_log_writer_t writer;
  BCpmcrash_log_writer_init(&writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                            applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                            mapToAsyncSymbolicationStrategy(config_->symbolicationStrategy()), true);
  BCpmcrash_async_file_t file;
  BCpmcrash_async_file_init(&file, fd, PMCRASH_REPORT_MAX_BYTES);
  const pmcrash_log_bsd_signal_info_t bsd = {SIGTRAP, TRAP_TRACE, (uint64_t)(uintptr_t)__builtin_return_address(0)};
  const pmcrash_log_signal_info_t siginfo = {&bsd, nullptr};
  pmcrash_error_t result;
  if (pm_thread_tid(thread) == pm_crash_threads_self()) {
    LiveReportCall call = {&writer, &file, &siginfo};
    result = BCpmcrash_async_thread_state_current(live_report_callback, &call);
  } else {
    result = BCpmcrash_log_writer_write(&writer, thread, shared_image_list(), &file, &siginfo, nullptr);
  }
  BCpmcrash_log_writer_close(&writer);
  const bool closed = BCpmcrash_async_file_close(&file);
  BCpmcrash_log_writer_free(&writer);

  std::optional<std::vector<uint8_t>> data;
  if (result != PMCRASH_ERR_NONE || !closed) {
    platform::systemLog(platform::SystemLogPriority::Error, "PMCrashReporter",
                        std::string("Write failed with error ") + BCpmcrash_async_strerror(result));
    BCpmcrash_populate_error(error, PMCrashReporterErrorUnknown, "Failed to write the crash report to disk");
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      BCpmcrash_populate_error(error, PMCrashReporterErrorUnknown, "Unable to open live crash report for reading");
    else
      data = std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  if (unlink(path.c_str()) != 0)
    platform::systemLog(platform::SystemLogPriority::Error, "PMCrashReporter",
                        std::string("Failure occured deleting live crash report: ") + strerror(errno));
  return data;
}
