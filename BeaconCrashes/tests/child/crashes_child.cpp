// The child of the crash service tests: starts the telemetry with the crash service, as the
// program does, and either crashes or reports the previous run's crash.
//
//   crashes_child segv|abort|throw|testcrash
//                                    start, buffer three handled-error logs that the channel has
//                                    not stored yet, then crash that way (testcrash: the service's
//                                    own test crash)
//   crashes_child report             start, let the service send the previous run's crash, and
//                                    exit once the delegate heard it was sent (at most 20 s)
//   crashes_child drain              start, wait for the service's first pass over the reports,
//                                    send what the channels hold, tell what the delegate heard,
//                                    and exit
//   crashes_child throw-latin1       as throw, with a reason that is not UTF-8 ("caf\xe9.txt")
//   crashes_child abort-at-store     start, track twenty handled errors while the channels' queue
//                                    is held, then let the queue store them in one save and abort
//                                    as the channel reports the first of them stored: the other
//                                    nineteen are in the store and still in the crash-time buffer
//                                    (with CRASHES_CHILD_STORED_EVENTS set: twenty events too, and
//                                    the abort comes as the first event is reported stored)
//   crashes_child burst-exit         start, track forty events and twenty handled errors, and call
//                                    exit(0) at once, without any flush
//   crashes_child burst-abort        the same burst, then abort() CRASHES_CHILD_ABORT_AFTER_US
//                                    microseconds later
//   crashes_child crash-at-start     crash with SIGSEGV as soon as the crash service logs that its
//                                    exception handler is installed (a crash loop at start)
//   crashes_child fault-in-exit      start, call exit(0), and have a worker thread fault with
//                                    SIGSEGV while the main thread is inside exit(): after
//                                    CRASHES_CHILD_FAULT_DELAY_US microseconds, at the latest once
//                                    the telemetry's static objects are destroyed; it tells
//                                    "faulting" just before the fault (with
//                                    CRASHES_CHILD_HOLD_IN_LIBRARY set, exit() is held open in a
//                                    library's destructor instead, after the program's own ones;
//                                    with CRASHES_CHILD_HOLD_IN_LIBRARY=unstoppable the worker
//                                    faults only once exit() is in that destructor, where the main
//                                    thread blocks every signal: the crash reporter cannot stop it,
//                                    and it goes on to the very end of exit() during the report)
//   crashes_child overflow-in-exit   start, and call exit(0) with a recursion without end waiting in
//                                    an exit handler (CRASHES_CHILD_OVERFLOW_IN=atexit) or in a
//                                    library's destructor (=library)
//   crashes_child exit-while-in-use  start threads that use the shared ticket cache and crash
//                                    service without end, and call exit(0)
//
//   crashes_child recovered-segv     start, wait until the "CrashesBuffer" channel has finished
//                                    CRASHES_CHILD_RECOVERED logs read back from the crash-time
//                                    buffer (telling "recovered stored|refused|vetoed" for each),
//                                    then crash with SIGSEGV
//   crashes_child pages-segv         start with the analytics service, track the page "Settings"
//                                    and wait until it is stored, then track the same page again
//                                    (same properties, same millisecond) while the channels' queue
//                                    is held, and crash with SIGSEGV
//
// In the segv/abort modes CRASHES_CHILD_BUFFER_ERRORS (default 3) handled errors are buffered, and
// CRASHES_CHILD_BUFFER_EVENTS events (default none; the analytics service must run).
//
// With CRASHES_CHILD_QUIT_ON_REFUSAL set (drain mode) the child quits as soon as the server has
// answered every batch it sent, the crash log's among them, with a refusal that will be retried
// later (a launch the user ends before any retry); it tells "refused" then.
//
// With CRASHES_CHILD_KILL_AT=k (report mode) the child kills itself with SIGKILL at the k-th
// telemetry message after "Saving log, type: appleError" (k = 0: that message), unless the crash
// log's batch is being sent by then; it tells "nokill" when it got there without a kill.
//
// With CRASHES_CHILD_TAKEOVER_DIE_AT=k the child dies at the k-th telemetry message of the
// take-over of the previous runs' reports (k = 0: "The application crashed in the last session.",
// before any file of it is touched; every later message of the take-over comes before a file
// operation), by SIGKILL, or with CRASHES_CHILD_TAKEOVER_DIE_BY=fault by a fault in another thread;
// it tells "nokill" when the take-over ended first.
//
// With CRASHES_CHILD_FD_LIMIT=n the child may hold at most n descriptors open (its soft limit),
// as under the usual limit of a desktop session.
//
// With CRASHES_CHILD_STORE_BYTES=n the telemetry's store holds at most n bytes (set before start).
//
// With CRASHES_CHILD_HOLD_AT_END=<fifo> (drain mode) the child, done, tells "ready" and waits for
// something written to the FIFO before it exits: the test looks at the running process meanwhile.
//
// With CRASHES_CHILD_END_AT=<text> the child ends at the first telemetry message that contains the
// text, by abort() (a fault of the code there), or by SIGKILL with CRASHES_CHILD_END_BY=kill (the
// system's end of a process whose memory ran out); it tells "ending" first.
//
// With CRASHES_CHILD_HOLD_PASS set (drain mode) the processing pass is held at its first report
// that does not decode (on its own thread) while the main thread tracks a handled error; the
// child tells "tracked while the pass is held", or "tracking waited for the pass" when the
// tracking has not returned within 20 seconds, and lets the pass go on. CRASHES_CHILD_PASS_WAIT_S
// (drain mode) is how long the child waits for the first pass to end (20 s by default), and
// CRASHES_CHILD_FLUSH_S how long it waits for the replies to what it sends before it exits (10 s).
//
// With CRASHES_CHILD_HOLD_ATTACHMENTS=k (drain mode) the processing pass is held as it asks the
// delegate for the attachments of its k-th report (on its own thread) while the main thread tracks
// an event "DuringThePass"; the child tells "the event arrived while the pass is held" once the
// collector has taken that event, or "the event waited for the pass" when it has not within 30
// seconds, and lets the pass go on.
// With CRASHES_CHILD_EXPECT_SENT=n (drain mode) the child waits, after the first pass, until the
// collector has taken n crash logs (as long as it waits for the pass), and tells "crash logs sent
// K" with the count it got to.
// With CRASHES_CHILD_COUNT_DECODES set the child tells, as it ends (drain mode), "crash logs decoded
// K": how many crash logs were read back from their archives (out of the store) in this launch.
//
// With CRASHES_CHILD_FAIL_OPEN=<text>:<errno> every open() of a path containing <text> fails with
// that errno in this launch (a read that fails at one launch).
//
// With CRASHES_CHILD_GO=<fifo> (the crashing modes) the child tells "ready" once its logs are
// buffered, and crashes when something is written to the FIFO: copies crash together, or in turn.
// In the drain mode it tells "ready" before it starts the telemetry, and starts it then: launches
// at the same instant.
//
// With CRASHES_CHILD_TAKEOVER_WAIT=<fifo> the take-over holds at its copy of the first report (read,
// neither copied nor removed), the child telling "pid N" and "ready", until something is written
// to the FIFO: another launch meanwhile meets a report being taken over.
// With CRASHES_CHILD_PROCESSING_WAIT=<fifo> the processing of the reports holds in the same way
// once it has decoded them all, before it asks the delegate about the first or sends any: another
// launch meanwhile meets copies being processed.
// With CRASHES_CHILD_STORED_WAIT=<fifo> the channels' queue holds in the same way once the first
// crash log is in the store, before its channel has reported it stored: another launch meanwhile
// may send it.
// With CRASHES_CHILD_RECOVERED_WAIT=<fifo> (drain mode) the channels' queue holds in the same way
// once the first log read back from the crash-time buffer is in the store, before the crash
// service has heard it stored: another launch meanwhile may send it.
// With CRASHES_CHILD_NAMING_WAIT=<fifo> the first temporary file given a name in "crashes" (the
// take-over's copy of a report, written whole) holds just before it is named, the child telling
// "naming <path>" and "ready": the test can put another file at that name meanwhile.
//
// With CRASHES_CHILD_NOREPLACE_ERRNO=<n> every renameat2() with RENAME_NOREPLACE fails with errno n
// (22, EINVAL: as on NFS, CIFS and FUSE file systems), and with CRASHES_CHILD_LINK_ERRNO=<n> every
// link() does (1, EPERM: a file system without hard links).
//
// With CRASHES_CHILD_ANALYTICS set the analytics service starts too (always in the burst modes),
// and every event a channel prepares is told as "event <id>".
// With CRASHES_CHILD_ANALYTICS_LATER set the crash service starts alone and the analytics service
// right after, in a call of its own.
//
// Environment: XDG_DATA_HOME, XDG_CACHE_HOME (the telemetry's and the crash reporter's folders),
// CRASHES_CHILD_LOG_URL (the loopback server), CRASHES_CHILD_VERBOSE (set: every telemetry message
// on standard error), CRASHES_CHILD_SIGNALS (set: plain signal handlers
// instead of the Mach exception server), CRASHES_CHILD_OUT (a file for what the child
// tells the test: "pid N", "buffered <id>", "asked <incident id>", "sent <incident id>").
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Beacon/BCBeacon.h"
#include "Beacon/Internals/Channel/BCChannelGroupDefault.h"
#include "Beacon/Internals/Channel/BCCollectorChannelDelegate.h"
#include "Beacon/Internals/Channel/BCChannelUnitDefault.h"
#include "Beacon/Internals/Model/BCTicketCache.h"
#include "Beacon/Internals/Util/BCClock.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "BeaconAnalytics/BCAnalytics.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconCrashes/BCCrashes.h"
#include "BeaconCrashes/Internals/Util/BCCrashesLogBuffer.h"
#include "BeaconCrashes/Model/BCAppleErrorLog.h"
#include "BeaconCrashes/Model/BCWrapperException.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "platform/exec/executor.h"

