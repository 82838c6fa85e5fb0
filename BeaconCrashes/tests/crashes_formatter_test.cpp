// The report-to-log formatter: the whole JSON of a crash log from a known report, and the rules
// for addresses, images, paths and times one by one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Beacon/Internals/Model/BCModelClasses.h"
#include "BeaconCrashes/Internals/Util/BCErrorLogFormatter.h"
#include "BeaconCrashes/Model/BCWrapperException.h"
#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"
#include "platform/testing/scoped_environment.h"

namespace {

using nlohmann::json;

// Decodes the fixture's bytes into a report. A failed decode is recorded as a test failure with
// the decoder's message, but the null report is still returned, so every caller has to check it.
std::shared_ptr<BCPMCrashReport> decode(const CrashReportFixture& fixture) {
  platform::Error error;
  auto report = BCPMCrashReport::initWithData(fixture.bytes(), &error);
  EXPECT_TRUE(report) << error.description;
  return report;
}

// The log's JSON as a receiver reads it, less the device (this machine's own facts).
json logJson(const CrashReportFixture& fixture) {
  auto report = decode(fixture);
  // A report that did not decode gives an empty JSON value, so the caller's comparison fails and
  // is reported instead of dereferencing null.
  if (!report) return json();
  auto log = BCErrorLogFormatter::errorLogFromCrashReport(*report);
  // Compact text is parsed back into JSON, so the checks compare values and key sets rather than
  // spacing or key order.
  json parsed = json::parse(log->serializeLogWithPrettyPrinting(false).value());
  // This makes sure the erase below really removes a device block, which every log is expected to
  // carry.
  EXPECT_TRUE(parsed.contains("device"));
  parsed.erase("device");
  return parsed;
}

// The fixture's report plus a second thread in the C library, an image installed beside the
// executable, an image nothing points into, registers and an uncaught exception.
CrashReportFixture fullReport() {
  CrashReportFixture f;
  // Base 0x500000 with size 0x100 gives the expected endAddress 0x5000ff (base + size - 1). It is
  // listed although no frame points into it, as it lies in the executable's folder.
  f.add_image(0x500000, 0x100, "/opt/kestrix/libkx.so", 0x1000007, 3);
  // This image has size zero, lies outside the executable's folder and no frame or register points
  // into it, so the expected binaries leave it out.
  f.add_image(0x600000, 0, "/usr/lib/unused.so", 0x1000007, 3);
  // The second thread's frame lands here: pc 0x7f0000000150 less symbol start 0x7f0000000100 is
  // 0x50, giving "__libc_start_main + 80".
  f.add_image(0x7f0000000000, 0x2000, "/usr/lib/x86_64-linux-gnu/libc.so.6", 0x1000007, 3);
  // The thread is made with no frames, then pointed at the frame list just filled; its count has
  // to be set by hand to match.
  auto* second = f.add_thread(1, false, {});
  f.frame_lists.back().push_back(f.make_frame(0x7f0000000150, "__libc_start_main", 0x7f0000000100));
  second->n_frames = 1;
  second->frames = f.frame_lists.back().data();
  // Registers are added to the first thread, the crashed one; they show up as 16-digit hex under
  // "registers".
  f.add_register(f.thread_ptrs[0], "rip", 0x400100);
  f.add_register(f.thread_ptrs[0], "rsp", 0x7ffc00001000);
  // The exception's single frame appears under thread 0's "exception" block, not among the
  // thread's own frames.
  f.set_exception("std::runtime_error", "boom", {0x400180});
  return f;
}

TEST(CrashesFormatter, TheCrashLogOfAKnownReport) {
  BCModelClasses::registerAll();
  // Frame code without a symbol is "image base + offset": 0x400100 - 0x400000 = 256. Architecture
  // 0x1000007 from add_image reads as 16777223 in decimal, and 64-bit addresses are zero-padded to
  // 16 hex digits.
  const json expected = json::parse(R"({
    "type": "appleError",
    "timestamp": "2026-12-12T00:00:00.000Z",
    "id": "1044C93A-2D9C-473C-943B-86EEF4100B0E",
    "processId": 42,
    "processName": "kestrix",
    "parentProcessId": 1,
    "parentProcessName": "init",
    "errorThreadId": 0,
    "fatal": true,
    "appLaunchTimestamp": "2026-12-12T00:00:00.000Z",
    "primaryArchitectureId": 16777223,
    "architectureVariantId": 3,
    "applicationPath": "/opt/kestrix/kestrix",
    "osExceptionType": "SIGSEGV",
    "osExceptionCode": "SEGV_MAPERR",
    "osExceptionAddress": "0x10",
    "exceptionType": "std::runtime_error",
    "exceptionReason": "boom",
    "threads": [
      {"id": 0,
       "frames": [{"address": "0x0000000000400100", "code": "0x400000 + 256"},
                  {"address": "0x0000000000400200", "code": "0x400000 + 512"}],
       "exception": {"type": "std::runtime_error", "message": "boom",
                     "frames": [{"address": "0x0000000000400180"}]}},
      {"id": 1,
       "frames": [{"address": "0x00007f0000000150", "code": "__libc_start_main + 80"}]}
    ],
    "binaries": [
      {"id": "???", "startAddress": "0x0000000000400000", "endAddress": "0x0000000000400fff",
       "name": "kestrix", "path": "/opt/kestrix/kestrix", "primaryArchitectureId": 16777223,
       "architectureVariantId": 3},
      {"id": "???", "startAddress": "0x0000000000500000", "endAddress": "0x00000000005000ff",
       "name": "libkx.so", "path": "/opt/kestrix/libkx.so", "primaryArchitectureId": 16777223,
       "architectureVariantId": 3},
      {"id": "???", "startAddress": "0x00007f0000000000", "endAddress": "0x00007f0000001fff",
       "name": "libc.so.6", "path": "/usr/lib/x86_64-linux-gnu/libc.so.6",
       "primaryArchitectureId": 16777223, "architectureVariantId": 3}
    ],
    "registers": {"rip": "0x0000000000400100", "rsp": "0x00007ffc00001000"}
  })");
  // On a mismatch, the whole actual log is printed indented, so the difference can be read off.
  EXPECT_EQ(logJson(fullReport()), expected) << logJson(fullReport()).dump(2);
}

