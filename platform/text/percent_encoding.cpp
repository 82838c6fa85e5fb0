/*
 * Percent-encodes each byte of the text unless it is unreserved or listed in alsoKept.
 */
#include "platform/text/percent_encoding.h"

namespace platform {

std::string percentEncoded(std::string_view text, std::string_view alsoKept) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // A zero byte is always encoded, even when alsoKept contains one.
    if (unreserved || (c != 0 && alsoKept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace platform