// The sanitizer's fault handlers would stand before the crash reporter and end the child with
// their own report; this child must die by the signal itself.
#define CRASHES_CHILD_SANITIZER_OPTIONS \
  "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1"
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return CRASHES_CHILD_SANITIZER_OPTIONS; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return CRASHES_CHILD_SANITIZER_OPTIONS; }
#endif

namespace {

constexpr const char* kSecret = "5f2a8c31-7e4d-4b90-a6c2-19d3e8f07b54";

void tell(const std::string& line) {
  const char* path = std::getenv("CRASHES_CHILD_OUT");
  if (path == nullptr) return;
  FILE* out = std::fopen(path, "a");
  if (out == nullptr) return;
  std::fprintf(out, "%s\n", line.c_str());
  std::fclose(out);
}

// Holds the processing pass as it asks for the attachments of its k-th report
// (CRASHES_CHILD_HOLD_ATTACHMENTS), until the main thread lets it go.
struct AttachmentsHold {
  int at = 0;  // 0: never
  int asked = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
};
AttachmentsHold& attachmentsHold() {
  static auto* const hold = new AttachmentsHold;
  return *hold;
}

class TellingDelegate : public BCCrashesDelegate {
 public:
  std::atomic<bool> sent{false};
  std::optional<std::vector<BCErrorAttachmentLogPtr>> attachmentsWithCrashes(BCCrashes&,
                                                                             const BCErrorReportPtr&) override {
    AttachmentsHold& hold = attachmentsHold();
    std::unique_lock lock(hold.mutex);
    if (++hold.asked != hold.at) return std::nullopt;
    hold.held = true;
    hold.changed.notify_all();
    hold.changed.wait(lock, [&hold] { return hold.released; });
    return std::nullopt;
  }
  std::optional<bool> crashesShouldProcessErrorReport(BCCrashes&, const BCErrorReportPtr& report) override {
    tell("asked " + report->incidentIdentifier().value_or(""));
    return true;
  }
  void crashesDidSucceedSendingErrorReport(BCCrashes&, const BCErrorReportPtr& report) override {
    tell("sent " + report->incidentIdentifier().value_or(""));
    sent = true;
  }
};

}  // namespace

// In the child's own library (crashes_child_exit_library.cpp).
extern "C" void crashes_child_library_hold_exit_until(const char* reportPath, bool blockSignals);
extern "C" bool crashes_child_library_holds_exit();
extern "C" void crashes_child_library_overflow_at_unload();

