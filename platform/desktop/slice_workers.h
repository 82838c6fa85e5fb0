#pragma once
// Internal to the desktop drawing: work over rows or strips of pixels shared with a few threads
// kept for the life of the process.

#include <cstddef>
#include <functional>

namespace platform::detail {

// Runs body(begin, end) over consecutive slices covering [0, count), each once, and returns when
// all are done. The work is count times perItem pixels; a small amount runs on the calling thread
// alone. Otherwise the slices are taken one at a time by the calling thread and by whichever of
// the kept threads are free, so a caller whose helpers are not scheduled (a busy machine) finishes
// the work alone rather than waiting for them. Several callers at once, and a body that calls
// this again, are fine: what finds the helpers busy runs on its own thread.
void inSlices(int count, size_t perItem, const std::function<void(int, int)>& body);

}  // namespace platform::detail
