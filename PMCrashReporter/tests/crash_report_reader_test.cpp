// The report reader: its rules table on reports packed by the protobuf-c library, and a real
// report cut at every offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_errors.h"
#include "PMCrashReporter/Source/pmcrash_log_writer.h"
#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"

namespace {

// Decodes bytes and returns "" on success. On failure it checks that the error has the reporter's
// domain and the invalid-report code, then returns the description, so the tables compare a single
// string.
std::string decode_error(const std::vector<uint8_t>& bytes) {
  platform::Error error;
  auto report = BCPMCrashReport::initWithData(bytes, &error);
  if (report) return "";
  EXPECT_EQ(error.domain, kPMCrashReporterErrorDomain);
  EXPECT_EQ(error.code, PMCrashReporterErrorCrashReportInvalid);
  return error.description;
}

// Each case starts from a fresh fixture, makes one change, packs and decodes. It expects either
// success ("") or the exact message of the rule that the change breaks.
TEST(CrashReportReader, RulesTable) {
  struct Case {
    const char* what;
    std::function<void(CrashReportFixture&)> change;
    const char* error;  // "" = decodes
  };
  const Case cases[] = {
      {"sound report", [](CrashReportFixture&) {}, ""},
      {"no report info", [](CrashReportFixture& f) { f.report.report_info = nullptr; }, ""},
      {"report info without uuid", [](CrashReportFixture& f) { f.report_info.has_uuid = 0; }, ""},
      {"uuid of 15 bytes", [](CrashReportFixture& f) { f.report_info.uuid.len = 15; },
       "Report UUID value is not a standard 16 bytes"},
      {"no system info", [](CrashReportFixture& f) { f.report.system_info = nullptr; },
       "Crash report is missing System Information section"},
      {"no os version", [](CrashReportFixture& f) { f.system.os_version = nullptr; },
       "Crash report is missing System Information OS version field"},
      {"no machine info", [](CrashReportFixture& f) { f.report.machine_info = nullptr; }, ""},
      {"no application info", [](CrashReportFixture& f) { f.report.application_info = nullptr; },
       "Crash report is missing Application Information section"},
      {"no application identifier", [](CrashReportFixture& f) { f.app.identifier = nullptr; },
       "Crash report is missing Application Information app identifier field"},
      {"no application version", [](CrashReportFixture& f) { f.app.version = nullptr; },
       "Crash report is missing Application Information app version field"},
      {"no process info", [](CrashReportFixture& f) { f.report.process_info = nullptr; }, ""},
      {"no signal", [](CrashReportFixture& f) { f.report.signal = nullptr; },
       "Crash report is missing Signal Information section"},
      {"no signal name", [](CrashReportFixture& f) { f.signal.name = nullptr; },
       "Crash report is missing signal name field"},
      {"no signal code", [](CrashReportFixture& f) { f.signal.code = nullptr; },
       "Crash report is missing signal code field"},
      {"255 mach codes", [](CrashReportFixture& f) { f.set_mach_codes(255); }, ""},
      {"256 mach codes", [](CrashReportFixture& f) { f.set_mach_codes(256); },
       "Crash report includes too many Mach Exception codes"},
      {"no thread", [](CrashReportFixture& f) { f.report.n_threads = 0; },
       "Crash report is missing thread state information"},
      {"register without name", [](CrashReportFixture& f) { f.add_register(f.thread_ptrs[0], nullptr, 1); },
       "Missing register name in register value"},
      {"symbol without name",
       [](CrashReportFixture& f) {
         // The fixture's frames have no symbol, so the first frame is swapped for one made with a
         // named symbol at the same pc.
         f.thread_ptrs[0]->frames[0] = f.make_frame(0x400100, "x", 0x400000);
         // The name is then cleared. The packer leaves it out, so the symbol record reaches the
         // reader without a name.
         const_cast<Pmcrash__CrashReport__Symbol*>(f.thread_ptrs[0]->frames[0]->symbol)->name = nullptr;
       },
       "Missing symbol name in symbol record"},
      {"no binary image", [](CrashReportFixture& f) { f.report.n_binary_images = 0; },
       "Crash report is missing binary image information"},
      {"image without name", [](CrashReportFixture& f) { f.images[0].name = nullptr; },
       "Missing image name in image record"},
      {"exception without name", [](CrashReportFixture& f) { f.set_exception(nullptr, "why", {}); },
       "Crash report is missing exception name field"},
      {"exception without reason", [](CrashReportFixture& f) { f.set_exception("Boom", nullptr, {}); },
       "Crash report is missing exception reason field"},
  };
  // SCOPED_TRACE labels any failure with the case's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrashReportFixture fixture;
    c.change(fixture);
    EXPECT_EQ(decode_error(fixture.bytes()), c.error);
  }
}

