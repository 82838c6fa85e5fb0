// A timeline of one crash report for measuring where its time goes: named marks with the
// monotonic clock, kept in a fixed array. Off unless a program turns it on (the crash benchmark's
// child does); when off a mark costs one load. Marking is async-signal-safe: clock_gettime and an
// atomic counter, no allocation, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts recording, forgetting earlier marks.
void pm_crash_phases_enable();

// Appends a mark named by a string that lives as long as the program (a literal); `detail` is a
// number shown beside it (a thread id, a count). Marks past the array's end are dropped.
void pm_crash_phases_mark(const char* name, int64_t detail = 0);

// Writes the marks to `fd`, one "<name> <detail> <microseconds after origin_ns> <microseconds of
// the marking thread's processor time>" a line, where origin_ns is a CLOCK_MONOTONIC time in
// nanoseconds. Async-signal-safe.
void pm_crash_phases_write(int fd, uint64_t origin_ns);
