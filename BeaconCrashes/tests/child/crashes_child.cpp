// The child of the crash service tests: starts the telemetry with the crash service, as the
// program does, and either crashes or reports the previous run's crash.
//
//   crashes_child segv|abort|throw|testcrash
//                                    start, buffer three handled-error logs that the channel has
//                                    not stored yet, then crash that way (testcrash: the service's
//                                    own test crash)
//   crashes_child report             start, let the service send the previous run's crash, and
//                                    exit once the delegate heard it was sent (at most 20 s)
//
// Environment: XDG_DATA_HOME, XDG_CACHE_HOME (the telemetry's and the crash reporter's folders),
// CRASHES_CHILD_LOG_URL (the loopback server), CRASHES_CHILD_SIGNALS (set: plain signal handlers
// instead of the Mach exception server), CRASHES_CHILD_OUT (a file for what the child
// tells the test: "pid N", "buffered <id>", "asked <incident id>", "sent <incident id>").
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "Beacon/BCBeacon.h"
#include "BeaconCrashes/BCCrashes.h"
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

class TellingDelegate : public BCCrashesDelegate {
 public:
  std::atomic<bool> sent{false};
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

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  auto delegate = std::make_shared<TellingDelegate>();
  if (const char* url = std::getenv("CRASHES_CHILD_LOG_URL")) BCBeacon::sharedInstance()->setLogUrl(url);
  if (std::getenv("CRASHES_CHILD_SIGNALS") != nullptr) BCCrashes::disableMachExceptionHandler();
  BCBeacon::start(std::string(kSecret), {BCCrashes::serviceClass()});
  BCCrashes::setDelegate(delegate);
  tell("pid " + std::to_string(getpid()));

  if (mode == "segv" || mode == "abort" || mode == "throw" || mode == "testcrash") {
    auto crashes = BCCrashes::sharedInstance();
    // Hold the channels' queue, so the logs below are prepared (and buffered) but never stored:
    // only the crash-time buffer can bring them to the next launch.
    std::promise<void> held;
    crashes->channelUnit()->logsDispatchQueue()->async([&held] {
      held.set_value();
      for (;;) pause();
    });
    held.get_future().wait();
    for (int i = 0; i < 3; ++i) {
      auto exception = std::make_shared<BCException>();
      exception->type = "BufferedError";
      exception->message = "buffered " + std::to_string(i);
      if (auto id = crashes->trackModelException(exception, std::nullopt, std::nullopt)) tell("buffered " + *id);
    }
    if (mode == "segv") crashes_child_segv();
    if (mode == "abort") crashes_child_abort();
    if (mode == "throw") crashes_child_throw();
    if (mode == "testcrash") BCCrashes::generateTestCrash();
    return 3;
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