// Header problems each have their own message: too short, bad magic and an unknown version.
TEST(CrashReportReader, HeaderTable) {
  const std::vector<uint8_t> sound = CrashReportFixture().bytes();
  std::vector<uint8_t> version2 = sound;
  // Byte 7 is the version byte that bytes() writes as 1.
  version2[7] = 2;
  std::vector<uint8_t> bad_magic = sound;
  bad_magic[0] = 'P';
  // A valid header followed by 0xFF bytes. Each byte has its continuation bit set and the data
  // ends, so the message cannot be parsed and the reader gives its generic error.
  std::vector<uint8_t> garbage = {'p', 'm', 'c', 'r', 'a', 's', 'h', 1, 0xFF, 0xFF, 0xFF};
  // The header alone, with no message, counts as truncated, just like an empty file.
  EXPECT_EQ(decode_error(std::vector<uint8_t>(sound.begin(), sound.begin() + 8)),
            "Could not decode truncated crash log");
  EXPECT_EQ(decode_error({}), "Could not decode truncated crash log");
  EXPECT_EQ(decode_error(version2), "Could not decode unsupported crash report version: 2");
  EXPECT_EQ(decode_error(bad_magic), "Could not decode invalid crash log header");
  EXPECT_EQ(decode_error(garbage), "An unknown error occured decoding the crash report");
}

TEST(CrashReportReader, ValuesAsStored) {
  CrashReportFixture f;
  f.thread_ptrs[0]->frames[1] = f.make_frame(0x400200, "_main", 0x4001f0);
  f.add_register(f.thread_ptrs[0], "rip", 0x400100);
  // static so the array outlives packing; images[0].uuid only points at it.
  static uint8_t uuid_bytes[2] = {0x0A, 0xFF};
  f.images[0].has_uuid = 1;
  // A 2-byte image UUID, not 16, is expected to read back as lowercase hex: 0x0A 0xFF gives
  // "0aff".
  f.images[0].uuid = {2, uuid_bytes};
  auto* empty_uuid = f.add_image(0x500000, 0x100, "/lib/b.so", 0x1000007, 3);
  empty_uuid->has_uuid = 1;
  // has_uuid set with a zero length packs an empty field, which the test expects to read as no
  // UUID.
  empty_uuid->uuid = {0, nullptr};
  f.set_exception("Boom", "went wrong", {});
  f.process.has_start_time = 0;
  // A timestamp of 0, with its presence flag still set, is expected to read as absent.
  f.system.timestamp = 0;
  platform::Error error;
  auto report = BCPMCrashReport::initWithData(f.bytes(), &error);
  ASSERT_TRUE(report) << error.description;
  ASSERT_TRUE(report->uuidRef());
  EXPECT_EQ((*report->uuidRef())[0], 0x10);
  EXPECT_EQ(report->systemInfo()->operatingSystem(), 5);
  EXPECT_FALSE(report->systemInfo()->timestamp());
  EXPECT_FALSE(report->processInfo()->processStartTime());
  EXPECT_EQ(report->images()[0]->imageUUID(), std::optional<std::string>("0aff"));
  EXPECT_FALSE(report->images()[1]->hasImageUUID());
  EXPECT_FALSE(report->exceptionInfo()->stackFrames());
  // Frame 1 was replaced with one whose symbol "_main" starts at 0x4001f0. No end address was
  // stored, so endAddress is expected to read as 0.
  const auto& symbol = report->threads()[0]->stackFrames()[1]->symbolInfo();
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->symbolName(), "_main");
  EXPECT_EQ(symbol->endAddress(), 0u);
  EXPECT_EQ(report->threads()[0]->registers()[0]->registerName(), "rip");
  // The fixture never calls set_mach_codes, so no Mach exception section is expected.
  EXPECT_FALSE(report->machExceptionInfo());
}

// Image ranges are half-open [base, base + size): the first is [0x400000, 0x401000) and the added
// one is [0x400800, 0x401800).
TEST(CrashReportReader, ImageForAddress) {
  CrashReportFixture f;
  f.add_image(0x400800, 0x1000, "/overlapping", 0x1000007, 3);
  auto report = BCPMCrashReport::initWithData(f.bytes(), nullptr);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->imageForAddress(0x400000)->imageName(), "/opt/kestrix/kestrix");
  EXPECT_EQ(report->imageForAddress(0x400900)->imageName(), "/opt/kestrix/kestrix");  // the earlier wins
  // 0x401000 is one past the first image's end, so only the second image holds it.
  EXPECT_EQ(report->imageForAddress(0x401000)->imageName(), "/overlapping");
  // One past the second image's end, and one below the first image's base, are held by no image.
  EXPECT_EQ(report->imageForAddress(0x401800), nullptr);
  EXPECT_EQ(report->imageForAddress(0x3fffff), nullptr);
}

