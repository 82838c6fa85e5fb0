#pragma once
// Short geometry accessors of views and windows (the view and window extensions). Every setter
// keeps the parts of the frame it does not name. top and bottom read the frame as if flipped
// (top = origin y, bottom = origin y + height) whatever the view's own flipping.

#include "platform/desktop/view.h"
#include "platform/desktop/window.h"

namespace view_addition {
using platform::View;
double left(const View& v);
void setLeft(View& v, double x);
double top(const View& v);
void setTop(View& v, double y);
double right(const View& v);
void setRight(View& v, double r);
double bottom(const View& v);
void setBottom(View& v, double b);
double centerX(const View& v);
double centerY(const View& v);
double width(const View& v);
void setWidth(View& v, double w);
double height(const View& v);
void setHeight(View& v, double h);
platform::Point origin(const View& v);
void setOrigin(View& v, platform::Point p);
platform::Size size(const View& v);
void setSize(View& v, platform::Size s);

// The view itself when it is a T, else the first T found depth first through the subviews.
template <typename T>
T* descendantOrSelfWithClass(View& v) {
  if (auto* t = dynamic_cast<T*>(&v)) return t;
  for (const auto& sub : v.subviews())
    if (T* found = descendantOrSelfWithClass<T>(*sub)) return found;
  return nullptr;
}
}  // namespace view_addition

namespace window_addition {
double width(const platform::Window& w);
double height(const platform::Window& w);
// Always applies the frame, with display.
void setWidth(platform::Window& w, double width);
// Applies only a different height; the origin stays, so the top edge moves.
void setHeight(platform::Window& w, double height);
}  // namespace window_addition