// Recurses until the stack runs out (the flag, always set, only hides that from the compiler).
volatile bool crashesChildRecursing = true;
volatile int crashesChildRecursionSink = 0;
extern "C" __attribute__((noinline)) int crashes_child_recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (!crashesChildRecursing) return pad[0];
  return crashes_child_recurse(depth + 1) + pad[0];
}

extern "C" __attribute__((noinline)) void crashes_child_segv() {
  volatile std::uintptr_t where = 0x10;
  *reinterpret_cast<volatile int*>(where) = 1;
  asm volatile("nop");
}

extern "C" __attribute__((noinline)) void crashes_child_abort() {
  abort();
  asm volatile("nop");
}

extern "C" __attribute__((noinline)) void crashes_child_throw() {
  throw std::runtime_error("thrown by the crashes child");
  asm volatile("nop");
}

extern "C" __attribute__((noinline)) void crashes_child_throw_latin1() {
  throw std::runtime_error("caf\xe9.txt");
  asm volatile("nop");
}

// Every open() of a path containing a given text fails (CRASHES_CHILD_FAIL_OPEN): the program's
// own calls reach this definition, which stands before the C library's.
namespace {
int openFailure(const char* path) {
  static const char* const wanted = std::getenv("CRASHES_CHILD_FAIL_OPEN");
  if (wanted == nullptr || path == nullptr) return 0;
  const char* colon = std::strrchr(wanted, ':');
  if (colon == nullptr ||
      std::string_view(path).find(std::string_view(wanted, colon - wanted)) == std::string_view::npos)
    return 0;
  return std::atoi(colon + 1);
}
using OpenFunction = int (*)(const char*, int, ...);
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (const int err = openFailure(path); err != 0) {
    errno = err;
    return -1;
  }
  static const auto next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open"));
  return next(path, flags, mode);
}

namespace {

// Dies at the k-th message of the take-over (see the top of this file).
void dieInTakeOver(long k, bool byFault) {
  static long counted = -1, target = 0;
  static bool fault = false;
  target = k;
  fault = byFault;
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  BCLogger::setLogHandler([](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                             const char* file, const char* function, std::uint32_t line) {
    const std::string text = message();
    BCLogger::defaultLogHandler([&text] { return text; }, level, tag, file, function, line);
    if (counted == -2) return;
    if (text == "The crash reports of the last session are taken over." ||
        text.rfind("Crashes service has been enabled", 0) == 0) {
      counted = -2;
      tell("nokill");
      return;
    }
    if (counted < 0 && text != "The application crashed in the last session.") return;
    if (++counted < target) return;
    if (!fault) ::kill(::getpid(), SIGKILL);
    std::thread([] { crashes_child_segv(); }).detach();
    for (;;) pause();
  });
}

void trackHandledErrors(int count, const std::string& type);

// Ends the process at the first message containing `text` (see the top of this file).
void endAtMessage(const char* text, bool byKill) {
  static std::string wanted;
  static bool kill = false;
  wanted = text;
  kill = byKill;
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  BCLogger::setLogHandler([](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                             const char* file, const char* function, std::uint32_t line) {
    const std::string text = message();
    BCLogger::defaultLogHandler([&text] { return text; }, level, tag, file, function, line);
    if (text.find(wanted) == std::string::npos) return;
    tell("ending");
    if (kill) ::kill(::getpid(), SIGKILL);
    crashes_child_abort();
  });
}

// Holds the processing pass at its first report that does not decode (CRASHES_CHILD_HOLD_PASS).
struct PassHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
};
const std::thread::id mainThread = std::this_thread::get_id();
PassHold& passHold() {
  static auto* const hold = new PassHold;
  return *hold;
}
void holdPassAtFirstReport() {
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  BCLogger::setLogHandler([](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                             const char* file, const char* function, std::uint32_t line) {
    const std::string text = message();
    BCLogger::defaultLogHandler([&text] { return text; }, level, tag, file, function, line);
    if (text.rfind("Crash report found but couldn't parse it", 0) != 0 &&
        text.rfind("Couldn't parse crash report", 0) != 0)
      return;
    // The pass's own thread: the launch may take a few reports over itself.
    if (std::this_thread::get_id() == mainThread) return;
    PassHold& hold = passHold();
    std::unique_lock lock(hold.mutex);
    if (hold.held) return;
    hold.held = true;
    hold.changed.notify_all();
    hold.changed.wait(lock, [&hold] { return hold.released; });
  });
}
// The main thread's side: once the pass is held, a handled error is tracked (its buffering takes
// the service's lock), then the pass goes on.
void trackWhileThePassIsHeld() {
  PassHold& hold = passHold();
  {
    std::unique_lock lock(hold.mutex);
    if (!hold.changed.wait_for(lock, std::chrono::seconds(30), [&hold] { return hold.held; })) {
      tell("the pass never held");
      return;
    }
  }
  auto tracked = std::async(std::launch::async, [] { trackHandledErrors(1, "TrackedWhileHeld"); });
  tell(tracked.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? "tracked while the pass is held"
                                                                               : "tracking waited for the pass");
  std::lock_guard lock(hold.mutex);
  hold.released = true;
  hold.changed.notify_all();
}

// Tells "ready" once it listens on the FIFO that `variable` names, and returns when something is
// written to it (at once without the variable): the test lets copies go together, or in turn.
void waitOnFifo(const char* variable) {
  const char* fifo = std::getenv(variable);
  if (fifo == nullptr) return;
  const int fd = ::open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  tell("ready");
  pollfd wait = {fd, POLLIN, 0};
  while (fd >= 0 && ::poll(&wait, 1, -1) < 0 && errno == EINTR) {}
}

// Holds the service at the first telemetry message that starts with `prefix`, telling the pid
// first, until something is written to the FIFO that `variable` names: the take-over at its copy
// of the first report ("Saving crash report ", the report read and not yet copied nor removed,
// CRASHES_CHILD_TAKEOVER_WAIT), or the processing once every report is decoded ("Crash reports
// found", CRASHES_CHILD_PROCESSING_WAIT).
void holdAtMessage(const char* prefix, const char* variable) {
  static const char* heldPrefix = nullptr;
  static const char* heldVariable = nullptr;
  heldPrefix = prefix;
  heldVariable = variable;
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  BCLogger::setLogHandler([](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                             const char* file, const char* function, std::uint32_t line) {
    static bool held = false;
    const std::string text = message();
    BCLogger::defaultLogHandler([&text] { return text; }, level, tag, file, function, line);
    if (held || text.rfind(heldPrefix, 0) != 0) return;
    held = true;
    tell("pid " + std::to_string(getpid()));
    waitOnFifo(heldVariable);
  });
}

