#include "platform/log/system_log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/text/printable.h"

namespace platform {
namespace {

std::atomic<std::shared_ptr<const SystemLogSink>>& installedSink() {
  // Never destroyed: other threads still write lines while static objects go at exit.
  static auto* const sink = new std::atomic<std::shared_ptr<const SystemLogSink>>();
  return *sink;
}

std::atomic<int>& syslogState() {  // -1 not decided yet, 0 off, 1 on
  static std::atomic<int> state{-1};
  return state;
}

bool syslogEnabled() {
  int state = syslogState().load(std::memory_order_acquire);
  if (state < 0) {
    const char* env = std::getenv("KESTRIX_SYSLOG");
    int decided = (env != nullptr && std::strcmp(env, "1") == 0) ? 1 : 0;
    syslogState().compare_exchange_strong(state, decided);
    state = syslogState().load(std::memory_order_acquire);
  }
  return state == 1;
}

// The lowest priority the terminal copy shows: notice unless $KESTRIX_LOG_LEVEL names another
// ("debug" or "verbose", "info", "notice", "warning", "error", "critical" or "assert", "none").
// Debug and info lines are a developer's: a user starting the program sees none of them, as a
// desktop's system log keeps them out of sight; syslog, when enabled, still gets every line.
constexpr int kShowNothing = 99;

int terminalThresholdFromEnvironment() {
  const char* asked = std::getenv("KESTRIX_LOG_LEVEL");
  const int fallback = static_cast<int>(SystemLogPriority::Notice);
  if (asked == nullptr) return fallback;
  std::string word(asked);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, int> kWords[] = {{"debug", static_cast<int>(SystemLogPriority::Debug)},
                                                       {"verbose", static_cast<int>(SystemLogPriority::Debug)},
                                                       {"info", static_cast<int>(SystemLogPriority::Info)},
                                                       {"notice", static_cast<int>(SystemLogPriority::Notice)},
                                                       {"warning", static_cast<int>(SystemLogPriority::Warning)},
                                                       {"error", static_cast<int>(SystemLogPriority::Error)},
                                                       {"critical", static_cast<int>(SystemLogPriority::Critical)},
                                                       {"assert", static_cast<int>(SystemLogPriority::Critical)},
                                                       {"none", kShowNothing}};
  for (const auto& [name, threshold] : kWords)
    if (word == name) return threshold;
  return fallback;
}

bool shownOnTerminal(SystemLogPriority priority) {
  static const int threshold = terminalThresholdFromEnvironment();
  return static_cast<int>(priority) >= threshold;
}

int syslogPriority(SystemLogPriority priority) {
  switch (priority) {
    case SystemLogPriority::Debug: return LOG_DEBUG;
    case SystemLogPriority::Info: return LOG_INFO;
    case SystemLogPriority::Notice: return LOG_NOTICE;
    case SystemLogPriority::Warning: return LOG_WARNING;
    case SystemLogPriority::Error: return LOG_ERR;
    case SystemLogPriority::Critical: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

void defaultSystemLogSink(SystemLogPriority priority, std::string_view line) {
  // Lines carry outside text (a server's reply, file names): escaped as the transcript is, so
  // none can drive the terminal or forge a line of its own.
  const std::string shown = printable(line);
  if (shownOnTerminal(priority)) {
    // One write per line so lines from several threads do not interleave.
    std::string text = shown;
    text.push_back('\n');
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (syslogEnabled()) {
    ::syslog(syslogPriority(priority), "%.*s", static_cast<int>(shown.size()), shown.data());
  }
}

void writeSystemLogLine(SystemLogPriority priority, std::string_view line) {
  // A snapshot keeps the sink alive for this call even if another thread replaces it.
  std::shared_ptr<const SystemLogSink> sink = installedSink().load(std::memory_order_acquire);
  if (sink && *sink) {
    (*sink)(priority, line);
  } else {
    defaultSystemLogSink(priority, line);
  }
}

std::string systemLogLine(std::string_view tag, std::string_view levelWord, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + levelWord.size() + text.size() + 5);
  line += '[';
  line += tag;
  line += "] ";
  line += levelWord;
  line += ": ";
  line += text;
  return line;
}

void systemLog(SystemLogPriority priority, std::string_view tag, std::string_view text) {
  writeSystemLogLine(priority, systemLogLine(tag, systemLogLevelWord(priority), text));
}

const char* systemLogLevelWord(SystemLogPriority priority) {
  switch (priority) {
    case SystemLogPriority::Debug: return "DEBUG";
    case SystemLogPriority::Info: return "INFO";
    case SystemLogPriority::Notice: return "NOTICE";
    case SystemLogPriority::Warning: return "WARNING";
    case SystemLogPriority::Error: return "ERROR";
    case SystemLogPriority::Critical: return "CRITICAL";
  }
  return "NOTICE";
}

SystemLogSink setSystemLogSink(SystemLogSink sink) {
  std::shared_ptr<const SystemLogSink> next;
  if (sink) next = std::make_shared<const SystemLogSink>(std::move(sink));
  std::shared_ptr<const SystemLogSink> previous = installedSink().exchange(next);
  return previous ? *previous : SystemLogSink(defaultSystemLogSink);
}

void setSystemLogUsesSyslog(bool enabled) { syslogState().store(enabled ? 1 : 0, std::memory_order_release); }

}  // namespace platform