// One change to the fixture's report, and what it does to the log.
struct Case {
  const char* name;
  // Edits the default fixture before it is decoded.
  std::function<void(CrashReportFixture&)> change;
  // Receives the log's JSON with the device block already removed.
  std::function<void(const json&)> check;
};

class CrashesFormatterCases : public ::testing::TestWithParam<Case> {};

TEST_P(CrashesFormatterCases, Rule) {
  BCModelClasses::registerAll();
  CrashReportFixture fixture;
  // Each case starts from a fresh default fixture, not from fullReport, so cases do not affect one
  // another.
  GetParam().change(fixture);
  GetParam().check(logJson(fixture));
}

// Each case's name becomes its test name, so names must stay unique and be valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, CrashesFormatterCases,
    ::testing::Values(
        Case{"NoCrashTimeLeavesTheTimestampToTheChannel", [](CrashReportFixture& f) { f.system.has_timestamp = 0; },
             [](const json& j) {
               // With no crash time there is also no launch time, as the launch time falls back to
               // the crash time.
               EXPECT_FALSE(j.contains("timestamp"));
               EXPECT_FALSE(j.contains("appLaunchTimestamp"));
             }},
        Case{"WithoutMachCodeTypesTheArchitectureGivesTheCodeType",
             [](CrashReportFixture& f) { f.images[0].code_type = nullptr; },
             [](const json& j) {
               // Without the image's code type, the top-level id is left out, while each binary
               // takes its id from the system architecture with variant 0.
               EXPECT_FALSE(j.contains("primaryArchitectureId"));
               EXPECT_EQ(j["binaries"][0]["primaryArchitectureId"], 16777223);
               EXPECT_EQ(j["binaries"][0]["architectureVariantId"], 0);
               // Addresses keep 16 digits, as the system architecture is still 64-bit.
               EXPECT_EQ(j["threads"][0]["frames"][0]["address"], "0x0000000000400100");
             }},
        Case{"AnUnknownArchitectureGivesEightDigitAddresses",
             [](CrashReportFixture& f) {
               f.images[0].code_type = nullptr;
               // The formatter has no mapping for this architecture value, so addresses fall back
               // to 8 digits and binaries carry no architecture id.
               f.system.architecture = static_cast<Pmcrash__Architecture>(4);
             },
             [](const json& j) {
               EXPECT_EQ(j["threads"][0]["frames"][0]["address"], "0x00400100");
               EXPECT_FALSE(j["binaries"][0].contains("primaryArchitectureId"));
             }},
        Case{"AFrameInNoImage", [](CrashReportFixture& f) { f.frames[0].pc = 0x900000; },
             [](const json& j) { EXPECT_EQ(j["threads"][0]["frames"][0]["code"], "0x0 + 0"); }},
        Case{"WithoutProcessInfoOnlyAddressedImagesAreListed",
             [](CrashReportFixture& f) {
               f.report.process_info = nullptr;
               f.add_image(0x700000, 0x100, "/opt/kestrix/libkx.so", 0x1000007, 3);
             },
             [](const json& j) {
               EXPECT_EQ(j["applicationPath"], "???");
               EXPECT_EQ(j["processName"], "???");
               EXPECT_EQ(j["processId"], 0);
               ASSERT_EQ(j["binaries"].size(), 1u);
               EXPECT_EQ(j["binaries"][0]["name"], "kestrix");
             }},
        Case{"AnImageOfSizeZeroCoversItsBaseOnly",
             [](CrashReportFixture& f) {
               // Both images have size zero, so each one covers only its base address.
               f.add_image(0x800000, 0, "/usr/lib/a.so", 0x1000007, 3);
               f.add_image(0x900000, 0, "/usr/lib/b.so", 0x1000007, 3);
               // A pc equal to a.so's base puts a.so in the list, with endAddress equal to its
               // base.
               f.frames[1].pc = 0x800000;
               // One byte past b.so's base falls outside it, so b.so is not listed.
               f.frames[0].pc = 0x900001;
             },
             [](const json& j) {
               ASSERT_EQ(j["binaries"].size(), 2u);
               EXPECT_EQ(j["binaries"][1]["name"], "a.so");
               EXPECT_EQ(j["binaries"][1]["endAddress"], "0x0000000000800000");
             }},
        Case{"WithoutACrashedThread",
             [](CrashReportFixture& f) {
               // With no thread marked crashed, errorThreadId is 0, registers is an empty object,
               // and the exception is attached to no thread.
               f.threads[0].crashed = 0;
               f.set_exception("E", "r", {0x400100});
             },
             [](const json& j) {
               EXPECT_EQ(j["errorThreadId"], 0);
               EXPECT_EQ(j["registers"], json::object());
               EXPECT_FALSE(j["threads"][0].contains("exception"));
             }},
        // Dates are nanoseconds since 1970 in 64 bits: they end in April 2262.
        Case{"ACrashTimePastTheLastDateIsNoTime", [](CrashReportFixture& f) { f.system.timestamp = INT64_MAX; },
             [](const json& j) {
               // INT64_MAX seconds cannot be expressed in 64-bit nanoseconds, so both times are
               // dropped rather than wrapped.
               EXPECT_FALSE(j.contains("timestamp"));
               EXPECT_FALSE(j.contains("appLaunchTimestamp"));
             }},
        Case{"ACrashTimeBeforeTheFirstDateIsNoTime", [](CrashReportFixture& f) { f.system.timestamp = -9300000000LL; },
             [](const json& j) { EXPECT_FALSE(j.contains("timestamp")); }},
        Case{"ACrashTimeJustBeforeTheLastDateIsKept", [](CrashReportFixture& f) { f.system.timestamp = 9223372035LL; },
             [](const json& j) {
               // 9223372035 s times 1e9 is 9.223372035e18 ns, still below INT64_MAX (about
               // 9.2233720369e18), so the time is kept: 2262-04-11T23:47:15.
               EXPECT_EQ(j["timestamp"], "2262-04-11T23:47:15.000Z");
               EXPECT_EQ(j["appLaunchTimestamp"], "2262-04-11T23:47:15.000Z");
             }},
        Case{"AStartTimePastTheLastDateFallsBackToTheCrashTime",
             [](CrashReportFixture& f) {
               // A start time that is present but out of range is treated as absent, and the
               // launch time takes the crash time.
               f.process.has_start_time = 1;
               f.process.start_time = UINT64_MAX;
             },
             [](const json& j) { EXPECT_EQ(j["appLaunchTimestamp"], "2026-12-12T00:00:00.000Z"); }},
        Case{"NoReportUuidGivesAFreshId", [](CrashReportFixture& f) { f.report_info.has_uuid = 0; },
             [](const json& j) {
               EXPECT_NE(j["id"], "1044C93A-2D9C-473C-943B-86EEF4100B0E");
               // A fresh id has 36 characters: 32 hex digits and four hyphens.
               EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
             }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrashesFormatter, PathsLoseTheUsersName) {
  kx_test::ScopedEnvironment environment;
  // HOME's own parent folder is treated like /home and /Users, so a path under /srv/people/alice
  // loses "alice".
  environment.set("HOME", "/srv/people/alice");
  // Only a whole segment after /home/ or /Users/ that is followed by "/" is replaced. Every /home/
  // occurrence is replaced, but only the first /Users/. An empty name, a path ending at the name,
  // and alicex (not equal to alice) stay as they are, and /Volumes/Users gives "".
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/someone/Library/x.dylib", "/Users/USER/Library/x.dylib"},
      {"/Volumes/Users/x", ""},
      {"/usr/lib/libc.so.6", "/usr/lib/libc.so.6"},
      {"", ""},
      {"/home/bob/app/kestrix", "/home/USER/app/kestrix"},
      {"/home/bob/x/home/carol/y", "/home/USER/x/home/USER/y"},
      {"/srv/people/alice/bin/kestrix", "/srv/people/USER/bin/kestrix"},
      {"/srv/people/alicex/bin", "/srv/people/alicex/bin"},
      {"/Users/a/Users/b/c", "/Users/USER/Users/b/c"},
      {"/home//x/home/y", "/home//x/home/y"},
      {"/home/bob", "/home/bob"},
  };
  // The failing input path is streamed with the message.
  for (const auto& [path, anonymised] : cases)
    EXPECT_EQ(BCErrorLogFormatter::anonymizedPathFromPath(path), anonymised) << path;
}

