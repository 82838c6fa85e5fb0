/*
 * Formats printf-style arguments into a std::string by measuring with one vsnprintf pass, then
 * writing with a second.
 */
#include "Beacon/Internals/Util/BCStringFormat.h"

#include <cstdarg>
#include <cstdio>

std::string BCStringWithFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first pass consumes its list, so it runs on a copy; empty output or an error answers an
  // empty string.
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (needed > 0) {
    out.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(needed));
  }
  va_end(args);
  return out;
}
