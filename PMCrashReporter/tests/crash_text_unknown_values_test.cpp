// An operating system or architecture number the schema does not list is printed in the text form
// as "Unknown (N)" with the number the report holds, by the formatter and by the pmcrash-print tool.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/Source/pmcrash_text_formatter.h"
#include "PMCrashReporter/tests/crash_report_fixture.h"
#include "platform/testing/temp_folder.h"

namespace {

// Stores a number the schema may not list into an enumeration field, as protobuf-c's decoder does.
template <typename Enum>
void store_unlisted_number(Enum* field, int64_t value) {
  const int32_t raw = (int32_t)value;
  memcpy(field, &raw, sizeof raw);
}

bool text_has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// The stored report as pmcrash-print prints it.
std::string print_with_pmcrash_print(const std::vector<uint8_t>& bytes) {
  kx_test::TempFolder folder("pmcrash-unknown-values");
  const std::string path = (folder.path() / "report.pmcrash").string();
  std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
  const std::string command = std::string("'") + PMCRASH_PRINT_PATH + "' '" + path + "'";
  FILE* out = popen(command.c_str(), "r");
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return "";
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  EXPECT_EQ(pclose(out), 0);
  return text;
}

struct UnlistedNumber {
  int64_t stored;
  const char* printed;
};

// 2414783231 does not fit 32 bits: the report holds its low 32 bits, -1880184065.
const UnlistedNumber kUnlistedNumbers[] = {
    {7, "Unknown (7)"},
    {-1, "Unknown (-1)"},
    {INT32_MAX, "Unknown (2147483647)"},
    {2414783231LL, "Unknown (-1880184065)"},
};

}  // namespace

TEST(CrashTextUnknownValues, AnOperatingSystemTheSchemaDoesNotListIsPrintedWithItsNumber) {
  for (const auto& c : kUnlistedNumbers) {
    SCOPED_TRACE(c.stored);
    CrashReportFixture f;
    store_unlisted_number(&f.system.operating_system, c.stored);
    const std::string line = std::string("OS Version:      ") + c.printed + " 6.1.0 (#1 SMP)";
    const std::string text = print_with_pmcrash_print(f.bytes());
    EXPECT_TRUE(text_has_line(text, line)) << "missing line: " << line << "\nin:\n" << text;
  }
}

TEST(CrashTextUnknownValues, AnArchitectureTheSchemaDoesNotListIsPrintedWithItsNumber) {
  for (const auto& c : kUnlistedNumbers) {
    SCOPED_TRACE(c.stored);
    CrashReportFixture f;
    f.images[0].code_type = nullptr;  // no image decides: the system's architecture does
    store_unlisted_number(&f.system.architecture, c.stored);
    platform::Error error;
    const auto report = BCPMCrashReport::initWithData(f.bytes(), &error);
    ASSERT_TRUE(report) << error.description;
    const std::string text =
        BCPMCrashReportTextFormatter::stringValueForCrashReport(*report, PMCrashReportTextFormatiOS);
    const std::string line = std::string("Code Type:       ") + c.printed;
    EXPECT_TRUE(text_has_line(text, line)) << "missing line: " << line << "\nin:\n" << text;
    EXPECT_EQ(print_with_pmcrash_print(f.bytes()), text);
  }
}
