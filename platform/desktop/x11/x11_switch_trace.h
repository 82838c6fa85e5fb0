#pragma once
// A debugging aid, off unless KESTRIX_X11_SWITCH_TRACE is set: the steps from a key press read off
// the connection to the panel mapped, each with the microseconds since the press, one line on
// stderr per panel shown. It tells which step a slow switch spent its time in.

namespace platform::x11::switch_trace {

bool on();
// A key press was read: the steps after it count from here.
void begin();
// A step of the press's work ended (a literal name).
void mark(const char* step);
// The panel was mapped: the line is written and the trace ends until the next press.
void end();

}  // namespace platform::x11::switch_trace
