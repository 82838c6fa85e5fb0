// The crash log writer and the reporter in this process: names of signals and codes, the size
// cap, a writer whose start-up gathered nothing, live reports, enabling, configuration and the
// host and process facts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_errors.h"
#include "PMCrashReporter/Source/pmcrash_log_writer.h"
#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/Source/pmcrash_report.pb-c.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "PMCrashReporter/Source/pmcrash_signal_names.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"
#include "platform/app/app_identity.h"
#include "platform/crash/pm_crash_threads.h"
#include "platform/crash/pmcrash_thread_suspend.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace {

// Each pair is checked against the platform's signal.h constants; a code the table has no name
// for, SIGSYS code 1, gives a null pointer rather than a number.
TEST(CrashSignalNames, LinuxNumbersAndCodes) {
  struct Case {
    int signo, code;
    const char* name;
    const char* code_name;
  };
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, "SIGSEGV", "SEGV_MAPERR"}, {SIGSEGV, SEGV_ACCERR, "SIGSEGV", "SEGV_ACCERR"},
      {SIGBUS, BUS_ADRERR, "SIGBUS", "BUS_ADRERR"},     {SIGFPE, FPE_INTDIV, "SIGFPE", "FPE_INTDIV"},
      {SIGFPE, FPE_FLTDIV, "SIGFPE", "FPE_FLTDIV"},     {SIGILL, ILL_ILLOPN, "SIGILL", "ILL_ILLOPN"},
      {SIGTRAP, TRAP_TRACE, "SIGTRAP", "TRAP_TRACE"},   {SIGABRT, SI_TKILL, "SIGABRT", "SI_TKILL"},
      {SIGABRT, SI_USER, "SIGABRT", "SI_USER"},         {SIGSYS, 1, "SIGSYS", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(BCpmcrash_async_signal_signame(c.signo), c.name);
    if (c.code_name == nullptr)
      EXPECT_EQ(BCpmcrash_async_signal_sigcode(c.signo, c.code), nullptr);
    else
      EXPECT_STREQ(BCpmcrash_async_signal_sigcode(c.signo, c.code), c.code_name);
  }
  // The platform's own numbers: SIGBUS is 7 here, and FPE_INTDIV is 1.
  EXPECT_STREQ(BCpmcrash_async_signal_signame(7), "SIGBUS");
  // Signal 8 is SIGFPE on Linux, and code 1 under it is FPE_INTDIV.
  EXPECT_STREQ(BCpmcrash_async_signal_sigcode(8, 1), "FPE_INTDIV");
  // Signal 0 and signal 40 have no name and give null.
  EXPECT_EQ(BCpmcrash_async_signal_signame(0), nullptr);
  EXPECT_EQ(BCpmcrash_async_signal_signame(40), nullptr);
}

