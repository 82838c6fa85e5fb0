#include "platform/text/printable.h"

#include <cstdio>

#include "platform/text/utf16.h"

namespace {

void hexEscape(std::string& out, unsigned char byte) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
  out += buffer;
}

void unicodeEscape(std::string& out, unsigned codePoint) {
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", codePoint);
  out += buffer;
}

// U+2028, U+2029 (line and paragraph separators), U+202A-U+202E and U+2066-U+2069 (direction
// embeddings, overrides and isolates): E2 80 A8..AE and E2 81 A6..A9 in UTF-8.
unsigned formattingCodePoint(std::string_view text, size_t i) {
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
  if (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) return 0x2000 + (b2 - 0x80);
  if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 0x2040 + (b2 - 0x80);
  return 0;
}

// How many bytes the well-formed UTF-8 character at text[i] (a byte of 0x80 or above) takes, or
// 0 when the bytes there are not one: a stray continuation byte, an overlong form, a surrogate,
// a cut-off sequence.
size_t utf8CharacterLength(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
  if (length == 0 || i + length > text.size()) return 0;
  return platform::isValidUtf8(text.substr(i, length)) ? length : 0;
}

}  // namespace

namespace platform {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      hexEscape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      unicodeEscape(out, static_cast<unsigned char>(text[++i]));  // a C1 control, U+0080-U+009F
    } else if (const unsigned cp = formattingCodePoint(text, i)) {
      unicodeEscape(out, cp);
      i += 2;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t length = utf8CharacterLength(text, i)) {
      out.append(text.substr(i, length));
      i += length - 1;
    } else {
      hexEscape(out, c);  // not UTF-8: a terminal of another encoding could read it as a control
    }
  }
  return out;
}

}  // namespace platform
