#include "Beacon/Internals/Util/BCLogger.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/app/system_log.h"

namespace {

// The level and the flag are read lock-free from every logging thread. The handler is held as
// an immutable shared snapshot: a logging thread keeps the handler it loaded alive for the
// whole call, so replacing it concurrently never frees a handler that is still running.
struct LoggerState {
  std::atomic<unsigned> level{BCLogLevelAssert};
  std::atomic<bool> userDefined{false};
  std::atomic<std::shared_ptr<const BCLogHandler>> handler{
      std::make_shared<const BCLogHandler>(&BCLogger::defaultLogHandler)};
  // True while the default handler is installed: logging then calls it directly, with no
  // reference counting on a shared handler (which makes concurrent loggers contend).
  std::atomic<bool> defaultInstalled{true};
  std::mutex writeLock;  // orders writers: flag, then value, as one step
};

LoggerState& state() {
  // Never destroyed: the telemetry's threads still use it while static objects go at exit.
  static LoggerState* const instance = new LoggerState();
  return *instance;
}

platform::SystemLogPriority priorityFor(BCLogLevel level) {
  switch (level) {
    case BCLogLevelVerbose:
    case BCLogLevelDebug: return platform::SystemLogPriority::Debug;
    case BCLogLevelInfo: return platform::SystemLogPriority::Info;
    case BCLogLevelWarning: return platform::SystemLogPriority::Warning;
    case BCLogLevelError: return platform::SystemLogPriority::Error;
    case BCLogLevelAssert: return platform::SystemLogPriority::Critical;
    default: return platform::SystemLogPriority::Notice;
  }
}

}  // namespace

BCLogLevel BCLogger::currentLogLevel() {
  return static_cast<BCLogLevel>(state().level.load(std::memory_order_acquire));
}

void BCLogger::setCurrentLogLevel(BCLogLevel level) {
  std::lock_guard<std::mutex> guard(state().writeLock);
  state().userDefined.store(true, std::memory_order_release);
  state().level.store(level, std::memory_order_release);
}

void BCLogger::setLogHandler(BCLogHandler handler) {
  std::shared_ptr<const BCLogHandler> next;
  if (handler) next = std::make_shared<const BCLogHandler>(std::move(handler));
  std::shared_ptr<const BCLogHandler> previous;
  {
    std::lock_guard<std::mutex> guard(state().writeLock);
    state().userDefined.store(true, std::memory_order_release);
    previous = state().handler.exchange(std::move(next), std::memory_order_acq_rel);
    state().defaultInstalled.store(false, std::memory_order_release);
  }
  // `previous` is released here, outside the lock; a running call still holds its own copy.
}

void BCLogger::logMessage(const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                          const char* file, const char* function, std::uint32_t line) {
  if (state().defaultInstalled.load(std::memory_order_acquire)) {
    defaultLogHandler(message, level, tag, file, function, line);
    return;
  }
  std::shared_ptr<const BCLogHandler> handler = state().handler.load(std::memory_order_acquire);
  if (handler && *handler) (*handler)(message, level, tag, file, function, line);
}

bool BCLogger::isUserDefinedLogLevel() { return state().userDefined.load(std::memory_order_acquire); }

void BCLogger::setIsUserDefinedLogLevel(bool userDefined) {
  state().userDefined.store(userDefined, std::memory_order_release);
}

const char* BCLogger::levelWord(BCLogLevel level) {
  switch (level) {
    case BCLogLevelVerbose: return "VERBOSE";
    case BCLogLevelDebug: return "DEBUG";
    case BCLogLevelInfo: return "INFO";
    case BCLogLevelWarning: return "WARNING";
    case BCLogLevelError: return "ERROR";
    case BCLogLevelAssert: return "ASSERT";
    default: return "";
  }
}

void BCLogger::defaultLogHandler(const BCLogMessageProvider& message, BCLogLevel level, const std::string& tag,
                                 const char* /*file*/, const char* function, std::uint32_t line) {
  if (!message) return;
  if (static_cast<unsigned>(currentLogLevel()) > static_cast<unsigned>(level)) return;
  if (level == BCLogLevelNone) return;
  // Only a message that passes is built.
  std::string text = function != nullptr ? function : "";
  text += '/';
  text += std::to_string(line);
  text += ' ';
  text += message();
  platform::writeSystemLogLine(priorityFor(level), platform::systemLogLine(tag, levelWord(level), text));
}

void BCLogger::resetForTesting() {
  std::lock_guard<std::mutex> guard(state().writeLock);
  state().level.store(BCLogLevelAssert, std::memory_order_release);
  state().userDefined.store(false, std::memory_order_release);
  state().handler.store(std::make_shared<const BCLogHandler>(&BCLogger::defaultLogHandler), std::memory_order_release);
  state().defaultInstalled.store(true, std::memory_order_release);
}

void BCWrapperLogger::BCWrapperLog(const BCLogMessageProvider& message, const std::string& tag, BCLogLevel level) {
  BCLogger::logMessage(message, level, tag, __FILE__, __func__, static_cast<std::uint32_t>(__LINE__));
}