// Writes a report of this thread through a writer into a file capped at `limit` bytes.
std::vector<uint8_t> write_report(BCpmcrash_log_writer_t* writer, uint64_t limit, int signo, int code) {
  kx_test::TempFolder folder("pmcrash-writer");
  const std::string path = (folder.path() / "report").string();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  BCpmcrash_async_file_t file;
  // Callers pass a limit of 0 for a whole report and smaller limits to cut one short.
  BCpmcrash_async_file_init(&file, fd, limit);
  // The image list is refreshed first, so the report's images are those loaded now.
  BCPMCrashReporter::refreshLoadedImages();
  // A BSD signal record of signo, code and fault address 0x1234; the mach part stays null.
  const pmcrash_log_bsd_signal_info_t bsd = {signo, code, 0x1234};
  const pmcrash_log_signal_info_t siginfo = {&bsd, nullptr};
  pmcrash_async_thread_state_t state;
  // The calling thread's current registers become the crashed thread's state.
  BCpmcrash_async_thread_state_init_current(&state);
  EXPECT_EQ(BCpmcrash_log_writer_write(writer, mach_thread_self(), BCPMCrashReporter::sharedImageList(), &file,
                                       &siginfo, &state),
            PMCRASH_ERR_NONE);
  EXPECT_TRUE(BCpmcrash_async_file_close(&file));
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file back as raw bytes, header included.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Unknown signal 40 and code 77 are written as #40 and #77. Each unpack in this file skips the
// first 8 bytes, the header before the encoded message.
TEST(CrashLogWriter, UnknownSignalAndCodeAreWrittenAsNumbers) {
  BCpmcrash_log_writer_t writer;
  BCpmcrash_log_writer_init(&writer, "io.kestrix.w", "1", nullptr, 0, false);
  const auto bytes = write_report(&writer, 0, 40, 77);
  BCpmcrash_log_writer_free(&writer);
  auto* message = pmcrash__crash_report__unpack(nullptr, bytes.size() - 8, bytes.data() + 8);
  ASSERT_NE(message, nullptr);
  ASSERT_NE(message->signal, nullptr);
  EXPECT_STREQ(message->signal->name, "#40");
  EXPECT_STREQ(message->signal->code, "#77");
  EXPECT_EQ(message->signal->address, 0x1234u);
  ASSERT_EQ(message->n_threads, 1u);
  EXPECT_TRUE(message->threads[0]->crashed);
  // The crashed thread carries more than 16 registers from the captured state.
  EXPECT_GT(message->threads[0]->n_registers, 16u);
  pmcrash__crash_report__free_unpacked(message, nullptr);
}

TEST(CrashLogWriter, AWriterWhoseStartUpGatheredNothingStillWritesEveryRequiredString) {
  // A record left as a failed start-up leaves it (no strings at all) must not crash the writer.
  BCpmcrash_log_writer_t writer;
  // Every pointer in the record is null, yet each required string is still written, as an empty
  // one.
  memset(&writer, 0, sizeof writer);
  const auto bytes = write_report(&writer, 0, SIGSEGV, SEGV_MAPERR);
  auto* message = pmcrash__crash_report__unpack(nullptr, bytes.size() - 8, bytes.data() + 8);
  ASSERT_NE(message, nullptr);
  ASSERT_NE(message->system_info, nullptr);
  EXPECT_STREQ(message->system_info->os_version, "");
  ASSERT_NE(message->application_info, nullptr);
  EXPECT_STREQ(message->application_info->identifier, "");
  EXPECT_STREQ(message->application_info->version, "");
  pmcrash__crash_report__free_unpacked(message, nullptr);
}

// Null name and reason become empty strings. A second set_exception is refused, so the first one's
// two addresses stay, the second being 0x402000.
TEST(CrashLogWriter, ExceptionWithoutNameOrReasonIsRecordedAsEmptyTextsAndOnlyOnce) {
  BCpmcrash_log_writer_t writer;
  BCpmcrash_log_writer_init(&writer, "io.kestrix.w", "1", nullptr, 0, false);
  const uint64_t addresses[] = {0x401000, 0x402000};
  EXPECT_TRUE(BCpmcrash_log_writer_set_exception(&writer, nullptr, nullptr, addresses, 2));
  EXPECT_FALSE(BCpmcrash_log_writer_set_exception(&writer, "second", "ignored", nullptr, 0));
  const auto bytes = write_report(&writer, 0, SIGABRT, SI_TKILL);
  BCpmcrash_log_writer_free(&writer);
  auto* message = pmcrash__crash_report__unpack(nullptr, bytes.size() - 8, bytes.data() + 8);
  ASSERT_NE(message, nullptr);
  ASSERT_NE(message->exception, nullptr);
  EXPECT_STREQ(message->exception->name, "");
  EXPECT_STREQ(message->exception->reason, "");
  ASSERT_EQ(message->exception->n_frames, 2u);
  EXPECT_EQ(message->exception->frames[1]->pc, 0x402000u);
  pmcrash__crash_report__free_unpacked(message, nullptr);
}

TEST(CrashLogWriter, AReportOverTheCapEndsAfterItsLastWholeSection) {
  BCpmcrash_log_writer_t writer;
  BCpmcrash_log_writer_init(&writer, "io.kestrix.w", "1", nullptr, 0, false);
  const std::vector<uint8_t> whole = write_report(&writer, 0, SIGSEGV, SEGV_MAPERR);
  // The whole report sets the sizes to cut at: one byte short, half, 200 and 9 bytes.
  for (uint64_t limit : {(uint64_t)whole.size() - 1, (uint64_t)whole.size() / 2, (uint64_t)200, (uint64_t)9}) {
    SCOPED_TRACE(limit);
    const std::vector<uint8_t> cut = write_report(&writer, limit, SIGSEGV, SEGV_MAPERR);
    EXPECT_LE(cut.size(), limit);
    // The file is whole sections, the last one ending exactly at the end of the file.
    EXPECT_TRUE(report_section_ends(cut).count(cut.size())) << cut.size();
    auto* message = pmcrash__crash_report__unpack(nullptr, cut.size() - 8, cut.data() + 8);
    // Only a file holding more than the 8-byte header must decode.
    if (cut.size() > 8) {
      EXPECT_NE(message, nullptr);
    }
    if (message != nullptr) pmcrash__crash_report__free_unpacked(message, nullptr);
  }
  // The signal comes before the threads and images: a cap that keeps only the first sections
  // still keeps it.
  const std::vector<uint8_t> small = write_report(&writer, 400, SIGSEGV, SEGV_MAPERR);
  auto* message = pmcrash__crash_report__unpack(nullptr, small.size() - 8, small.data() + 8);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(message->signal, nullptr);
  EXPECT_EQ(message->n_binary_images, 0u);
  pmcrash__crash_report__free_unpacked(message, nullptr);
  // The writer is freed only after every capped write has used it.
  BCpmcrash_log_writer_free(&writer);
}

// Reporter with BSD signal handling, symbol-table symbolication and no uncaught-exception handler,
// marketing version 2.0, which the live report is checked to carry.
std::shared_ptr<BCPMCrashReporter> make_reporter(const std::string& identifier) {
  return std::make_shared<BCPMCrashReporter>(
      identifier, "9", std::string("2.0"),
      std::make_shared<BCPMCrashReporterConfig>(PMCrashReporterSignalHandlerTypeBSD,
                                                PMCrashReporterSymbolicationStrategySymbolTable, false));
}

// Not inlined and with C linkage, so the report's stack shows a frame under this exact name; the
// empty asm after the call keeps it from becoming a tail call, so this frame is still on the stack
// while the report is taken.
extern "C" __attribute__((noinline)) std::optional<std::vector<uint8_t>> pmcrash_test_live_report_here(
    BCPMCrashReporter* reporter, platform::Error* error) {
  auto result = reporter->generateLiveReportAndReturnError(error);
  asm volatile("" ::: "memory");
  return result;
}

// A report the process asks for comes out as SIGTRAP with code TRAP_TRACE, is marked
// user_requested, and holds a crashed thread whose frames include the helper above.
TEST(CrashLiveReport, OfTheCallingThread) {
  kx_test::TempFolder tmp("pmcrash-live");
  auto reporter = make_reporter("io.kestrix.live");
  platform::Error error;
  std::optional<std::vector<uint8_t>> bytes;
  {
    // The report's temporary file goes into this test's folder; the next tests get TMPDIR back.
    kx_test::ScopedEnvironment environment;
    environment.set("TMPDIR", tmp.path().c_str());
    bytes = pmcrash_test_live_report_here(reporter.get(), &error);
  }
  ASSERT_TRUE(bytes) << error.description;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));  // the temporary file is gone
  auto report = BCPMCrashReport::initWithData(*bytes, &error);
  ASSERT_TRUE(report) << error.description;
  EXPECT_EQ(report->signalInfo()->name(), "SIGTRAP");
  EXPECT_EQ(report->signalInfo()->code(), "TRAP_TRACE");
  EXPECT_EQ(report->applicationInfo()->applicationMarketingVersion(), std::optional<std::string>("2.0"));
  bool found = false;
  for (const auto& thread : report->threads()) {
    if (!thread->crashed()) continue;
    for (const auto& frame : thread->stackFrames())
      found = found || (frame->symbolInfo() && frame->symbolInfo()->symbolName() == "pmcrash_test_live_report_here");
  }
  EXPECT_TRUE(found);
  auto* message = pmcrash__crash_report__unpack(nullptr, bytes->size() - 8, bytes->data() + 8);
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->report_info->user_requested);
  pmcrash__crash_report__free_unpacked(message, nullptr);
}

