/*
 * Times each key press's work, step by step, with what the main thread did meanwhile. One
 * process-wide State is built on first use from the environment variable, and enable() overrides
 * it. begin() takes a snapshot and clears the steps. mark() adds differences from that snapshot,
 * but only between begin() and end(). end() adds "mapped", keeps the switch for last(), and logs a
 * line only when the variable turned tracing on.
 */
#include "platform/desktop/x11/x11_switch_trace.h"

#include <sys/resource.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/log/system_log.h"

namespace platform::x11::switch_trace {

namespace {
using Clock = std::chrono::steady_clock;

struct Counters {
  Clock::time_point wall;
  long cpuMicros = 0, pageFaults = 0, waits = 0, preemptions = 0;
};
Counters now() {
  Counters c;
  c.wall = Clock::now();
  timespec cpu{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  // In microseconds: 2 s and 1,500,000 ns give 2,001,500.
  c.cpuMicros = long(cpu.tv_sec) * 1000000 + cpu.tv_nsec / 1000;
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  c.pageFaults = usage.ru_minflt + usage.ru_majflt;
  c.waits = usage.ru_nvcsw;
  c.preemptions = usage.ru_nivcsw;
  return c;
}

struct State {
  bool fromEnvironment = false;
  std::optional<bool> forced;
  bool active = false;
  Counters start;
  Switch current;
  std::optional<Switch> last;
};
State& state() {
  static State s = [] {
    State made;
    const char* value = std::getenv("KESTRIX_X11_SWITCH_TRACE");
    // Set, not empty and not "0": "1" turns it on, while "" or "0" leaves it off.
    made.fromEnvironment = value && *value && std::string(value) != "0";
    return made;
  }();
  return s;
}
}  // namespace

// Once enable() is called, its choice wins over the variable.
bool on() { return state().forced.value_or(state().fromEnvironment); }

void enable(bool on) {
  state().forced = on;
  // Turning off drops a press in progress, so the end() after it neither records nor logs.
  if (!on) state().active = false;
}

void begin() {
  if (!on()) return;
  auto& s = state();
  s.active = true;
  s.start = now();
  s.current.pressRead = s.start.wall;
  s.current.steps.clear();
  s.current.steps.reserve(16);
}

void mark(const char* step) {
  auto& s = state();
  if (!on() || !s.active) return;
  const Counters c = now();
  s.current.steps.push_back({step,
                             long(std::chrono::duration_cast<std::chrono::microseconds>(c.wall - s.start.wall).count()),
                             c.cpuMicros - s.start.cpuMicros, c.pageFaults - s.start.pageFaults,
                             c.waits - s.start.waits, c.preemptions - s.start.preemptions});
}

void end() {
  auto& s = state();
  if (!on() || !s.active) return;
  mark("mapped");
  s.active = false;
  s.last = s.current;
  // Turned on only by enable(): the trace is kept for last(), but nothing is logged.
  if (!s.fromEnvironment) return;
  std::string line = "switch-trace";
  for (const Step& step : s.current.steps) line += ' ' + std::string(step.name) + '=' + std::to_string(step.wallMicros);
  // The mark("mapped") above makes the steps non-empty, so back() is that step.
  const Step& mapped = s.current.steps.back();
  line += " cpu=" + std::to_string(mapped.cpuMicros) + " faults=" + std::to_string(mapped.pageFaults) +
          " waits=" + std::to_string(mapped.waits) + " preempted=" + std::to_string(mapped.preemptions);
  systemLog(SystemLogPriority::Notice, "platform", line);
}

std::optional<Switch> last() { return state().last; }

}  // namespace platform::x11::switch_trace
