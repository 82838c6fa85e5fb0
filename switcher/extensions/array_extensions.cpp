/*
 * Recomputes a dragged row's destination for after its removal and keeps the selection index on
 * the same row.
 */
#include "switcher/extensions/array_extensions.h"

namespace array_ext {

bool moveSource(uint64_t& s, uint64_t& d, uint64_t& x) {
  if (s == d || (s < d && s == d - 1)) return false;
  if (x == s) {
    if (s < d) --d;
    x = d;
    return true;
  }
  if (s > x && d <= x) {
    ++x;
    return true;
  }
  if (s < x && x < d) --x;
  if (s < d) --d;
  return true;
}

}  // namespace array_ext
