#include "shell/menu_images.h"

#include <cmath>
#include <map>
#include <utility>

#include "shell/cross_promo.h"

namespace {

struct Look {
  platform::Color color;
  std::string glyph;
};

// The menu's own pictures by name; an application's icon by its row: its initial on a colour of
// its own, the same one every time.
Look lookOf(const std::string& name) {
  if (name == "settings-icon") return {{0.45, 0.47, 0.52, 1}, "⚙"};
  if (name == "support") return {{0.16, 0.55, 0.35, 1}, "?"};
  if (name == "AppStore") return {{0.13, 0.48, 0.95, 1}, "A"};
  if (name == "Newsletter") return {{0.93, 0.55, 0.12, 1}, "✉"};
  std::string initial = "?";
  for (const auto& row : CrossPromo::otherApps())
    if (row.imageName == name && !row.name.empty()) initial = row.name.substr(0, 1);
  unsigned hash = 2166136261u;
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  const double hue = (hash % 360) / 60.0;
  // A saturated colour of that hue, dark enough for white on it.
  const double x = 1 - std::fabs(std::fmod(hue, 2) - 1);
  double r = 0, g = 0, b = 0;
  switch (int(hue)) {
    case 0: r = 1, g = x; break;
    case 1: r = x, g = 1; break;
    case 2: g = 1, b = x; break;
    case 3: g = x, b = 1; break;
    case 4: r = x, b = 1; break;
    default: r = 1, b = x; break;
  }
  return {{0.15 + 0.6 * r, 0.15 + 0.6 * g, 0.15 + 0.6 * b, 1}, initial};
}

}  // namespace

platform::Image menuItemImage(const std::string& name, double side) {
  if (name.empty() || side <= 0) return {};
  static std::map<std::pair<std::string, double>, platform::Image> drawn;
  auto& image = drawn[{name, side}];
  if (!image.isValid()) {
    const Look look = lookOf(name);
    image = platform::Image::generatedIcon(look.color, look.glyph, int(std::lround(side * 2)));
    image.setSize({side, side});
  }
  return image;
}