TEST(CrashLiveReport, EveryMessageWasSizedAsTheProtobufLibrarySizesIt) {
  // The writer finds every embedded message's length by a sizing pass; the library's packed size
  // of the decoded message is an outside measure of the same thing.
  auto reporter = make_reporter("io.kestrix.live");
  const auto bytes = reporter->generateLiveReport();
  ASSERT_TRUE(bytes);
  auto* message = pmcrash__crash_report__unpack(nullptr, bytes->size() - 8, bytes->data() + 8);
  ASSERT_NE(message, nullptr);
  // The encoded message after the 8-byte header must be exactly as long as protobuf-c computes for
  // the decoded message.
  EXPECT_EQ(pmcrash__crash_report__get_packed_size(message), bytes->size() - 8);
  pmcrash__crash_report__free_unpacked(message, nullptr);
}

// The parked thread is stopped before any ASSERT can return early, so it never outlives the test;
// exactly one thread is marked crashed, with at least three frames and its registers.
TEST(CrashLiveReport, OfAnotherThreadNamesItAsCrashed) {
  BCpmcrash_parked_thread_t parked;
  BCpmcrash_parked_thread_start(&parked);
  auto reporter = make_reporter("io.kestrix.live");
  platform::Error error;
  const auto bytes = reporter->generateLiveReportWithThread(pm_thread_port_for_tid(parked.tid), &error);
  BCpmcrash_parked_thread_stop(&parked);
  ASSERT_TRUE(bytes) << error.description;
  auto report = BCPMCrashReport::initWithData(*bytes, &error);
  ASSERT_TRUE(report) << error.description;
  int crashed = 0;
  for (const auto& thread : report->threads())
    if (thread->crashed()) {
      crashed++;
      EXPECT_GE(thread->stackFrames().size(), 3u);
      EXPECT_FALSE(thread->registers().empty());
    }
  EXPECT_EQ(crashed, 1);
}