TEST(CrashesFormatter, AUserNameOfAnyLengthIsHiddenWithoutExhaustingTheStack) {
  // A damaged report's path: far longer than any real one (the regular expression engine this
  // once went through recursed once per character and overflowed the stack at 40,000).
  const std::string name(1000000, 'u');
  // The name is a million characters long, so the replacement must not use a recursive regex.
  EXPECT_EQ(BCErrorLogFormatter::anonymizedPathFromPath("/home/" + name + "/kestrix"), "/home/USER/kestrix");
  EXPECT_EQ(BCErrorLogFormatter::anonymizedPathFromPath("/Users/" + name + "/x"), "/Users/USER/x");
}

TEST(CrashesFormatter, TextThatIsNotUtf8EntersTheLogWithReplacementCharacters) {
  CrashReportFixture fixture;
  // 0xff is never valid UTF-8, 0xe9 starts a sequence that has no continuation byte, and 0xc3 is
  // cut off at the end. Each becomes U+FFFD, the bytes EF BF BD.
  fixture.set_exception("Bad\xff", "caf\xe9.txt", {0x400100});
  fixture.process.process_name = fixture.str("caf\xe9");
  fixture.process.process_path = fixture.str("/opt/caf\xe9/kestrix");
  fixture.process.parent_process_name = fixture.str("sh\xc3");
  platform::Error error;
  auto report = BCPMCrashReport::initWithData(fixture.bytes(), &error);
  ASSERT_TRUE(report) << error.description;
  auto log = BCErrorLogFormatter::errorLogFromCrashReport(*report);
  const auto text = log->serializeLogWithPrettyPrinting(false);
  // Serialization gives back an empty optional when it fails; here the text must come back.
  ASSERT_TRUE(text) << "the log can be sent";
  const json parsed = json::parse(*text);
  EXPECT_EQ(parsed.at("exceptionReason"), "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(parsed.at("exceptionType"), "Bad\xEF\xBF\xBD");
  EXPECT_EQ(parsed.at("processName"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(parsed.at("applicationPath"), "/opt/caf\xEF\xBF\xBD/kestrix");
  EXPECT_EQ(parsed.at("parentProcessName"), "sh\xEF\xBF\xBD");
}

TEST(CrashesFormatter, ImagesAreTheExecutableTheApplicationsOrOthers) {
  const std::string process = "/opt/kestrix/kestrix";
  const std::string bundle = "/Applications/K.app/Contents/MacOS/K";
  struct Row {
    std::optional<std::string> image, process;
    // A missing path on either side gives Other, and equal paths give Executable. A path under the
    // process's folder gives Application, even when written with "..". A framework inside the
    // process's own .app bundle counts as Other, while another .app path counts as Application for
    // a plain executable.
    BCErrorLogFormatter::ImageType type;
  } rows[] = {
      {std::nullopt, process, BCErrorLogFormatter::kImageTypeOther},
      {process, std::nullopt, BCErrorLogFormatter::kImageTypeOther},
      {process, process, BCErrorLogFormatter::kImageTypeExecutable},
      {"/opt/kestrix/lib/libkx.so", process, BCErrorLogFormatter::kImageTypeApplication},
      {"/opt/kestrix/../kestrix/libkx.so", process, BCErrorLogFormatter::kImageTypeApplication},
      {"/usr/lib/libc.so.6", process, BCErrorLogFormatter::kImageTypeOther},
      {bundle, bundle, BCErrorLogFormatter::kImageTypeExecutable},
      {"/Applications/K.app/Contents/Frameworks/libswiftCore.dylib", bundle, BCErrorLogFormatter::kImageTypeOther},
      {"/Applications/Other.app/Contents/x", process, BCErrorLogFormatter::kImageTypeApplication},
  };
  for (const auto& row : rows)
    EXPECT_EQ(BCErrorLogFormatter::imageTypeForImagePath(row.image, row.process), row.type)
        << row.image.value_or("(none)") << " in " << row.process.value_or("(none)");
}

TEST(CrashesFormatter, TheErrorReportCarriesTheLogsFacts) {
  BCModelClasses::registerAll();
  auto report = decode(fullReport());
  ASSERT_TRUE(report);
  // This takes the shared report, whereas the log builder takes a reference.
  auto errorReport = BCErrorLogFormatter::errorReportFromCrashReport(report);
  ASSERT_TRUE(errorReport);
  EXPECT_EQ(errorReport->incidentIdentifier(), "1044C93A-2D9C-473C-943B-86EEF4100B0E");
  EXPECT_EQ(errorReport->signal(), "SIGSEGV");
  EXPECT_EQ(errorReport->exceptionName(), "std::runtime_error");
  EXPECT_EQ(errorReport->exceptionReason(), "boom");
  EXPECT_EQ(errorReport->appProcessIdentifier(), 42u);
  EXPECT_TRUE(errorReport->device());
  // The fixture's SIGSEGV is not a kill.
  EXPECT_FALSE(errorReport->isAppKill());
  // isAppKill matches SIGKILL case-insensitively, and an unset signal is not a kill.
  for (const char* kill : {"SIGKILL", "sigkill"}) {
    errorReport->setSignal(std::string(kill));
    EXPECT_TRUE(errorReport->isAppKill());
  }
  errorReport->setSignal(std::nullopt);
  EXPECT_FALSE(errorReport->isAppKill());
}

}  // namespace
