#pragma once
// Clocks: the source of "now" for every timer and time stamp in the program.
//
// Time is wall-clock time (std::chrono::system_clock): timers are set to wall-clock deadlines, so a
// change of the system time moves them, as the telemetry's retry and flush timers expect.

#include <atomic>
#include <chrono>

namespace platform {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
};

// The system's wall clock.
class RealClock final : public Clock {
 public:
  WallTime now() const override { return WallClock::now(); }
  static RealClock& instance();
};

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  // Starts at a fixed, readable moment (2026-01-01 00:00:00 UTC) unless told otherwise.
  static WallTime defaultStart();
  explicit ManualClock(WallTime start = defaultStart()) : now_(start.time_since_epoch().count()) {}

  WallTime now() const override { return WallTime(WallTime::duration(now_.load())); }
  void set(WallTime time) { now_.store(time.time_since_epoch().count()); }
  void advance(Duration by) { now_.fetch_add(std::chrono::duration_cast<WallTime::duration>(by).count()); }

 private:
  std::atomic<WallTime::rep> now_;
};

}  // namespace platform
