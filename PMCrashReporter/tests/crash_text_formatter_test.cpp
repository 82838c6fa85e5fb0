// The text form of a crash report, and the command-line tool that prints a stored report.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/Source/pmcrash_log_writer.h"
#include "PMCrashReporter/Source/pmcrash_text_formatter.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"
#include "platform/testing/temp_folder.h"

// Declared for posix_spawn below, so the spawned tool gets this process's environment.
extern char** environ;

namespace {

// Decodes the fixture's encoded bytes and renders them in the iOS text form. A decoding failure
// fails the calling test and yields an empty string, so the caller's line checks fail too rather
// than touching a null report.
std::string format(CrashReportFixture& fixture) {
  platform::Error error;
  auto report = BCPMCrashReport::initWithData(fixture.bytes(), &error);
  EXPECT_TRUE(report) << error.description;
  if (!report) return "";
  return BCPMCrashReportTextFormatter::stringValueForCrashReport(*report, PMCrashReportTextFormatiOS);
}

// True when some newline-separated line of text equals line exactly, so padding and trailing
// spaces count; an empty line argument matches any blank line.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// Symbol offsets are the pc minus the symbol's start: frame 1 at 0x400200 in main starting at
// 0x4001f0 prints as main + 16, while the exception frame at 0x400100 has no symbol and prints as
// the image base 0x400000 + 256.
TEST(CrashTextFormatter, WholeReport) {
  CrashReportFixture f;
  f.thread_ptrs[0]->frames[1] = f.make_frame(0x400200, "main", 0x4001f0);
  // Five registers at four a line: the expected state has a line of four and a second holding only
  // rbx, each field ending in a space.
  for (const char* name : {"rip", "rbp", "rsp", "rax", "rbx"}) f.add_register(f.thread_ptrs[0], name, 0x10);
  f.add_thread(1, false, {0x400300});
  f.set_exception("std::runtime_error", "boom", {0x400100});
  const std::string text = format(f);
  // Each line is looked for on its own, so their order in the text is not checked.
  const char* expected[] = {
      "Incident Identifier: 1044C93A-2D9C-473C-943B-86EEF4100B0E",
      "CrashReporter Key:   TODO",
      "Hardware Model:      x86_64",
      "Process:         kestrix [42]",
      "Path:            /opt/kestrix/kestrix",
      "Identifier:      io.kestrix.test",
      "Version:         7",
      "Code Type:       X86-64",
      "Parent Process:  init [1]",
      "Date/Time:       2026-12-12 00:00:00 +0000",
      "OS Version:      Linux 6.1.0 (#1 SMP)",
      "Report Version:  104",
      "Exception Type:  SIGSEGV",
      "Exception Codes: SEGV_MAPERR at 0x10",
      "Crashed Thread:  0",
      "Application Specific Information:",
      "*** Terminating app due to uncaught exception 'std::runtime_error', reason: 'boom'",
      "Last Exception Backtrace:",
      "Thread 0 Crashed:",
      "0   kestrix                             0x0000000000400100 0x400000 + 256",
      "1   kestrix                             0x0000000000400200 main + 16",
      "Thread 1:",
      "Thread 0 crashed with X86-64 Thread State:",
      "   rip: 0x0000000000000010    rbp: 0x0000000000000010    rsp: 0x0000000000000010    rax: 0x0000000000000010 ",
      "   rbx: 0x0000000000000010 ",
      "Binary Images:",
      "          0x400000 -           0x400fff +kestrix x86_64  <\?\?\?> /opt/kestrix/kestrix",
  };
  for (const char* line : expected) EXPECT_TRUE(has_line(text, line)) << "missing line: " << line << "\nin:\n" << text;
}

// Each case changes a fresh default fixture and names only the lines it must produce; a processor
// type of 7 makes the image 32-bit, which narrows addresses to eight hex digits and shrinks the
// image line's padding.
TEST(CrashTextFormatter, Table) {
  struct Case {
    const char* what;
    std::function<void(CrashReportFixture&)> change;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"simulator: Mac OS X, leading _ dropped",
       [](CrashReportFixture& f) {
         // As the simulator the OS prints as Mac OS X and one leading underscore is dropped;
         // _start_here at its own start address gives start_here + 0.
         f.system.operating_system = PMCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__IPHONE_SIMULATOR;
         f.thread_ptrs[0]->frames[0] = f.make_frame(0x400100, "_start_here", 0x400100);
       },
       {"OS Version:      Mac OS X 6.1.0 (#1 SMP)",
        "0   kestrix                             0x0000000000400100 start_here + 0"}},
      {"unknown OS: name kept whole",
       [](CrashReportFixture& f) {
         // An unknown OS keeps the underscore, so the stripping depends on the operating system.
         f.system.operating_system = PMCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__OS_UNKNOWN;
         f.thread_ptrs[0]->frames[0] = f.make_frame(0x400100, "_start_here", 0x400100);
       },
       {"OS Version:      Unknown (3) 6.1.0 (#1 SMP)",
        "0   kestrix                             0x0000000000400100 _start_here + 0"}},
      {"single _ unchanged",
       [](CrashReportFixture& f) {
         f.system.operating_system = PMCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__MAC_OS_X;
         // A name that is only an underscore is kept; 0x400100 - 0x4000f0 gives + 16.
         f.thread_ptrs[0]->frames[0] = f.make_frame(0x400100, "_", 0x4000f0);
       },
       {"0   kestrix                             0x0000000000400100 _ + 16"}},
      {"no Mach code type, architecture 4: Unknown (4), 64-bit addresses",
       [](CrashReportFixture& f) {
         // With no image code type the system architecture chooses the Code Type line, yet frame
         // addresses keep sixteen hex digits.
         f.images[0].code_type = nullptr;
         f.system.architecture = PMCRASH__ARCHITECTURE__PPC64;
       },
       {"Code Type:       Unknown (4)", "0   kestrix                             0x0000000000400100 0x400000 + 256"}},
      {"32-bit image decides the code type",
       [](CrashReportFixture& f) { f.processors[0].type = 7; },
       {"Code Type:       X86", "0   kestrix                             0x00400100 0x400000 + 256",
        "  0x400000 -   0x400fff +kestrix i386  <\?\?\?> /opt/kestrix/kestrix"}},
      {"two crashed threads: the first is named, the last's state shown",
       [](CrashReportFixture& f) {
         // A second crashed thread with one register: the header names the first crashed thread,
         // 0, while the thread-state block is that of thread 1.
         auto* t = f.add_thread(1, true, {0x400300});
         f.add_register(t, "rip", 1);
       },
       {"Crashed Thread:  0", "Thread 1 crashed with X86-64 Thread State:"}},
      {"four registers: one line",
       [](CrashReportFixture& f) {
         // Four registers fill exactly one line; the expected empty string requires a blank line
         // after it.
         for (const char* name : {"a", "b", "c", "d"}) f.add_register(f.thread_ptrs[0], name, 1);
       },
       {"     a: 0x0000000000000001      b: 0x0000000000000001      c: 0x0000000000000001      d: 0x0000000000000001 ",
        ""}},
      {"image of size 0 ends at its base",
       [](CrashReportFixture& f) { f.add_image(0x900000, 0, "/lib/empty.so", 0x1000007, 3); },
       {"          0x900000 -           0x900000  empty.so x86_64  <\?\?\?> /lib/empty.so"}},
      {"marketing version",
       [](CrashReportFixture& f) { f.app.marketing_version = f.str("1.2.3"); },
       {"Version:         1.2.3 (7)"}},
      {"no process info",
       [](CrashReportFixture& f) { f.report.process_info = nullptr; },
       {"Process:         ??? [???]", "Path:            ???", "Parent Process:  ??? [???]"}},
      {"long non-ASCII image name is padded by characters",
       [](CrashReportFixture& f) { f.images[0].name = f.str("/opt/kestrix/\xC3\xA9t\xC3\xA9"); },
       {std::string("0   \xC3\xA9t\xC3\xA9") + std::string(32, ' ') + " 0x0000000000400100 0x400000 + 256"}},
  };
  // A new fixture per case keeps one case's change out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrashReportFixture f;
    c.change(f);
    const std::string text = format(f);
    for (const std::string& line : c.lines)
      EXPECT_TRUE(has_line(text, line)) << "missing line: [" << line << "]\nin:\n" << text;
  }
}