TEST(CrashReporter, StorageFolderAndPendingReport) {
  // Slashes in the identifier become underscores in the folder name, under a folder in
  // XDG_CACHE_HOME; an unset variable is treated as empty.
  auto reporter = make_reporter("io.kestrix/with/slashes");
  const std::string cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
  EXPECT_EQ(reporter->crashReportDirectory(),
            (std::filesystem::path(cache) / "io.kestrix.pmcrash" / "io.kestrix_with_slashes").string());
  EXPECT_EQ(reporter->crashReportPath(), reporter->crashReportDirectory() + "/live_report.pmcrash");
  EXPECT_FALSE(reporter->hasPendingCrashReport());
  platform::Error error;
  EXPECT_FALSE(reporter->loadPendingCrashReportDataAndReturnError(&error));
  std::filesystem::create_directories(reporter->crashReportDirectory());
  // Any file at the report path counts as pending; its 7 bytes load back whole.
  std::ofstream(reporter->crashReportPath()) << "pmcrash";
  EXPECT_TRUE(reporter->hasPendingCrashReport());
  EXPECT_EQ(reporter->loadPendingCrashReportData()->size(), 7u);
  EXPECT_TRUE(reporter->purgePendingCrashReport());
  EXPECT_FALSE(reporter->hasPendingCrashReport());
  // Purging when nothing is pending fails.
  EXPECT_FALSE(reporter->purgePendingCrashReportAndReturnError(&error));
}

namespace {

// Installs no handler (type 2, no terminate handler), so the process keeps its own.
void failAnEnableThenEnableOnce() {
  auto config = std::make_shared<BCPMCrashReporterConfig>(2, 0, false);
  // Needs XDG_CACHE_HOME set: its value builds a std::string directly.
  const std::string cache = std::getenv("XDG_CACHE_HOME");
  const std::string blocker = cache + "/blocker";
  std::filesystem::create_directories(cache);
  std::ofstream(blocker) << "a file where a folder must go";
  ASSERT_TRUE(std::filesystem::is_regular_file(blocker));
  // XDG_CACHE_HOME points at a regular file only while this reporter is built, and its later
  // enable still fails, so the folder was fixed at construction; the failure is not the busy one.
  setenv("XDG_CACHE_HOME", blocker.c_str(), 1);
  auto blocked = std::make_shared<BCPMCrashReporter>("io.kestrix.enable", "1", std::nullopt, config);
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  platform::Error error;
  EXPECT_FALSE(blocked->enableCrashReporterAndReturnError(&error));
  EXPECT_NE(error.code, PMCrashReporterErrorResourceBusy);

  // A failed enable does not count, so a second reporter still enables and creates its
  // queued-report folder.
  auto first = std::make_shared<BCPMCrashReporter>("io.kestrix.enable", "1", std::nullopt, config);
  EXPECT_TRUE(first->enableCrashReporterAndReturnError(&error)) << error.description;
  EXPECT_TRUE(std::filesystem::is_directory(first->queuedCrashReportDirectory()));
  // After one success, enabling either reporter again is refused as busy, with the fixed message.
  for (auto* again : {first.get(), blocked.get()}) {
    platform::Error busy;
    EXPECT_FALSE(again->enableCrashReporterAndReturnError(&busy));
    EXPECT_EQ(busy.domain, kPMCrashReporterErrorDomain);
    EXPECT_EQ(busy.code, PMCrashReporterErrorResourceBusy);
    EXPECT_EQ(busy.description, "A PMCrashReporter instance has already been enabled");
  }
  const PMCrashReporterCallbacks callbacks = {0, nullptr, nullptr};
  // Changing callbacks after enable throws.
  EXPECT_THROW(first->setCrashCallbacks(&callbacks), BCPMCrashReporterException);
}

}  // namespace

