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

// Writes one line (a trailing newline is added by the sink where needed). Thread-safe; a sink
// replaced concurrently is never called after it has been destroyed.
void systemLog(SystemLogPriority priority, std::string_view line);

// A library's line: "[tag] level: text" (e.g. "[switcher] warning: setting ..."), so every
// line says which subsystem wrote it and how much it matters. The tag names the subsystem.
void systemLog(SystemLogPriority priority, std::string_view tag, std::string_view text);

// The word for a priority in a library's line: "debug", "info", "notice", "warning", "error",
// "critical".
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
