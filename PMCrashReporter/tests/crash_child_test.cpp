// Real crashes of a child process with the reporter enabled: the child still dies by its signal,
// and the report it leaves reads back with the crashed thread's frames equal to the backtrace()
// the child took just before crashing, and its three parked threads in their parking function.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_text_formatter.h"
#include "PMCrashReporter/tests/crash_child_support.h"

namespace {

struct CrashKind {
  const char* kind;
  int signo;
  const char* name;
  const char* code;  // null: not checked
  bool address_is_0x10;
};

const CrashKind kKinds[] = {
    {"segv", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", true}, {"fpe", SIGFPE, "SIGFPE", "FPE_INTDIV", false},
    {"bus", SIGBUS, "SIGBUS", "BUS_ADRERR", false},    {"ill", SIGILL, "SIGILL", "ILL_ILLOPN", false},
    {"abort", SIGABRT, "SIGABRT", "SI_TKILL", false},
};

// The walk of the crashed thread passes through the crashing function, and every frame after it
// (its callers) is what backtrace() saw from inside that function.
void expect_frames_match_backtrace(const CrasherRun& run, const char* crashing_function = "pmcrash_crasher_crash") {
  auto thread = crashed_thread(*run.report);
  ASSERT_TRUE(thread);
  const auto& frames = thread->stackFrames();
  size_t crashing = frames.size();
  for (size_t i = 0; i < frames.size() && crashing == frames.size(); i++)
    if (frames[i]->symbolInfo() && frames[i]->symbolInfo()->symbolName() == crashing_function) crashing = i;
  ASSERT_LT(crashing, frames.size()) << "the crashing function is not among the report's frames";
  const std::vector<uint64_t> pcs = frame_pcs(*thread);
  const std::vector<uint64_t> callers(pcs.begin() + (long)crashing + 1, pcs.end());
  ASSERT_GE(callers.size(), 3u);  // main, the C library's start, _start
  ASSERT_GE(run.backtrace.size(), callers.size());
  EXPECT_EQ(std::vector<uint64_t>(run.backtrace.end() - (long)callers.size(), run.backtrace.end()), callers);
  EXPECT_FALSE(thread->registers().empty());
  EXPECT_EQ(thread->registers()[0]->registerName(), "rip");
}

void expect_three_parked_threads(const BCPMCrashReport& report) {
  int parked = 0;
  for (const auto& thread : report.threads())
    if (!thread->crashed() && has_frame_named(*thread, "pmcrash_crasher_park")) parked++;
  EXPECT_EQ(parked, 3);
}

TEST(CrashChild, EachKindDiesByItsSignalAndLeavesItsReport) {
  for (const CrashKind& k : kKinds) {
    SCOPED_TRACE(k.kind);
    const CrasherRun run = run_crasher({k.kind});
    ASSERT_FALSE(run.timed_out);
    EXPECT_TRUE(run.died_by(k.signo)) << "status " << run.status << "\n" << run.stderr_text;
    ASSERT_TRUE(run.report) << run.report_error << "\n" << run.stderr_text;
    const auto& signal = run.report->signalInfo();
    EXPECT_EQ(signal->name(), k.name);
    if (k.code != nullptr) {
      EXPECT_EQ(signal->code(), k.code);
    }
    if (k.address_is_0x10) {
      EXPECT_EQ(signal->address(), 0x10u);
    }
    EXPECT_EQ(run.report->applicationInfo()->applicationIdentifier(), "io.kestrix.crasher");
    EXPECT_EQ(run.report->systemInfo()->operatingSystem(), 5);
    EXPECT_FALSE(run.report->machExceptionInfo());
    EXPECT_FALSE(run.report->exceptionInfo());
    expect_frames_match_backtrace(run);
    expect_three_parked_threads(*run.report);
    // Every image the crasher links is listed, the executable with its build-id.
    bool has_self = false;
    for (const auto& image : run.report->images())
      has_self = has_self || (image->imageName() == PMCRASH_CRASHER_PATH && image->hasImageUUID());
    EXPECT_TRUE(has_self);
  }
}

TEST(CrashChild, NoAllocationAtCrashTimeWhileOtherThreadsHammerTheHeapStdioAndTheLoader) {
  // The crasher's own malloc ends it with status 97 when the crashing thread allocates after the
  // crash began; a lock taken by the writer would hang it until the time limit.
  for (const char* kind : {"segv", "abort"}) {
    SCOPED_TRACE(kind);
    const CrasherRun run = run_crasher({kind, "bsd", "hammer"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << "\n" << run.stderr_text;
    ASSERT_TRUE(run.report) << run.report_error;
    EXPECT_GE(run.report->threads().size(), 10u);
    expect_frames_match_backtrace(run);
  }
}

TEST(CrashChild, StackOverflowIsReportedFromTheAlternateStackWithTheFrameCap) {
  const CrasherRun run = run_crasher({"overflow"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(run.died_by(SIGSEGV)) << run.stderr_text;
  ASSERT_TRUE(run.report) << run.report_error;
  auto thread = crashed_thread(*run.report);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->stackFrames().size(), 512u);
  size_t recursive = 0;
  for (const auto& frame : thread->stackFrames())
    recursive += frame->symbolInfo() && frame->symbolInfo()->symbolName() == "pmcrash_crasher_recurse";
  EXPECT_GE(recursive, 510u);
  EXPECT_NE(run.stderr_text.find("Terminated stack walking early: No error"), std::string::npos);
}

TEST(CrashChild, UncaughtExceptionIsRecordedAndTheProcessAborts) {
  const CrasherRun run = run_crasher({"exception"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(run.died_by(SIGABRT)) << run.stderr_text;
  ASSERT_TRUE(run.report) << run.report_error;
  ASSERT_TRUE(run.report->exceptionInfo());
  EXPECT_EQ(run.report->exceptionInfo()->exceptionName(), "std::runtime_error");
  EXPECT_EQ(run.report->exceptionInfo()->exceptionReason(), "pmcrash crasher exception");
  ASSERT_TRUE(run.report->exceptionInfo()->stackFrames());
  EXPECT_EQ(run.report->signalInfo()->name(), "SIGABRT");
}

TEST(CrashChild, TwoUncaughtExceptionsAtOnceRecordOnlyTheFirst) {
  for (int i = 0; i < 3; i++) {
    const CrasherRun run = run_crasher({"exception2"}, 30);
    ASSERT_FALSE(run.timed_out);
    EXPECT_TRUE(run.died_by(SIGABRT)) << run.stderr_text;
    ASSERT_TRUE(run.report) << run.report_error;
    ASSERT_TRUE(run.report->exceptionInfo());
    EXPECT_EQ(run.report->exceptionInfo()->exceptionName(), "std::runtime_error");
    EXPECT_EQ(run.report->exceptionInfo()->exceptionReason().rfind("thrown by thread ", 0), 0u);
    int crashed = 0;
    for (const auto& thread : run.report->threads()) {
      crashed += thread->crashed();
      // Only the thread whose exception is recorded aborts; the other one waits for the end.
      EXPECT_EQ(has_frame_named(*thread, "abort"), thread->crashed()) << "thread " << thread->threadNumber();
    }
    EXPECT_EQ(crashed, 1);
  }
}

TEST(CrashChild, AnIgnoredFaultStillEndsTheProcessInsteadOfLooping) {
  // SIG_IGN for a fault the kernel raised would run the faulting instruction again forever.
  const CrasherRun run = run_crasher({"segv", "bsd", "prev-ign"}, 30);
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(run.died_by(SIGSEGV)) << run.stderr_text;
  ASSERT_TRUE(run.report) << run.report_error;
}

TEST(CrashChild, APreviousHandlerGetsTheSignalAfterTheReportAndCanRepairTheFault) {
  const CrasherRun run = run_crasher({"repair", "bsd", "prev-repair"}, 30);
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status << "\n"
                                                                     << run.stderr_text;
  ASSERT_TRUE(run.report) << run.report_error;
  EXPECT_EQ(run.report->signalInfo()->name(), "SIGSEGV");
  EXPECT_EQ(run.report->signalInfo()->code(), "SEGV_ACCERR");
}

TEST(CrashChild, TwoThreadsCrashingAtOnceWriteOneWholeReport) {
  for (int i = 0; i < 5; i++) {
    const CrasherRun run = run_crasher({"double"}, 30);
    ASSERT_FALSE(run.timed_out);
    EXPECT_TRUE(run.died_by(SIGSEGV)) << run.stderr_text;
    ASSERT_TRUE(run.report) << run.report_error;
    int crashed = 0;
    for (const auto& thread : run.report->threads()) crashed += thread->crashed();
    EXPECT_EQ(crashed, 1);
    EXPECT_EQ(run.report->signalInfo()->address(), 0x10u);
  }
}

bool lists_image(const BCPMCrashReport& report, const std::string& path) {
  for (const auto& image : report.images())
    if (image->imageName() == path) return true;
  return false;
}

TEST(CrashChild, AFaultInALibraryOpenedAfterEnablingIsWalkedDownToMain) {
  // With threads opening and closing libraries beside it too: the loader may be half-way through
  // a change when the crash stops it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"plugin"}, {"plugin", "bsd", "hammer"}, {"plugin", "mach"}}) {
    SCOPED_TRACE(args.size() > 1 ? args[1] + " " + args.back() : args[0]);
    const CrasherRun run = run_crasher(args);
    ASSERT_FALSE(run.timed_out);
    EXPECT_TRUE(run.died_by(SIGSEGV)) << "status " << run.status << "\n" << run.stderr_text;
    ASSERT_TRUE(run.report) << run.report_error << "\n" << run.stderr_text;
    EXPECT_TRUE(lists_image(*run.report, PMCRASH_PLUGIN_PATH));
    expect_frames_match_backtrace(run, "pmcrash_plugin_crash");
    // No walk strays out of the known images. With the hammer, a thread stopped inside the
    // loader's work on a library that is half mapped or half gone can end its walk that way, as
    // its library is in no list yet (or any more); the crashing thread's whole walk is checked
    // above either way.
    if (args.back() != "hammer") {
      EXPECT_EQ(run.stderr_text.find("outside every loaded image"), std::string::npos) << run.stderr_text;
    }
  }
}

TEST(CrashChild, ALibraryClosedAfterEnablingIsNoLongerListed) {
  const CrasherRun run = run_crasher({"closed"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(run.died_by(SIGSEGV)) << "status " << run.status << "\n" << run.stderr_text;
  ASSERT_TRUE(run.report) << run.report_error;
  EXPECT_FALSE(lists_image(*run.report, PMCRASH_PLUGIN_PATH));
  EXPECT_TRUE(lists_image(*run.report, PMCRASH_CRASHER_PATH));
  expect_frames_match_backtrace(run);
}

TEST(CrashChild, PastTheThreadCapTheNewestThreadCrashingIsStillWrittenWithItsRegisters) {
  // 605 threads: the main one, 603 parked, and the newest, which faults.
  const CrasherRun run = run_crasher({"threads600"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(run.died_by(SIGSEGV)) << "status " << run.status << "\n" << run.stderr_text;
  ASSERT_TRUE(run.report) << run.report_error;
  EXPECT_EQ(run.report->threads().size() + run.report->threadsLeftOut(), 605u);
  EXPECT_GT(run.report->threadsLeftOut(), 0u);
  auto thread = crashed_thread(*run.report);
  ASSERT_TRUE(thread);
  expect_frames_match_backtrace(run);
  const std::string text =
      BCPMCrashReportTextFormatter::stringValueForCrashReport(*run.report, PMCrashReportTextFormatiOS);
  EXPECT_NE(text.find("\nCrashed Thread:  " + std::to_string(thread->threadNumber()) + "\n"), std::string::npos);
  EXPECT_NE(text.find(std::to_string(run.report->threadsLeftOut()) + " more threads were not written"),
            std::string::npos);
}

TEST(CrashChild, AStackOverflowInAQueueTaskIsReported) {
  const CrasherRun run = run_crasher({"queue-overflow"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(run.died_by(SIGSEGV)) << "status " << run.status << "\n" << run.stderr_text;
  ASSERT_TRUE(run.report) << run.report_error << "\n" << run.stderr_text;
  auto thread = crashed_thread(*run.report);
  ASSERT_TRUE(thread);
  size_t recursive = 0;
  for (const auto& frame : thread->stackFrames())
    recursive += frame->symbolInfo() && frame->symbolInfo()->symbolName() == "pmcrash_crasher_recurse";
  EXPECT_GE(recursive, 510u);
}

// The timeline the benchmark reads: the crashing thread is walked while the other threads answer
// their stop requests, and every one of them answers before the loader's list is read.
TEST(CrashChild, TheCrashingThreadIsWalkedWhileTheOthersAnswerTheirStopRequests) {
  kx_test::TempFolder folder("pmcrash-timeline");
  const std::string timing = (folder.path() / "timing").string();
  setenv("PMCRASH_TIMING", timing.c_str(), 1);
  const CrasherRun run = run_crasher({"segv", "bsd", "busy"});
  unsetenv("PMCRASH_TIMING");
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(run.died_by(SIGSEGV)) << "status " << run.status << "\n" << run.stderr_text;
  ASSERT_TRUE(run.report) << run.report_error;
  expect_frames_match_backtrace(run);

  std::ifstream in(timing);
  long long ns = 0, threads = 0, images = 0;
  ASSERT_TRUE(in >> ns >> threads >> images);
  std::vector<std::string> order;
  size_t answers = 0, sent = 0, sent_after_requested = 0;
  long long requested = -1, stopped = -1;
  std::string name;
  long long detail = 0, us = 0, cpu_us = 0;
  while (in >> name >> detail >> us >> cpu_us) {
    if (name == "stop-answer") {
      answers++;
      continue;
    }
    if (name == "stop-sent") {
      sent++;
      if (requested >= 0) sent_after_requested++;
      continue;
    }
    if (name == "stop-requested") requested = detail;
    if (name == "stopped") stopped = detail;
    if (name != "thread-walked" && name != "thread-written" && name != "symbols-mapped") order.push_back(name);
  }
  // The main thread crashes; 3 parked and 20 busy threads are stopped.
  EXPECT_EQ(requested, 23);
  EXPECT_EQ(stopped, 23);
  EXPECT_EQ(answers, 23u);
  // Each request is marked when sent, so the wait for each thread can be told apart.
  EXPECT_EQ(sent, 23u);
  EXPECT_EQ(sent_after_requested, 0u);
  const std::vector<std::string> expected = {
      "handler-entered", "file-opened",          "threads-listed", "stop-requested",  "crashed-thread-warmed",
      "stopped",         "images-updated",       "images-written", "threads-written", "flushed",
      "file-closed",     "writer-runqueue-wait", "callback"};
  EXPECT_EQ(order, expected);
}

}  // namespace
