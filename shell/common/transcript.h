#pragma once
// The program's transcript: what it tells the user it did (each launch step, each action on the
// desktop, each alert and its answer), one line on standard output. It is output the user asked
// for, so it is neither filtered by level nor sent to syslog; diagnostics go to the system log
// (platform/log/system_log.h) instead.

#include <ostream>
#include <string_view>

// Writes the line, escaped as platform::printable does, with a newline, and flushes it so that a
// reader of the program's output sees it at once.
void printTranscriptLine(std::string_view line);

// Writes text the program prints as it stands (its help, lines it formats itself from printable
// values, the second copy's answer), and flushes it.
void printTranscript(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The transcript as a stream, for writers of whole lines (the scenario player); the caller flushes.
std::ostream& transcriptStream();
