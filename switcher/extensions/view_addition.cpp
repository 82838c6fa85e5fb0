/*
 * Reads and writes single parts of a view's or window's frame. Each view setter goes through with,
 * which copies the frame, changes one field and sets the whole frame back, so the other fields
 * keep their values. The right and bottom setters move the origin and keep the size.
 */
#include "switcher/extensions/view_addition.h"

using platform::Point;
using platform::Rect;
using platform::Size;
using platform::View;

namespace view_addition {
namespace {
void with(View& v, void (*f)(Rect&, double), double x) {
  Rect r = v.frame();
  f(r, x);
  v.setFrame(r);
}
}  // namespace

double left(const View& v) { return v.frame().origin.x; }
void setLeft(View& v, double x) {
  with(
      v, [](Rect& r, double a) { r.origin.x = a; }, x);
}
double top(const View& v) { return v.frame().origin.y; }
void setTop(View& v, double y) {
  with(
      v, [](Rect& r, double a) { r.origin.y = a; }, y);
}
double right(const View& v) { return left(v) + width(v); }
void setRight(View& v, double r) {
  // No frame is set when the edge is already there; otherwise, for example, width 50 and r 200 put
  // origin x at 150.
  if (right(v) != r)
    with(
        v, [](Rect& f, double a) { f.origin.x = a - f.size.width; }, r);
}
double bottom(const View& v) { return top(v) + height(v); }
void setBottom(View& v, double b) {
  if (bottom(v) != b)
    with(
        v, [](Rect& f, double a) { f.origin.y = a - f.size.height; }, b);
}
// The centres are read from bounds, not from frame like the other accessors, so they can differ
// from left plus half the width.
double centerX(const View& v) { return v.bounds().origin.x + v.bounds().size.width / 2; }
double centerY(const View& v) { return v.bounds().origin.y + v.bounds().size.height / 2; }
double width(const View& v) { return v.frame().size.width; }
void setWidth(View& v, double w) {
  with(
      v, [](Rect& r, double a) { r.size.width = a; }, w);
}
double height(const View& v) { return v.frame().size.height; }
void setHeight(View& v, double h) {
  // As with setBottom, an equal value sets no frame, whereas setWidth always sets it.
  if (height(v) != h)
    with(
        v, [](Rect& r, double a) { r.size.height = a; }, h);
}
Point origin(const View& v) { return v.frame().origin; }
void setOrigin(View& v, Point p) { v.setFrame(Rect(p, v.frame().size)); }
Size size(const View& v) { return v.frame().size; }
void setSize(View& v, Size s) { v.setFrame(Rect(v.frame().origin, s)); }
}  // namespace view_addition

namespace window_addition {
double width(const platform::Window& w) { return w.frame().size.width; }
double height(const platform::Window& w) { return w.frame().size.height; }
void setWidth(platform::Window& w, double width) {
  Rect r = w.frame();
  r.size.width = width;
  w.setFrame(r, true);
}
void setHeight(platform::Window& w, double height) {
  if (w.frame().size.height == height) return;
  Rect r = w.frame();
  r.size.height = height;
  w.setFrame(r, true);
}
}  // namespace window_addition
