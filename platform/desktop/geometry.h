#pragma once
// Points, sizes and rectangles in points, with the semantics the desktop's interfaces expect:
// a rectangle's origin is its minimum corner; whether y grows up (screen frames) or down (window
// bounds, accessibility) is a property of where the rectangle came from, never of the type.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace platform {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  Rect() = default;
  Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
  Rect(Point o, Size s) : origin(o), size(s) {}

  // The null rectangle: what a failed frame query answers (infinite origin, zero size).
  static Rect null() {
    const double inf = std::numeric_limits<double>::infinity();
    return Rect(inf, inf, 0, 0);
  }
  bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
  bool isEmpty() const { return isNull() || size.width <= 0 || size.height <= 0; }

  double minX() const { return std::min(origin.x, origin.x + size.width); }
  double maxX() const { return std::max(origin.x, origin.x + size.width); }
  double minY() const { return std::min(origin.y, origin.y + size.height); }
  double maxY() const { return std::max(origin.y, origin.y + size.height); }
  double width() const { return std::abs(size.width); }
  double height() const { return std::abs(size.height); }
  double midX() const { return (minX() + maxX()) / 2; }
  double midY() const { return (minY() + maxY()) / 2; }

  // Half-open containment: the maximum edges are outside.
  bool contains(Point p) const { return !isEmpty() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
  // Empty rectangles intersect nothing; rectangles that only touch do not intersect.
  bool intersects(const Rect& o) const {
    if (isEmpty() || o.isEmpty()) return false;
    return minX() < o.maxX() && o.minX() < maxX() && minY() < o.maxY() && o.minY() < maxY();
  }
  Rect intersection(const Rect& o) const {
    if (!intersects(o)) return null();
    const double x0 = std::max(minX(), o.minX()), y0 = std::max(minY(), o.minY());
    const double x1 = std::min(maxX(), o.maxX()), y1 = std::min(maxY(), o.maxY());
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }
  Rect insetBy(double dx, double dy) const {
    return Rect(minX() + dx, minY() + dy, width() - 2 * dx, height() - 2 * dy);
  }
  Rect offsetBy(double dx, double dy) const { return Rect(origin.x + dx, origin.y + dy, size.width, size.height); }
  friend bool operator==(const Rect&, const Rect&) = default;
};

std::string toString(const Rect& r);

}  // namespace platform
