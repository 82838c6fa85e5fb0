// pmcrash-print FILE: prints a stored crash report as text.
#include <cstdio>
#include <fstream>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_log_writer.h"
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
  // No more than one byte past the largest report is read: the reader refuses anything longer.
  std::vector<uint8_t> data(PMCRASH_REPORT_MAX_BYTES + 1);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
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
