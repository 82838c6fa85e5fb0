#pragma once
// The system log: where diagnostic lines of the application end up (the default telemetry log
// handler writes here). By default each line goes to standard error, and optionally to syslog;
// tests install their own sink to capture the lines.

#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class SystemLogPriority { Debug, Info, Notice, Warning, Error, Critical };

using SystemLogSink = std::function<void(SystemLogPriority, std::string_view line)>;

// The one shape of a diagnostic line, whoever writes it: "[tag] LEVEL: text" (for example
// "[switcher] WARNING: setting ..."), so every line says which subsystem wrote it and how much it
// matters. The telemetry logger puts its function and line at the start of its text.
std::string systemLogLine(std::string_view tag, std::string_view levelWord, std::string_view text);

// Writes one line of a subsystem (the tag names it) through the installed sink. Thread-safe; a
// sink replaced concurrently is never called after it has been destroyed.
void systemLog(SystemLogPriority priority, std::string_view tag, std::string_view text);

// Writes a line already in that shape (built with systemLogLine by a logger with level words of
// its own) through the installed sink.
void writeSystemLogLine(SystemLogPriority priority, std::string_view line);

// The word for a priority in a line: "DEBUG", "INFO", "NOTICE", "WARNING", "ERROR", "CRITICAL".
const char* systemLogLevelWord(SystemLogPriority priority);

// Installs a sink (an empty function restores the default) and answers the previous one.
SystemLogSink setSystemLogSink(SystemLogSink sink);

// The default sink: one line to stderr when its priority reaches the terminal's threshold (notice,
// or the level $KESTRIX_LOG_LEVEL names: "debug" or "verbose", "info", "notice", "warning",
// "error", "critical" or "assert", "none"), and every line to syslog(3) too when enabled, escaped
// as platform::printable does (control characters, line breaks and terminal escapes in the text
// arrive as "\x1b", "\n", ...).
void defaultSystemLogSink(SystemLogPriority priority, std::string_view line);

// Turns the syslog copy of the default sink on or off (off by default; also on when the
// environment variable KESTRIX_SYSLOG is "1" at first use).
void setSystemLogUsesSyslog(bool enabled);

}  // namespace platform