// Stores a number the schema does not list into an enumeration field, as a decoder would.
template <typename Enum>
void store_enum(Enum* field, int64_t value) {
  // The value is cut to its low 32 bits: 4294967295 becomes -1, 0x80000000 becomes INT32_MIN, and
  // 2414783231 becomes -1880184065.
  const int32_t raw = (int32_t)value;
  // memcpy writes the four bits-as-stored bytes into the field with no conversion to the enum
  // type, so numbers outside the listed ones can be stored.
  memcpy(field, &raw, sizeof raw);
}

// A number the schema does not list is kept as it was read, so that the text form can say which
// one it was.
TEST(CrashReportReader, EnumerationNumbersTheSchemaDoesNotListAreKeptAsRead) {
  // Each case gives the number stored in the field and the number the accessor is expected to
  // return after packing and reading.
  struct Case {
    const char* what;
    int64_t stored;
    int32_t read;
  };
  // Operating system: 0..5 listed. Architecture: 0..6 listed. Processor encoding: 0..1 listed.
  const Case os_cases[] = {{"listed", 4, 4},
                           {"linux", 5, 5},
                           {"next", 6, 6},
                           {"seven", 7, 7},
                           {"minus one", -1, -1},
                           {"INT_MAX", INT32_MAX, INT32_MAX},
                           {"2414783231", 2414783231LL, (int32_t)2414783231LL},
                           {"above INT_MAX", 4294967295LL, -1},
                           {"INT_MIN", 0x80000000LL, INT32_MIN}};
  const Case arch_cases[] = {{"listed", 5, 5},
                             {"unknown", 6, 6},
                             {"next", 7, 7},
                             {"minus one", -1, -1},
                             {"above INT_MAX", 4294967295LL, -1},
                             {"INT_MIN", 0x80000000LL, INT32_MIN}};
  const Case encoding_cases[] = {{"mach", 1, 1},
                                 {"next", 2, 2},
                                 {"minus one", -1, -1},
                                 {"above INT_MAX", 4294967295LL, -1},
                                 {"INT_MIN", 0x80000000LL, INT32_MIN}};
  // Each stored number gets a fresh fixture, so no case affects another.
  for (const Case& c : os_cases) {
    SCOPED_TRACE(std::string("operating system ") + c.what);
    CrashReportFixture f;
    store_enum(&f.system.operating_system, c.stored);
    auto report = BCPMCrashReport::initWithData(f.bytes(), nullptr);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->systemInfo()->operatingSystem(), c.read);
  }
  for (const Case& c : arch_cases) {
    SCOPED_TRACE(std::string("architecture ") + c.what);
    CrashReportFixture f;
    store_enum(&f.system.architecture, c.stored);
    auto report = BCPMCrashReport::initWithData(f.bytes(), nullptr);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->systemInfo()->architecture(), c.read);
  }
  for (const Case& c : encoding_cases) {
    SCOPED_TRACE(std::string("encoding ") + c.what);
    CrashReportFixture f;
    // Both processor records get the same encoding, so the machine's read and the first image's
    // read are checked against one expected value.
    store_enum(&f.machine_processor.encoding, c.stored);
    store_enum(&f.processors[0].encoding, c.stored);
    auto report = BCPMCrashReport::initWithData(f.bytes(), nullptr);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->machineInfo()->processorInfo()->typeEncoding(), c.read);
    EXPECT_EQ(report->images()[0]->codeType()->typeEncoding(), c.read);
  }
}