TEST(CrashReporter, AFailedEnableCanBeRetriedAndOnlyOneEnableSucceeds) {
  // A process enables one reporter in its life, so the checks run in a fresh process of their own
  // and every run of this test starts with none enabled.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // threadsafe re-executes the binary up to this test instead of forking, and the previous style
  // is put back afterwards.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code carries its check results: 1 if any check inside failed, else 0, and
  // _Exit skips destructors and atexit handlers.
  EXPECT_EXIT(
      {
        failAnEnableThenEnableOnce();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(CrashReporterConfig, DefaultsAndHostAndProcessFacts) {
  auto config = BCPMCrashReporterConfig::defaultConfiguration();
  // The default config is type 0 for both, with the uncaught-exception handler on; strategy 7 maps
  // to 3.
  EXPECT_EQ(config->signalHandlerType(), 0u);
  EXPECT_EQ(config->symbolicationStrategy(), 0u);
  EXPECT_TRUE(config->shouldRegisterUncaughtExceptionHandler());
  EXPECT_FALSE(BCPMCrashReporterConfig(1, 3, false).shouldRegisterUncaughtExceptionHandler());
  EXPECT_EQ(BCPMCrashReporter::mapToAsyncSymbolicationStrategy(7), 3u);

  struct Release {
    const char* text;
    uint64_t major, minor, revision;
  };
  // A missing revision reads as 0, a release not starting with a digit as all zeros, and a suffix
  // after the third number is ignored.
  for (const Release& r : {Release{"19.6.0", 19, 6, 0}, Release{"19.6", 19, 6, 0}, Release{"x19", 0, 0, 0},
                           Release{"6.1.0-18-amd64", 6, 1, 0}}) {
    const PMCrashHostInfoVersion v = BCPMCrashHostInfo::parseRelease(r.text);
    EXPECT_EQ(v.major, r.major) << r.text;
    EXPECT_EQ(v.minor, r.minor) << r.text;
    EXPECT_EQ(v.revision, r.revision) << r.text;
  }
  struct utsname uts;
  ASSERT_EQ(uname(&uts), 0);
  auto host = BCPMCrashHostInfo::currentHostInfo();
  ASSERT_TRUE(host);
  // The host's major version is the leading number of uname's release.
  EXPECT_EQ(host->darwinVersion().major, strtoull(uts.release, nullptr, 10));

  auto self = BCPMCrashProcessInfo::currentProcessInfo();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->processID(), getpid());
  EXPECT_EQ(self->parentProcessID(), getppid());
  // The process name is the short invocation name cut to 15 characters, the kernel's command-name
  // length.
  EXPECT_EQ(self->processName(), std::optional<std::string>(std::string(program_invocation_short_name).substr(0, 15)));
  // Start time in epoch seconds lies between a fixed lower bound and now.
  EXPECT_GT(self->startTime().seconds, 1700000000);
  EXPECT_LE(self->startTime().seconds, time(nullptr));
  // 0x3fffffff is above the kernel's largest process ID, so no process info exists for it.
  EXPECT_FALSE(BCPMCrashProcessInfo::initWithProcessID(0x3fffffff));
}

}  // namespace

// The reporter is named after the application, else after the process; with neither it answers
// why instead of a reporter.
TEST(CrashReporter, ANamelessProcessGetsAnErrorInsteadOfAReporter) {
  // Saved identity and name are put back before the assertions on the nameless case, so a failure
  // there leaves later tests unaffected.
  const platform::AppIdentity saved = platform::AppIdentity::main();
  char* const savedName = program_invocation_short_name;
  platform::AppIdentity nameless = saved;
  nameless.bundleIdentifier.clear();
  platform::AppIdentity::setMain(nameless);

  auto byProcessName = BCPMCrashReporter::initWithConfiguration(BCPMCrashReporterConfig::defaultConfiguration());
  ASSERT_TRUE(byProcessName.ok()) << byProcessName.errorMessage();
  // With no bundle identifier the reporter is named after the process short name, which becomes
  // the last component of its folder.
  EXPECT_EQ((*byProcessName)->crashReportDirectory().substr((*byProcessName)->crashReportDirectory().rfind('/') + 1),
            savedName);

  // A static array gives program_invocation_short_name writable storage that outlives this test;
  // it is empty, leaving no name at all.
  static char empty[] = "";
  program_invocation_short_name = empty;
  auto none = BCPMCrashReporter::initWithConfiguration(BCPMCrashReporterConfig::defaultConfiguration());
  program_invocation_short_name = savedName;
  platform::AppIdentity::setMain(saved);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().domain, kPMCrashReporterErrorDomain);
  EXPECT_EQ(none.errorMessage(), "Can not determine process identifier or process name");
}
