/*
 * Sends the transcript to standard output: one escaped line, or printf-formatted text as given,
 * each flushed at once; the stream form leaves flushing to its caller.
 */
#include "shell/common/transcript.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <string>

#include "shell/common/printable.h"

void printTranscriptLine(std::string_view line) {
  const std::string shown = printable(line);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void printTranscript(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

std::ostream& transcriptStream() { return std::cout; }
