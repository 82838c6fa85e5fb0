#include "platform/desktop/view.h"

#include <algorithm>
#include <utility>

#include "platform/desktop/window.h"

namespace platform {

View::View(const Rect& frame) : frame_(frame) {}

View::~View() {
  for (auto& v : subviews_) v->superview_ = nullptr;
}

namespace {
// The change of one axis shared among the flexible parts of a subview: its near margin, its
// length and its far margin. Returns the new start and length.
std::pair<double, double> followResize(double start, double length, double delta, bool nearFlexible,
                                       bool lengthFlexible, bool farFlexible) {
  const int parts = int(nearFlexible) + int(lengthFlexible) + int(farFlexible);
  if (parts == 0 || delta == 0) return {start, length};
  const double share = delta / parts;
  if (nearFlexible) start += share;
  if (lengthFlexible) length = std::max(0.0, length + share);
  return {start, length};
}
}  // namespace

void View::setFrame(const Rect& frame) {
  const Size old = frame_.size;
  frame_ = frame;
  if (layer_.needsDisplayOnBoundsChange) needsDisplay_ = true;
  if (old == frame.size) return;
  const double dw = frame.size.width - old.width, dh = frame.size.height - old.height;
  for (const auto& sub : subviews_) {
    const unsigned m = sub->autoresizing_;
    if (!m) continue;
    const Rect f = sub->frame();
    const auto [x, w] =
        followResize(f.origin.x, f.size.width, dw, m & kViewMinXMargin, m & kViewWidthSizable, m & kViewMaxXMargin);
    const auto [y, h] =
        followResize(f.origin.y, f.size.height, dh, m & kViewMinYMargin, m & kViewHeightSizable, m & kViewMaxYMargin);
    sub->setFrame(Rect(x, y, w, h));
    sub->setNeedsDisplay(true);
  }
}

void View::addSubview(std::shared_ptr<View> view) {
  if (!view || view.get() == this) return;
  view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(std::move(view));
}

void View::removeFromSuperview() {
  View* parent = superview_;
  if (!parent) return;
  superview_ = nullptr;
  auto& list = parent->subviews_;
  // Erasing may drop the last owner of this view; keep it alive until the erase is done.
  auto self = shared_from_this();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& v) { return v.get() == this; }), list.end());
}

View* View::viewWithTag(int64_t tag) {
  if (tag_ == tag) return this;
  for (auto& v : subviews_)
    if (View* found = v->viewWithTag(tag)) return found;
  return nullptr;
}

Window* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return v->window_;
}

Point View::convertPointFromWindow(Point p) const {
  for (const View* v = this; v; v = v->superview_) {
    p.x -= v->frame_.origin.x;
    p.y -= v->frame_.origin.y;
  }
  return p;
}

View* View::hitTest(Point p) {
  if (hidden_ || !frame_.contains(p)) return nullptr;
  const Point local{p.x - frame_.origin.x, p.y - frame_.origin.y};
  // Later subviews lie on top.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
    if (View* hit = (*it)->hitTest(local)) return hit;
  return this;
}

void View::drawRect(Canvas&, const Rect&) {}

void View::display(Canvas& canvas) {
  if (hidden_) return;
  canvas.save();
  canvas.translate(frame_.origin.x, frame_.origin.y);
  const bool group = wantsLayer_ && alpha_ < 1.0;
  // An opaque background over the whole of the filtered area hides the filters' work: skipped.
  const bool hiddenByBackground = !group && layer_.backgroundColor && layer_.backgroundColor->alpha >= 1 &&
                                  !(layer_.masksToBounds && layer_.cornerRadius > 0);
  if (wantsLayer_ && !layer_.backgroundFilters.empty() && !hiddenByBackground) {
    if (!backdropFiltered_) backdropFiltered_ = std::make_shared<FilterCache>();
    canvas.applyFilters(bounds(), layer_.backgroundFilters, layer_.masksToBounds ? layer_.cornerRadius : 0,
                        backdropFiltered_.get());
  }
  if (group) canvas.beginTransparencyLayer();
  if (wantsLayer_ && layer_.masksToBounds) canvas.clipRoundedRect(bounds(), layer_.cornerRadius, layer_.cornerRadius);
  if (wantsLayer_ && layer_.backgroundColor) canvas.fillRect(bounds(), *layer_.backgroundColor);
  drawRect(canvas, bounds());
  for (auto& v : subviews_) v->display(canvas);
  if (group) canvas.endTransparencyLayer(alpha_);
  canvas.restore();
  // The view still needs display: a drawing may be a picture (a screenshot, a PNG) and not the
  // screen's; whoever puts it on the screen says it is drawn (setNeedsDisplay(false)).
}

void ImageView::drawImage(Canvas& canvas) { drawImageIn(canvas, bounds()); }

void ImageView::drawImageIn(Canvas& canvas, const Rect& b) {
  if (!image_.isValid() || b.width() <= 0 || b.height() <= 0) return;
  Size s = image_.size();
  if (s.width > b.width() || s.height > b.height()) {
    const double f = std::min(b.width() / s.width, b.height() / s.height);
    s = {s.width * f, s.height * f};
  }
  canvas.drawImage(
      image_, Rect(b.minX() + (b.width() - s.width) / 2, b.minY() + (b.height() - s.height) / 2, s.width, s.height));
}

void ImageView::drawRect(Canvas& canvas, const Rect&) {
  if (frameStyle_ != NSImageFrameGrayBezel) return drawImage(canvas);
  // Sunk into the surface: dark along the top and left, light along the bottom and right.
  const Rect b = bounds();
  canvas.fillRect(b, Color{0.55, 0.55, 0.55, 1});
  canvas.fillRect(Rect(b.minX() + 1, b.minY(), b.width() - 1, b.height() - 1), Color{0.97, 0.97, 0.97, 1});
  canvas.fillRect(Rect(b.minX() + 1, b.minY() + 1, b.width() - 2, b.height() - 2), Color{0.86, 0.86, 0.86, 1});
  drawImageIn(canvas, b.insetBy(3, 3));
}

void TextField::drawRect(Canvas& canvas, const Rect&) {
  const Rect b = bounds();
  if (drawsBackground_ && background_) canvas.fillRect(b, *background_);
  if (bezeled_) canvas.strokeRoundedRect(b.insetBy(0.5, 0.5), 0, 0, Color{0.6, 0.6, 0.6, 1}, 1);
  // A label's text starts two points in from its edges, as the platform's field cell does.
  canvas.drawText(text_, b.insetBy(2, 0), font_, color_, alignment_, lineBreak_ == 4);
}

}  // namespace platform