// A report at the writer's size cap packed as densely as the format allows (65,000 frames without
// a program counter, 32,900 images without an address): every frame's image is looked up among all
// the images. Debug builds with the sanitizers run about forty times slower.
TEST(CrashTextFormatter, AReportAtTheSizeCapIsFormattedQuickly) {
  CrashReportFixture f;
  f.add_thread(1, false, std::vector<uint64_t>(65000, 0));
  // Clearing has_pc drops the pc from every frame of the thread just added.
  for (Pmcrash__CrashReport__Thread__StackFrame* frame : f.frame_lists.back()) frame->has_pc = 0;
  for (int i = 0; i < 32900; i++) {
    auto* image = f.add_image(0, 0, "", 0, 0);
    image->has_base_address = image->has_size = 0;
    image->code_type = nullptr;
  }
  const std::vector<uint8_t> bytes = f.bytes();
  // The two bounds hold the encoded report within 1024 bytes under the cap, so the time measured
  // is that of a report as large as a writer can produce.
  ASSERT_LE(bytes.size(), PMCRASH_REPORT_MAX_BYTES);
  ASSERT_GT(bytes.size(), PMCRASH_REPORT_MAX_BYTES - 1024);
  platform::Error error;
  const auto report = BCPMCrashReport::initWithData(bytes, &error);
  ASSERT_TRUE(report) << error.description;
#if defined(__SANITIZE_ADDRESS__)
  constexpr int64_t kBoundNs = 4000000000;
#else
  // About 25 ms on a quiet machine; scanning every image for every frame took seconds. The bound
  // leaves room for a machine whose every core is busy and still tells the two apart.
  constexpr int64_t kBoundNs = 600000000;
#endif
  // The thread's own processor time, so other work on a busy machine does not count.
  auto thread_ns = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // The seconds are widened to 64 bits before the multiply, so it does not overflow.
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
  };
  // The best of three, so a burst of contention for the processor's caches does not count.
  std::string text;
  // Starting at INT64_MAX lets the first run's time always replace it.
  int64_t took = INT64_MAX;
  for (int run = 0; run < 3; run++) {
    const int64_t start = thread_ns();
    text = BCPMCrashReportTextFormatter::stringValueForCrashReport(*report, PMCrashReportTextFormatiOS);
    took = std::min(took, thread_ns() - start);
  }
  EXPECT_LT(took, kBoundNs) << took / 1000000 << " ms";
  // More than 65,000 bytes of text shows the frames were formatted, not skipped.
  EXPECT_GT(text.size(), 65000u);
}

