#include "platform/desktop/geometry.h"

#include <cstdio>

namespace platform {

std::string toString(const Rect& r) {
  char buf[128];
  // Each value uses %g, its shortest form; for example, 10.0 prints as 10.
  std::snprintf(buf, sizeof buf, "(%g, %g, %g, %g)", r.origin.x, r.origin.y, r.size.width, r.size.height);
  return buf;
}

}  // namespace platform
