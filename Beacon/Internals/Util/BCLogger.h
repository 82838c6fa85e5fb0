#pragma once
// The telemetry's one diagnostic channel. Every message carries a level, a tag naming the
// component ("Beacon", "BeaconAnalytics", "BeaconCrashes"), and where it was logged; the text is
// handed over unbuilt, as a callback, so that a filtered message costs only the call.
//
// The installed handler sees every message; the default handler drops messages below the
// current level and writes the rest, one line each, to the system log:
//   "[<tag>] <LEVEL WORD>: <function>/<line> <message>"

#include <cstdint>
#include <functional>
#include <string>

enum BCLogLevel : unsigned {
  BCLogLevelVerbose = 2,
  BCLogLevelDebug = 3,
  BCLogLevelInfo = 4,
  BCLogLevelWarning = 5,
  BCLogLevelError = 6,
  BCLogLevelAssert = 7,
  BCLogLevelNone = 99,  // silences everything; a message of this level is never printed
};

using BCLogMessageProvider = std::function<std::string()>;
using BCLogHandler = std::function<void(const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                                        const char* file, const char* function, std::uint32_t line)>;

class BCLogger {
 public:
  BCLogger() = delete;

  // Initially BCLogLevelAssert. Lock-free reads from any thread.
  static BCLogLevel currentLogLevel();
  // Marks the level as chosen from outside (isUserDefinedLogLevel), then sets it.
  static void setCurrentLogLevel(BCLogLevel level);

  // Marks the level as chosen from outside, then replaces the handler; an empty handler
  // silences all output. A thread logging at the same moment finishes with the handler it
  // already holds; a replaced handler is destroyed only after its last running call.
  static void setLogHandler(BCLogHandler handler);

  // Calls the installed handler with all six values (no level test here). A null provider is
  // passed on; the default handler drops it.
  static void logMessage(const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                         const char* file, const char* function, std::uint32_t line);

  static bool isUserDefinedLogLevel();
  static void setIsUserDefinedLogLevel(bool userDefined);

  // The handler installed at start: level filter, then one line to the system log.
  static void defaultLogHandler(const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                                const char* file, const char* function, std::uint32_t line);

  // The word printed for a level ("VERBOSE" ... "ASSERT"), empty for any other level.
  static const char* levelWord(BCLogLevel level);

  // Back to the initial state: level 7, not user-defined, default handler (tests).
  static void resetForTesting();
};

// Lets a wrapper SDK log through the same channel, with the wrapper logger's own location.
class BCWrapperLogger {
 public:
  BCWrapperLogger() = delete;
  static void BCWrapperLog(const BCLogMessageProvider& message, const std::string& tag, BCLogLevel level);
};

// Convenience macros: `BCLogWarning(tag, text-expression)`. The expression is wrapped in a
// callback, so it is evaluated only when the handler asks for it (never below the level with
// the default handler). The callback captures by reference and runs synchronously.
#define BC_LOG_AT(levelValue, tag, ...)                                                                            \
  ::BCLogger::logMessage([&]() -> std::string { return std::string(__VA_ARGS__); }, (levelValue), (tag), __FILE__, \
                         __func__, static_cast<std::uint32_t>(__LINE__))

#define BCLogVerbose(tag, ...) BC_LOG_AT(BCLogLevelVerbose, tag, __VA_ARGS__)
#define BCLogDebug(tag, ...) BC_LOG_AT(BCLogLevelDebug, tag, __VA_ARGS__)
#define BCLogInfo(tag, ...) BC_LOG_AT(BCLogLevelInfo, tag, __VA_ARGS__)
#define BCLogWarning(tag, ...) BC_LOG_AT(BCLogLevelWarning, tag, __VA_ARGS__)
#define BCLogError(tag, ...) BC_LOG_AT(BCLogLevelError, tag, __VA_ARGS__)
#define BCLogAssert(tag, ...) BC_LOG_AT(BCLogLevelAssert, tag, __VA_ARGS__)

// The runtime's own tag.
inline constexpr const char* kBCLogTag = "Beacon";
