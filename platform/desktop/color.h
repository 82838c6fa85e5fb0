#pragma once
// A colour as four components (red, green, blue, alpha), each 0 to 1, in the calibrated RGB space.

#include <optional>
#include <string>

namespace platform {

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;

  static Color white() { return {1, 1, 1, 1}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
  static Color red_() { return {1, 0, 0, 1}; }
  static Color calibratedWhite(double w, double a) { return {w, w, w, a}; }
  Color withAlpha(double a) const { return {red, green, blue, a}; }

  // "#rrggbb" or "#rrggbbaa"; none for anything else.
  static std::optional<Color> fromHex(const std::string& text);
  std::string hex() const;  // "#rrggbbaa"

  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform
