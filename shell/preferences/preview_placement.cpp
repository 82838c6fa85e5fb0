#include "shell/preferences/preview_placement.h"

#include <algorithm>
#include <optional>

using platform::Rect;
using platform::Size;

namespace {
// Room for a window manager's title bar above the window and its borders elsewhere, and a gap.
constexpr double kAbove = 40, kBeside = 14;

double alongCentred(double centre, double length, double low, double high) {
  return std::clamp(centre - length / 2, low, std::max(low, high - length));
}
}  // namespace

Rect previewFrameBeside(const Rect& window, Size size, const Rect& area) {
  const Rect clear(window.minX() - kBeside, window.minY() - kBeside, window.width() + 2 * kBeside,
                   window.height() + kBeside + kAbove);
  const double y = alongCentred(window.midY(), size.height, area.minY(), area.maxY());
  const double x = alongCentred(window.midX(), size.width, area.minX(), area.maxX());
  const Rect candidates[] = {
      Rect(clear.maxX(), y, size.width, size.height),                // right
      Rect(clear.minX() - size.width, y, size.width, size.height),   // left
      Rect(x, clear.minY() - size.height, size.width, size.height),  // below
      Rect(x, clear.maxY(), size.width, size.height),                // above
  };
  for (const Rect& r : candidates)
    if (r.minX() >= area.minX() && r.maxX() <= area.maxX() && r.minY() >= area.minY() && r.maxY() <= area.maxY() &&
        !r.intersects(clear))
      return r;
  // No side has the room: the side, kept inside the area, where it covers least of the window.
  std::optional<Rect> best;
  double bestCovered = 0;
  for (Rect r : candidates) {
    r.origin.x = std::clamp(r.minX(), area.minX(), std::max(area.minX(), area.maxX() - r.width()));
    r.origin.y = std::clamp(r.minY(), area.minY(), std::max(area.minY(), area.maxY() - r.height()));
    const Rect covered = r.intersection(window);
    const double amount = covered.isNull() ? 0 : covered.width() * covered.height();
    if (!best || amount < bestCovered) best = r, bestCovered = amount;
  }
  return *best;
}
