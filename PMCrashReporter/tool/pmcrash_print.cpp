// pmcrash-print FILE: prints a stored crash report as text.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/Source/pmcrash_text_formatter.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pmcrash-print FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "pmcrash-print: %s: cannot open\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::Error error;
  const auto report = BCPMCrashReport::initWithData(data, &error);
  if (!report) {
    fprintf(stderr, "pmcrash-print: %s: %s\n", argv[1], error.description.c_str());
    return 1;
  }
  const std::string text = BCPMCrashReportTextFormatter::stringValueForCrashReport(*report, PMCrashReportTextFormatiOS);
  fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