// Holds the channels' queue once the first crash log is saved, until something is written to the
// FIFO of CRASHES_CHILD_STORED_WAIT (telling the pid first): the save's message comes after its
// commit and before the channel reports the log stored.
void holdOnceCrashLogStored() {
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  BCLogger::setLogHandler([](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                             const char* file, const char* function, std::uint32_t line) {
    static std::atomic<int> stage{0};  // 0: no crash log saved yet, 1: one being saved, 2: held
    const std::string text = message();
    BCLogger::defaultLogHandler([&text] { return text; }, level, tag, file, function, line);
    if (stage == 0 && text.rfind("Saving log, type: appleError", 0) == 0) stage = 1;
    const bool saved = text.rfind("Log is stored with id", 0) == 0 ||
                       text.find("log(s) stored in one transaction.") != std::string::npos;
    if (stage != 1 || !saved) return;
    stage = 2;
    tell("pid " + std::to_string(getpid()));
    waitOnFifo("CRASHES_CHILD_STORED_WAIT");
  });
}

}  // namespace

// The first temporary file given a name in "crashes" holds before it is named
// (CRASHES_CHILD_NAMING_WAIT): whichever call names it (rename, renameat2 or link), the program's
// own calls reach these definitions before the C library's.
namespace {
void holdBeforeNaming(const char* from, const char* to) {
  static std::atomic<bool> held{false};
  if (std::getenv("CRASHES_CHILD_NAMING_WAIT") == nullptr || from == nullptr || to == nullptr) return;
  const std::filesystem::path target(to);
  if (std::string_view(from).find(".tmp-") == std::string_view::npos || target.parent_path().filename() != "crashes" ||
      held.exchange(true))
    return;
  tell("naming " + target.string());
  waitOnFifo("CRASHES_CHILD_NAMING_WAIT");
}
// The errno a call answers as the home folder's file system would (see the top of this file); 0:
// the call goes through.
int refusedBy(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::atoi(value) : 0;
}
}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  holdBeforeNaming(from, to);
  static const auto next = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  return next(from, to);
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept {
  holdBeforeNaming(from, to);
  if (const int refused = refusedBy("CRASHES_CHILD_NOREPLACE_ERRNO"); refused != 0 && (flags & RENAME_NOREPLACE) != 0) {
    errno = refused;
    return -1;
  }
  static const auto next =
      reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned int)>(dlsym(RTLD_NEXT, "renameat2"));
  return next(fromFolder, from, toFolder, to, flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
  holdBeforeNaming(from, to);
  if (const int refused = refusedBy("CRASHES_CHILD_LINK_ERRNO"); refused != 0) {
    errno = refused;
    return -1;
  }
  static const auto next = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "link"));
  return next(from, to);
}