// The lookup against its definition (the first image in file order that holds the address) over
// overlapping, nested, empty and top-of-memory images.
TEST(CrashReportReader, ImageForAddressAgreesWithTheFirstCoveringImage) {
  CrashReportFixture f;                                          // image 0: [0x400000, 0x401000)
  f.add_image(0x400800, 0x1000, "/b", 0x1000007, 3);             // overlaps the end of the first
  f.add_image(0x3ff000, 0x3000, "/c", 0x1000007, 3);             // covers both
  f.add_image(0x400900, 0x10, "/d", 0x1000007, 3);               // nested, never first
  f.add_image(0x500000, 0, "/empty", 0x1000007, 3);              // holds nothing
  f.add_image(0x500000, 0x100, "/e", 0x1000007, 3);              // same base as the empty one
  f.add_image(0x500080, 0x100, "/f", 0x1000007, 3);              // starts inside /e
  f.add_image(UINT64_MAX - 0xff, 0x1000, "/top", 0x1000007, 3);  // runs past the end of memory
  f.add_image(UINT64_MAX - 0x7f, 0x80, "/top2", 0x1000007, 3);
  auto report = BCPMCrashReport::initWithData(f.bytes(), nullptr);
  ASSERT_TRUE(report);
  // Reference lookup. It walks images in file order and returns the first one holding the address.
  // Comparing address - base < size avoids computing base + size, which wraps for /top. An image
  // of size 0 never matches.
  auto first_covering = [&](uint64_t address) -> std::string {
    for (const auto& image : report->images())
      if (image->imageBaseAddress() <= address && address - image->imageBaseAddress() < image->imageSize())
        return image->imageName();
    return "";
  };
  // Fixed probes at both ends of the address space, plus probes two below to two above every
  // image's start and end.
  std::vector<uint64_t> probes = {0, 1, UINT64_MAX, UINT64_MAX - 1};
  // For /top, base + size wraps to 0xF00 (UINT64_MAX - 0xff + 0x1000, modulo 2^64), so some probes
  // land near that low address. The deltas wrap the same way: 0 - 2 gives UINT64_MAX - 1.
  for (const auto& image : report->images())
    for (uint64_t edge : {image->imageBaseAddress(), image->imageBaseAddress() + image->imageSize()})
      for (int delta = -2; delta <= 2; delta++) probes.push_back(edge + (uint64_t)(int64_t)delta);
  for (uint64_t address : probes) {
    SCOPED_TRACE(address);
    const auto image = report->imageForAddress(address);
    // An address held by no image must give nullptr, compared here as an empty name.
    EXPECT_EQ(image ? image->imageName() : std::string(), first_covering(address));
  }
}

// Builds a file of exactly PMCRASH_REPORT_MAX_BYTES that still decodes, and one a byte longer that
// is refused.
TEST(CrashReportReader, AFileLongerThanTheWriterMakesIsRefused) {
  CrashReportFixture f;
  std::vector<uint8_t> at_cap = f.bytes();
  // An unknown length-delimited field pads the report to exactly the cap; it still reads.
  const size_t pad = PMCRASH_REPORT_MAX_BYTES - at_cap.size() - 4;
  // The tag (15 << 3) | 2 marks field 15 as length-delimited, and the reader is expected to skip
  // it. The length is written as three seven-bit varint groups, which holds any pad below 2^21.
  at_cap.insert(at_cap.end(), {(uint8_t)((15 << 3) | 2), (uint8_t)(0x80 | (pad & 0x7f)),
                               (uint8_t)(0x80 | ((pad >> 7) & 0x7f)), (uint8_t)(pad >> 14)});
  // Zero bytes fill the declared pad length.
  at_cap.resize(PMCRASH_REPORT_MAX_BYTES, 0);
  EXPECT_EQ(decode_error(at_cap), "");
  std::vector<uint8_t> over = at_cap;
  over.push_back(0);
  EXPECT_EQ(decode_error(over), "Could not decode crash log larger than 262144 bytes");
}

// Takes a report that the reporter writes for this process, then decodes every prefix from empty
// up to one byte short of the whole.
TEST(CrashReportReader, EveryCutOfARealReportIsAnErrorNotACrash) {
  auto reporter = std::make_shared<BCPMCrashReporter>("io.kestrix.reader-test", "3", std::nullopt,
                                                      BCPMCrashReporterConfig::defaultConfiguration());
  platform::Error error;
  const auto live = reporter->generateLiveReportAndReturnError(&error);
  ASSERT_TRUE(live) << error.description;
  // The whole report must decode first; otherwise the results for the cuts would mean nothing.
  ASSERT_TRUE(BCPMCrashReport::initWithData(*live, &error)) << error.description;
  // Offsets where a top-level field ends; only these cuts may decode.
  const std::set<size_t> boundaries = report_section_ends(*live);
  for (size_t length = 0; length < live->size(); length++) {
    const std::vector<uint8_t> cut(live->begin(), live->begin() + length);
    platform::Error cut_error;
    const auto report = BCPMCrashReport::initWithData(cut, &cut_error);
    // A cut between two whole sections after the images is a shorter report that still reads (the
    // other threads come last); anywhere else the report is refused.
    if (report) {
      EXPECT_TRUE(boundaries.count(length)) << "decoded a report cut at " << length;
    } else {
      // A refused cut must still come with a description.
      EXPECT_FALSE(cut_error.description.empty());
    }
  }
}

}  // namespace
