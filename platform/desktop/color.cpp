/*
 * Converts colours to and from hex text, and builds a fully saturated hue from a position on the
 * colour wheel counted in sixths.
 */
#include "platform/desktop/color.h"

#include <cmath>

#include "platform/desktop/hue.h"

#include <cmath>
#include <cstdio>

namespace platform {

std::optional<Color> Color::fromHex(const std::string& text) {
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text[0] != '#') return std::nullopt;
  unsigned v[4] = {0, 0, 0, 255};
  // Each pass reads the two digits after position i: for "#rrggbb" i is 0, 2 and 4, filling red,
  // green and blue while alpha keeps 255; "#rrggbbaa" adds i = 6 for alpha.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    unsigned byte = 0;
    for (size_t k = 1; k <= 2; ++k) {
      const char c = text[i + k];
      byte <<= 4;
      if (c >= '0' && c <= '9')
        byte |= c - '0';
      else if (c >= 'a' && c <= 'f')
        byte |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        byte |= c - 'A' + 10;
      else
        return std::nullopt;
    }
    v[i / 2] = byte;
  }
  return Color{v[0] / 255.0, v[1] / 255.0, v[2] / 255.0, v[3] / 255.0};
}

std::string Color::hex() const {
  // Clamps to 0..1 before scaling and rounding, so 1.2 writes ff and 0.5 writes 80 (127.5 rounds
  // to 128).
  auto b = [](double c) { return static_cast<unsigned>(std::lround(std::fmin(1, std::fmax(0, c)) * 255)); };
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", b(red), b(green), b(blue), b(alpha));
  return buf;
}

Color pureHue(double sixths) {
  // x rises and falls across each sector: sixths 0.5 gives x 0.5, so {1, 0.5, 0, 1}; sixths 1.5
  // gives x 0.5, so {0.5, 1, 0, 1}.
  const double x = 1 - std::fabs(std::fmod(sixths, 2.0) - 1);
  switch (static_cast<int>(sixths)) {
    case 0: return {1, x, 0, 1};
    case 1: return {x, 1, 0, 1};
    case 2: return {0, 1, x, 1};
    case 3: return {0, x, 1, 1};
    case 4: return {x, 0, 1, 1};
    // Takes 5 and any whole part outside 0 to 4.
    default: return {1, 0, x, 1};
  }
}

}  // namespace platform
