#pragma once
// A debugging aid, off unless KESTRIX_X11_SWITCH_TRACE is set (or a benchmark turns it on): the
// steps from a key press read off the connection to the panel mapped, each with the time since the
// press, and what the main thread did meanwhile: its own processor time, the page faults it took,
// and how often it waited (for the server, a lock) or was put off the processor for another
// thread. With the variable set, one line to the system log per panel shown. It tells which step a slow
// switch spent its time in, and whether it was working, waiting or not scheduled.

#include <chrono>
#include <optional>
#include <vector>

namespace platform::x11::switch_trace {

// What the thread had done by one step, counted from the press.
struct Step {
  const char* name;  // a literal
  long wallMicros;
  long cpuMicros;    // the thread's processor time
  long pageFaults;   // minor and major
  long waits;        // voluntary context switches: the thread slept (poll, a reply, a lock)
  long preemptions;  // involuntary ones: the scheduler gave the processor to another thread
};
struct Switch {
  std::chrono::steady_clock::time_point pressRead;  // when the press was read off the connection
  std::vector<Step> steps;                          // the last one is "mapped"
};

bool on();
// Turns the trace on or off for this process whatever the variable says; nothing is printed.
void enable(bool on);
// A key press was read: the steps after it count from here.
void begin();
// A step of the press's work ended (a literal name).
void mark(const char* step);
// The panel was mapped (its requests written to the server): the switch's trace ends until the next
// press, and is kept for last().
void end();
// The trace of the last switch that reached its panel's map.
std::optional<Switch> last();

}  // namespace platform::x11::switch_trace