namespace {

// Counts the telemetry's messages from the crash log's save on and dies at the k-th: a kill -9 at
// a point of the program's own sequence, whichever thread gets there. Never while a batch is out
// to the server: a kill between the server's receipt and the reply would deliver the batch again
// at the next launch whatever the program does, so such a point moves to the first message after
// the reply has been dealt with (the reply's message comes before the batch leaves the store, so
// the batch counts as out until the next message of the thread that handled the reply). One lock
// over the whole handler keeps a send from starting while the kill is on its way.
void killAtMessage(long k) {
  static std::mutex mutex;
  static long counted = -1, target = 0;
  static int inFlight = 0;
  static bool sending = false;
  static std::optional<std::thread::id> replyThread;
  target = k;
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  BCLogger::setLogHandler([](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                             const char* file, const char* function, std::uint32_t line) {
    const std::string text = message();
    BCLogger::defaultLogHandler([&text] { return text; }, level, tag, file, function, line);
    std::lock_guard hold(mutex);
    if (sending) return;
    if (text.rfind("Sending ", 0) == 0 && text.find("group Id: Crashes,") != std::string::npos) {
      sending = true;
      tell("nokill");
      return;
    }
    if (replyThread && *replyThread == std::this_thread::get_id()) {
      replyThread.reset();
      if (inFlight > 0) --inFlight;
    }
    if (text.rfind("Sending 1/", 0) == 0) ++inFlight;
    if (text.rfind("Log(s) sent with ", 0) == 0) replyThread = std::this_thread::get_id();
    if (counted < 0 && text.rfind("Saving log, type: appleError", 0) != 0) return;
    if (++counted >= target && inFlight == 0) ::kill(::getpid(), SIGKILL);
  });
}

// Watches the telemetry's messages for the server's answers: `refused()` is true once every batch
// sent so far was answered with a failure that waits for a retry, the crash log's batch among
// them. A batch says "Sending 1/n" once as it leaves; each refused call says "Call attempt #i
// failed" as its retry is armed.
class RefusalWatch {
 public:
  void install() {
    BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
    BCLogger::setLogHandler([this](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                                   const char* file, const char* function, std::uint32_t line) {
      const std::string text = message();
      BCLogger::defaultLogHandler([&text] { return text; }, level, tag, file, function, line);
      std::lock_guard hold(mutex_);
      if (text.rfind("Sending 1/", 0) == 0) {
        ++sent_;
        if (text.find("group Id: Crashes,") != std::string::npos) crashSent_ = true;
      } else if (text.rfind("Call attempt #", 0) == 0 && text.find(" failed with status code: ") != std::string::npos) {
        ++refused_;
      }
      if (crashSent_ && refused_ >= sent_) answered_.notify_all();
    });
  }
  // Waits for the refusals, at most `limit`; whether they came.
  bool waitForRefusals(std::chrono::seconds limit) {
    std::unique_lock hold(mutex_);
    return answered_.wait_for(hold, limit, [this] { return crashSent_ && refused_ >= sent_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  int sent_ = 0, refused_ = 0;
  bool crashSent_ = false;
};

// Crashes on the thread that logs "Exception handler successfully initialized.", the line the
// service writes right after the engine was enabled.
void crashAtStart() {
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  BCLogger::setLogHandler([](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                             const char* file, const char* function, std::uint32_t line) {
    const std::string text = message();
    BCLogger::defaultLogHandler([&text] { return text; }, level, tag, file, function, line);
    if (text.rfind("Exception handler successfully initialized", 0) == 0) {
      tell("pid " + std::to_string(getpid()));
      crashes_child_segv();
    }
  });
}

// A worker that faults while the main thread runs exit(). The last of exit()'s work in this
// program (holdExitUntilFaulted, run after every static object is destroyed) holds exit() open
// until the worker has faulted and the crash reporter has begun its report (its file exists), so
// the fault always lands inside exit(), early or late by the delay, and the rest of exit() runs
// while the report is written (or the library's destructor does, after the program's last wait
// for a crash in progress). The worker tells "faulting" just before it faults.
std::atomic<bool> exitBegun{false}, faulting{false};
char reportPath[4096];
int toldFd = -1;
bool unstoppableInLibrary() {
  const char* hold = std::getenv("CRASHES_CHILD_HOLD_IN_LIBRARY");
  return hold != nullptr && std::string(hold) == "unstoppable";
}
void faultInExit(long delayMicroseconds) {
  std::thread([delayMicroseconds] {
    while (!exitBegun) std::this_thread::sleep_for(std::chrono::microseconds(100));
    while (unstoppableInLibrary() && !crashes_child_library_holds_exit()) std::this_thread::yield();
    if (delayMicroseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
    faulting = true;
    static const char line[] = "faulting\n";
    if (toldFd >= 0) (void)!::write(toldFd, line, sizeof line - 1);
    crashes_child_segv();
  }).detach();
}

bool holdInProgram = true;

__attribute__((destructor)) void holdExitUntilFaulted() {
  if (!exitBegun || !holdInProgram) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(faulting && ::access(reportPath, F_OK) == 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void exitWhileFaulting() {
  const auto reporter = BCCrashes::sharedInstance()->pmCrashReporter();
  const std::string path = reporter ? reporter->crashReportPath() : std::string();
  std::snprintf(reportPath, sizeof reportPath, "%s", path.c_str());
  if (const char* out = std::getenv("CRASHES_CHILD_OUT")) toldFd = ::open(out, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (std::getenv("CRASHES_CHILD_HOLD_IN_LIBRARY") != nullptr) {
    holdInProgram = false;
    crashes_child_library_hold_exit_until(reportPath, unstoppableInLibrary());
  }
  exitBegun = true;
  std::exit(0);
}

// Threads that use the process-wide ticket cache and crash service without end while the main
// thread runs exit(): what they reach must outlive exit()'s destruction of static objects. Once
// every static object is gone, exit() is held open until the threads have gone a thousand more
// rounds each.
std::atomic<bool> inUseAtExit{false};
std::atomic<unsigned long> inUseRounds{0};
constexpr int kInUseThreads = 4;

__attribute__((destructor)) void holdExitWhileInUse() {
  if (!inUseAtExit) return;
  const unsigned long until = inUseRounds + 1000ul * kInUseThreads;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (inUseRounds < until && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
}

[[noreturn]] void exitWhileInUse() {
  for (int i = 0; i < 64; ++i) BCTicketCache::sharedInstance().setTicket("ticket", "key " + std::to_string(i));
  (void)BCCrashes::sharedInstance();
  static std::atomic<int> running{0};
  for (int t = 0; t < kInUseThreads; ++t) {
    std::thread([t] {
      running++;
      for (unsigned i = 0;; ++i) {
        BCTicketCache& cache = BCTicketCache::sharedInstance();
        const std::string key = "key " + std::to_string((i * kInUseThreads + t) % 64);
        cache.setTicket(cache.ticketFor(key) ? std::nullopt : std::optional<std::string>("ticket"), key);
        (void)BCCrashes::sharedInstance();
        inUseRounds++;
      }
    }).detach();
  }
  while (running < kInUseThreads) std::this_thread::yield();
  tell("pid " + std::to_string(getpid()));
  inUseAtExit = true;
  std::exit(0);
}

// Plants, just before the crash, what a test names: a FIFO nobody reads, or a link. A bare file
// name is one in this copy's own folder of crash-time buffer files (told as "buffer-folder").
void plantBeforeCrash() {
  const std::string own = std::filesystem::path(BCCrashesLogBuffer::bufferPath(0)).parent_path().string();
  const auto where = [&own](const std::string& name) {
    return name.find('/') == std::string::npos ? own + "/" + name : name;
  };
  if (const char* fifo = std::getenv("CRASHES_CHILD_PLANT_FIFO")) {
    tell("buffer-folder " + own);
    ::unlink(where(fifo).c_str());
    ::mkfifo(where(fifo).c_str(), 0600);
  }
  if (const char* link = std::getenv("CRASHES_CHILD_PLANT_LINK")) {
    const std::string planted = link;  // "<path>=<target>"
    const auto eq = planted.find('=');
    if (eq != std::string::npos) {
      const std::string path = where(planted.substr(0, eq));
      ::unlink(path.c_str());
      if (::symlink(planted.substr(eq + 1).c_str(), path.c_str()) != 0) tell("plant failed");
    }
  }
}

// Aborts the process when a channel reports the first log of the type stored. Added to the
// channel group after the crash service, so the service has forgotten that one log and no other.
class AbortWhenStored : public BCChannelDelegate {
 public:
  explicit AbortWhenStored(std::string type) : type_(std::move(type)) {}
  void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr& log, const std::string&) override {
    if (log && log->type() == type_) abort();
  }

 private:
  const std::string type_;
};

// Tells the id of every event a channel prepares.
class TellingEvents : public BCChannelDelegate {
 public:
  void channelDidPrepareLog(BCChannelUnitProtocol&, const BCLogPtr& log, const std::string&, std::uint64_t) override {
    if (auto* event = dynamic_cast<BCEventLog*>(log.get()); event && event->eventId())
      tell("event " + *event->eventId());
  }
};

// Tells how each log read back from the crash-time buffer finished, and lets the main thread wait
// until `expected` of them did.
class TellingRecovered : public BCChannelDelegate {
 public:
  void channelDidFinishEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr&, const std::string&,
                                     BCEnqueueOutcome outcome) override {
    if (channel.configuration()->groupId() != BCCrashes::kBufferGroupId) return;
    tell(std::string("recovered ") + (outcome == BCEnqueueOutcome::Stored    ? "stored"
                                      : outcome == BCEnqueueOutcome::Refused ? "refused"
                                                                             : "vetoed"));
    std::lock_guard hold(mutex_);
    ++finished_;
    changed_.notify_all();
  }
  bool waitFor(int expected, std::chrono::seconds limit) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return finished_ >= expected; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int finished_ = 0;
};

// Holds the channels' queue at the first log of the "CrashesBuffer" channel that is stored, before
// the crash service hears of it (CRASHES_CHILD_RECOVERED_WAIT): added to the channel group before
// the service, it is told first.
class HoldWhenRecoveredStored : public BCChannelDelegate {
 public:
  void channelDidFinishEnqueueingLog(BCChannelUnitProtocol& channel, const BCLogPtr&, const std::string&,
                                     BCEnqueueOutcome outcome) override {
    if (held_ || outcome != BCEnqueueOutcome::Stored || channel.configuration()->groupId() != BCCrashes::kBufferGroupId)
      return;
    held_ = true;
    tell("pid " + std::to_string(getpid()));
    waitOnFifo("CRASHES_CHILD_RECOVERED_WAIT");
  }

 private:
  bool held_ = false;  // the channels' queue only
};

// Gives every page one fixed time stamp, so that two pages tracked one after the other fall in the
// same millisecond as they may in a program; tells when a page was stored.
class SameMillisecondPages : public BCChannelDelegate {
 public:
  void channelPrepareLog(BCChannelUnitProtocol&, const BCLogPtr& log) override {
    if (log && log->type() == "page") log->setTimestamp(kWhen);
  }
  void channelDidFinishEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr& log, const std::string&,
                                     BCEnqueueOutcome outcome) override {
    if (!log || log->type() != "page" || outcome != BCEnqueueOutcome::Stored) return;
    std::lock_guard hold(mutex_);
    ++stored_;
    changed_.notify_all();
  }
  bool waitForStored(int expected, std::chrono::seconds limit) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return stored_ >= expected; });
  }

 private:
  static inline const platform::Date kWhen = BCNow();
  std::mutex mutex_;
  std::condition_variable changed_;
  int stored_ = 0;
};

// Counts the logs the collector took, by type, and lets a thread wait for a number of them.
class SentLogs : public BCChannelDelegate {
 public:
  void channelDidSucceedSendingLog(BCChannelUnitProtocol&, const BCLogPtr& log) override {
    if (!log) return;
    std::lock_guard hold(mutex_);
    ++sent_[log->type().value_or("")];
    changed_.notify_all();
  }
  // Whether `expected` logs of the type were taken within `limit`; `got` receives the count.
  bool waitFor(const std::string& type, int expected, std::chrono::seconds limit, int* got = nullptr) {
    std::unique_lock hold(mutex_);
    const bool reached = changed_.wait_for(hold, limit, [&] { return sent_[type] >= expected; });
    if (got != nullptr) *got = sent_[type];
    return reached;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> sent_;
};

// Crash logs read back from their archives (CRASHES_CHILD_COUNT_DECODES): the class registry makes
// each one's object, with this maker in place of the service's own.
std::atomic<long> crashLogsDecoded{0};
void countCrashLogDecodes() {
  BCCrashesModelClasses::registerAll();
  platform::ArchiveRegistry::shared().registerClass("BCAppleErrorLog", [] {
    ++crashLogsDecoded;
    return std::make_shared<BCAppleErrorLog>();
  });
}

// The main thread's side of CRASHES_CHILD_HOLD_ATTACHMENTS: once the pass is held, an event is
// tracked and the collector waited for, then the pass goes on.
void trackEventWhileThePassIsHeld(SentLogs& sent) {
  AttachmentsHold& hold = attachmentsHold();
  {
    std::unique_lock lock(hold.mutex);
    if (!hold.changed.wait_for(lock, std::chrono::seconds(30), [&hold] { return hold.held; })) {
      tell("the pass never held");
      return;
    }
  }
  // On a thread of its own: the tracking itself may wait for the pass.
  auto tracked = std::async(std::launch::async, [] { BCAnalytics::trackEvent("DuringThePass"); });
  tell(sent.waitFor("event", 1, std::chrono::seconds(30)) ? "the event arrived while the pass is held"
                                                          : "the event waited for the pass");
  {
    std::lock_guard lock(hold.mutex);
    hold.released = true;
    hold.changed.notify_all();
  }
  tracked.wait();
}

// Holds the channels' queue for good: what is enqueued after is prepared (and buffered) but never
// stored.
void holdChannelsQueue() {
  std::promise<void> held;
  BCCrashes::sharedInstance()->channelUnit()->logsDispatchQueue()->async([&held] {
    held.set_value();
    for (;;) pause();
  });
  held.get_future().wait();
}

int envNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

void trackHandledErrors(int count, const std::string& type) {
  auto crashes = BCCrashes::sharedInstance();
  for (int i = 0; i < count; ++i) {
    auto exception = std::make_shared<BCException>();
    exception->type = type;
    exception->message = type + " " + std::to_string(i);
    if (auto id = crashes->trackModelException(exception, std::nullopt, std::nullopt)) tell("buffered " + *id);
  }
}

void trackEvents(int count) {
  for (int i = 0; i < count; ++i)
    BCAnalytics::trackEvent("burst " + std::to_string(i), BCAnalytics::StringProperties{{"index", std::to_string(i)}});
}

// A program's burst of logs just before it ends: forty events and twenty handled errors, then
// exit(0) with no flush (the static objects go while the channels' queue still saves), or abort()
// a moment later.
int burst(bool abortAfter) {
  if (std::getenv("CRASHES_CHILD_LOG_HANDLER") != nullptr)
    BCLogger::setLogHandler([](const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                               const char* file, const char* function, std::uint32_t line) {
      BCLogger::defaultLogHandler(message, level, tag, file, function, line);
    });
  trackEvents(40);
  trackHandledErrors(20, "BurstError");
  if (!abortAfter) std::exit(0);
  const char* after = std::getenv("CRASHES_CHILD_ABORT_AFTER_US");
  std::this_thread::sleep_for(std::chrono::microseconds(after ? std::atol(after) : 0));
  abort();
}

// Tracks twenty handled errors that one save stores together, and aborts between that save and
// the service's hearing of the second of them.
int abortAtStore() {
  auto crashes = BCCrashes::sharedInstance();
  auto queue = crashes->channelUnit()->logsDispatchQueue();
  std::promise<void> held;
  auto release = std::make_shared<std::promise<void>>();
  queue->async([&held, released = release->get_future().share()] {
    held.set_value();
    released.wait();
  });
  held.get_future().wait();
  const bool events = std::getenv("CRASHES_CHILD_STORED_EVENTS") != nullptr;
  if (events) trackEvents(20);
  trackHandledErrors(20, "StoredError");
  // Never destroyed: the group holds its delegates weakly.
  static const auto aborter = std::make_shared<AbortWhenStored>(events ? "event" : "handledError");
  BCBeacon::sharedInstance()->channelGroup()->addDelegate(aborter);
  release->set_value();
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (const char* limit = std::getenv("CRASHES_CHILD_FD_LIMIT")) {
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = std::min<rlim_t>(std::strtoul(limit, nullptr, 10), descriptors.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0) return 7;
  }
  const std::string mode = argv[1];
  auto delegate = std::make_shared<TellingDelegate>();
  if (const int bytes = envNumber("CRASHES_CHILD_STORE_BYTES", 0); bytes > 0)
    BCBeacon::sharedInstance()->setMaxStorageSize(bytes, nullptr);
  if (const char* url = std::getenv("CRASHES_CHILD_LOG_URL")) BCBeacon::sharedInstance()->setLogUrl(url);
  if (std::getenv("CRASHES_CHILD_SIGNALS") != nullptr) BCCrashes::disableMachExceptionHandler();
  if (const char* k = std::getenv("CRASHES_CHILD_KILL_AT")) killAtMessage(std::atol(k));
  if (const char* k = std::getenv("CRASHES_CHILD_TAKEOVER_DIE_AT")) {
    const char* how = std::getenv("CRASHES_CHILD_TAKEOVER_DIE_BY");
    dieInTakeOver(std::atol(k), how != nullptr && std::string(how) == "fault");
  }
  if (std::getenv("CRASHES_CHILD_TAKEOVER_WAIT") != nullptr)
    holdAtMessage("Saving crash report ", "CRASHES_CHILD_TAKEOVER_WAIT");
  if (std::getenv("CRASHES_CHILD_STORED_WAIT") != nullptr) holdOnceCrashLogStored();
  if (std::getenv("CRASHES_CHILD_PROCESSING_WAIT") != nullptr)
    holdAtMessage("Crash reports found", "CRASHES_CHILD_PROCESSING_WAIT");
  if (const char* text = std::getenv("CRASHES_CHILD_END_AT")) {
    const char* how = std::getenv("CRASHES_CHILD_END_BY");
    endAtMessage(text, how != nullptr && std::string(how) == "kill");
  }
  const bool holdPass = mode == "drain" && std::getenv("CRASHES_CHILD_HOLD_PASS") != nullptr;
  if (holdPass) holdPassAtFirstReport();
  attachmentsHold().at = mode == "drain" ? envNumber("CRASHES_CHILD_HOLD_ATTACHMENTS", 0) : 0;
  if (std::getenv("CRASHES_CHILD_COUNT_DECODES") != nullptr) countCrashLogDecodes();
  if (std::getenv("CRASHES_CHILD_VERBOSE") != nullptr) BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  if (mode == "crash-at-start") crashAtStart();
  if (mode == "exit-while-in-use") exitWhileInUse();
  if (mode == "fault-in-exit") {
    const char* delay = std::getenv("CRASHES_CHILD_FAULT_DELAY_US");
    faultInExit(delay != nullptr ? std::atol(delay) : 0);
  }
  // Never destroyed: the telemetry's threads may still log while the child returns.
  static RefusalWatch* const refusals = new RefusalWatch;
  const bool quitOnRefusal = mode == "drain" && std::getenv("CRASHES_CHILD_QUIT_ON_REFUSAL") != nullptr;
  if (quitOnRefusal) refusals->install();
  const bool burstMode = mode == "burst-exit" || mode == "burst-abort";
  if (mode == "drain") waitOnFifo("CRASHES_CHILD_GO");
  // Never destroyed: the group holds its delegates weakly.
  static const auto recovered = std::make_shared<TellingRecovered>();
  if (mode == "recovered-segv") {
    // Before the services start: the crash service enqueues the logs it reads back as it starts.
    BCBeacon::configureWithAppSecret(std::string(kSecret));
    BCBeacon::sharedInstance()->channelGroup()->addDelegate(recovered);
    // The analytics service first: the crash service reads events back only once their class is
    // known.
    if (std::getenv("CRASHES_CHILD_ANALYTICS") != nullptr) BCBeacon::startService(BCAnalytics::serviceClass());
    BCBeacon::startService(BCCrashes::serviceClass());
  } else if (mode == "drain" && std::getenv("CRASHES_CHILD_RECOVERED_WAIT") != nullptr) {
    BCBeacon::configureWithAppSecret(std::string(kSecret));
    // Never destroyed: the group holds its delegates weakly.
    static const auto holdRecovered = std::make_shared<HoldWhenRecoveredStored>();
    BCBeacon::sharedInstance()->channelGroup()->addDelegate(holdRecovered);
    BCBeacon::startService(BCCrashes::serviceClass());
  } else if (std::getenv("CRASHES_CHILD_ANALYTICS_LATER") != nullptr) {
    // As a program that starts its services one at a time: the crash service reads the buffer back
    // before the analytics service has registered the classes of its logs.
    BCBeacon::start(std::string(kSecret), {BCCrashes::serviceClass()});
    BCBeacon::startService(BCAnalytics::serviceClass());
  } else if (burstMode || mode == "pages-segv" || std::getenv("CRASHES_CHILD_ANALYTICS") != nullptr) {
    BCBeacon::start(std::string(kSecret), {BCCrashes::serviceClass(), BCAnalytics::serviceClass()});
    // Never destroyed: the group holds its delegates weakly.
    static const auto events = std::make_shared<TellingEvents>();
    BCBeacon::sharedInstance()->channelGroup()->addDelegate(events);
  } else {
    BCBeacon::start(std::string(kSecret), {BCCrashes::serviceClass()});
  }
  BCCrashes::setDelegate(delegate);
  // Never destroyed: the group holds its delegates weakly.
  static const auto sentLogs = std::make_shared<SentLogs>();
  BCBeacon::sharedInstance()->channelGroup()->addDelegate(sentLogs);
  tell("pid " + std::to_string(getpid()));

  if (mode == "recovered-segv") {
    if (!recovered->waitFor(envNumber("CRASHES_CHILD_RECOVERED", 0), std::chrono::seconds(30))) return 6;
    crashes_child_segv();
    return 3;
  }

  if (mode == "pages-segv") {
    // Never destroyed: the group holds its delegates weakly.
    static const auto pages = std::make_shared<SameMillisecondPages>();
    BCBeacon::sharedInstance()->channelGroup()->addDelegate(pages);
    const BCAnalytics::StringProperties properties = {{"from", "menu"}};
    BCAnalytics::trackPage("Settings", properties);
    if (!pages->waitForStored(1, std::chrono::seconds(30))) return 6;
    holdChannelsQueue();
    BCAnalytics::trackPage("Settings", properties);
    tell("pages 2");
    crashes_child_segv();
    return 3;
  }

  if (mode == "segv" || mode == "abort" || mode == "throw" || mode == "throw-latin1" || mode == "testcrash") {
    auto crashes = BCCrashes::sharedInstance();
    // Hold the channels' queue, so the logs below are prepared (and buffered) but never stored:
    // only the crash-time buffer can bring them to the next launch.
    holdChannelsQueue();
    for (int i = 0; i < envNumber("CRASHES_CHILD_BUFFER_ERRORS", 3); ++i) {
      auto exception = std::make_shared<BCException>();
      exception->type = "BufferedError";
      exception->message = "buffered " + std::to_string(i);
      if (auto id = crashes->trackModelException(exception, std::nullopt, std::nullopt)) tell("buffered " + *id);
    }
    trackEvents(envNumber("CRASHES_CHILD_BUFFER_EVENTS", 0));
    plantBeforeCrash();
    waitOnFifo("CRASHES_CHILD_GO");
    if (mode == "segv") crashes_child_segv();
    if (mode == "abort") crashes_child_abort();
    if (mode == "throw") crashes_child_throw();
    if (mode == "throw-latin1") crashes_child_throw_latin1();
    if (mode == "testcrash") BCCrashes::generateTestCrash();
    return 3;
  }

  if (mode == "abort-at-store") return abortAtStore();
  if (burstMode) return burst(mode == "burst-abort");

  if (mode == "fault-in-exit") exitWhileFaulting();

  if (mode == "overflow-in-exit") {
    const char* where = std::getenv("CRASHES_CHILD_OVERFLOW_IN");
    if (where != nullptr && std::string(where) == "library")
      crashes_child_library_overflow_at_unload();
    else
      std::atexit([] { crashesChildRecursionSink = crashes_child_recurse(0); });
    std::exit(0);
  }

  if (mode == "drain") {
    if (holdPass) trackWhileThePassIsHeld();
    if (attachmentsHold().at > 0) trackEventWhileThePassIsHeld(*sentLogs);
    // The first pass over the reports is over once this answers; what it enqueued is stored before
    // the flush below (the channels' queue keeps order), which sends it.
    const std::chrono::seconds passWait(envNumber("CRASHES_CHILD_PASS_WAIT_S", 20));
    (void)BCCrashes::sharedInstance()->unprocessedCrashReports(passWait);
    if (const int expected = envNumber("CRASHES_CHILD_EXPECT_SENT", 0); expected > 0) {
      int got = 0;
      sentLogs->waitFor("appleError", expected, passWait, &got);
      tell("crash logs sent " + std::to_string(got));
    }
    // The channels hold back until the ingestion has heard that the network is up. The
    // collector's stay held, as no collector address is configured here: waiting for them would
    // only run out the time.
    auto group = BCBeacon::sharedInstance()->channelGroup();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool paused = true; paused && std::chrono::steady_clock::now() < until;) {
      paused = false;
      group->logsDispatchQueue()->sync([&] {
        for (const auto& unit : group->channels())
          if (!BCCollectorChannelDelegate::isCollectorGroup(unit->configuration()->groupId()))
            paused = paused || unit->paused();
      });
      if (paused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (quitOnRefusal) {
      // Sends what the channels hold, then quits once the server has refused it, however long
      // the machine takes to get there; the refused batches stay stored for the next launch.
      BCBeacon::sharedInstance()->flushBeforeExit(std::chrono::milliseconds(0));
      if (!refusals->waitForRefusals(std::chrono::seconds(50))) return 5;
      tell("refused");
      return 0;
    }
    BCBeacon::sharedInstance()->flushBeforeExit(std::chrono::seconds(envNumber("CRASHES_CHILD_FLUSH_S", 10)));
    // The delegate hears of what was sent on the main queue: what was posted there runs first.
    auto& executor = platform::Executor::shared();
    bool delivered = false;
    executor.mainQueue()->async([&delivered] { delivered = true; });
    executor.runMainUntil([&delivered] { return delivered; });
    waitOnFifo("CRASHES_CHILD_HOLD_AT_END");
    if (std::getenv("CRASHES_CHILD_COUNT_DECODES") != nullptr)
      tell("crash logs decoded " + std::to_string(crashLogsDecoded.load()));
    return 0;
  }

  if (mode == "report") {
    auto& executor = platform::Executor::shared();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::thread watcher([&] {
      while (!delegate->sent && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The buffered logs leave on their own channel within its one-second flush.
      BCBeacon::sharedInstance()->flushBeforeExit(std::chrono::seconds(5));
      executor.mainQueue()->async([&executor] { executor.stopMain(); });
    });
    executor.runMain();
    watcher.join();
    return delegate->sent ? 0 : 4;
  }
  return 2;
}
