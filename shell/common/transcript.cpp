#include "shell/common/transcript.h"

#include <cstdio>
#include <string>

#include "shell/common/printable.h"

void printTranscriptLine(std::string_view line) {
  const std::string shown = printable(line);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
