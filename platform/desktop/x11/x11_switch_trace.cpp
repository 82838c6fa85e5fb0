#include "platform/desktop/x11/x11_switch_trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform::x11::switch_trace {

namespace {
using Clock = std::chrono::steady_clock;
struct State {
  bool active = false;
  Clock::time_point start;
  std::string line;
};
State& state() {
  static State s;
  return s;
}
}  // namespace

bool on() {
  static const bool enabled = [] {
    const char* value = std::getenv("KESTRIX_X11_SWITCH_TRACE");
    return value && *value && std::string(value) != "0";
  }();
  return enabled;
}

void begin() {
  if (!on()) return;
  auto& s = state();
  s.active = true;
  s.start = Clock::now();
  s.line.clear();
}

void mark(const char* step) {
  if (!on() || !state().active) return;
  auto& s = state();
  const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.start).count());
  s.line += ' ';
  s.line += step;
  s.line += '=';
  s.line += std::to_string(us);
}

void end() {
  if (!on() || !state().active) return;
  mark("mapped");
  std::fprintf(stderr, "switch-trace%s\n", state().line.c_str());
  state().active = false;
}

}  // namespace platform::x11::switch_trace