// Under ASCII the two-byte UTF-8 character in the identifier becomes a single ?, and the rest of
// the line is kept.
TEST(CrashTextFormatter, AsciiEncodingReplacesWhatItCannotHold) {
  CrashReportFixture f;
  f.app.identifier = f.str("io.kestrix.\xC3\xA9");
  auto report = BCPMCrashReport::initWithData(f.bytes(), nullptr);
  ASSERT_TRUE(report);
  BCPMCrashReportTextFormatter formatter(PMCrashReportTextFormatiOS, PMCrashStringEncodingASCII);
  // formatReport returns bytes rather than a string, so the test builds one to search.
  const std::vector<uint8_t> bytes = formatter.formatReport(*report, nullptr);
  EXPECT_TRUE(has_line(std::string(bytes.begin(), bytes.end()), "Identifier:      io.kestrix.?"));
}

// Runs the print tool on path and returns what it wrote to stdout and stderr together, setting
// status from waitpid.
std::string run_print(const std::string& path, int* status) {
  kx_test::TempFolder folder("pmcrash-print");
  const std::string out = (folder.path() / "out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output truncates the file; standard error opens it with O_APPEND, so its writes land
  // at the file's end instead of overwriting stdout's.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const char* argv[] = {PMCRASH_PRINT_PATH, path.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn takes a non-const argv, hence the cast.
  EXPECT_EQ(posix_spawn(&pid, PMCRASH_PRINT_PATH, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Waiting for the child first means its output is complete before the file is read; the folder
  // lives until the return, so the file still exists.
  waitpid(pid, status, 0);
  std::ifstream in(out);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A good report prints exactly what the formatter produces in-process and exits 0; a report cut to
// its first 20 bytes gives one error line naming the file and exits 1.
TEST(CrashPrintTool, PrintsAStoredReportAndRefusesABrokenOne) {
  kx_test::TempFolder folder("pmcrash-print-input");
  CrashReportFixture f;
  const std::vector<uint8_t> bytes = f.bytes();
  const std::string good = (folder.path() / "good.pmcrash").string();
  const std::string bad = (folder.path() / "bad.pmcrash").string();
  std::ofstream(good, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
  std::ofstream(bad, std::ios::binary).write((const char*)bytes.data(), 20);
  int status = 0;
  EXPECT_EQ(run_print(good, &status), format(f));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(run_print(bad, &status),
            "pmcrash-print: " + bad + ": An unknown error occured decoding the crash report\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
