#pragma once
// Views of this process's windows (the platform's view classes): a tree of rectangles drawn
// offscreen with Canvas. Frames are in the superview's space, origin at the bottom left, y up.
// Layer-backed views carry the layer's opacity, corner radius, clipping, background colour and
// background filters (applied to the pixels behind the view).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/canvas.h"
#include "platform/desktop/event.h"
#include "platform/desktop/geometry.h"
#include "platform/desktop/image.h"

namespace platform {

class Window;

struct Layer {
  double cornerRadius = 0;
  bool masksToBounds = false;
  std::optional<Color> backgroundColor;
  std::vector<Filter> backgroundFilters;
  bool needsDisplayOnBoundsChange = false;
};

// NSTrackingArea options used here.
inline constexpr unsigned NSTrackingMouseEnteredAndExited = 0x01;
inline constexpr unsigned NSTrackingMouseMoved = 0x02;
inline constexpr unsigned NSTrackingActiveAlways = 0x80;

// How a view follows its superview's resizing (NSAutoresizingMaskOptions): which of its left
// margin, width, right margin, bottom margin, height and top margin take up the change.
inline constexpr unsigned kViewMinXMargin = 1, kViewWidthSizable = 2, kViewMaxXMargin = 4;
inline constexpr unsigned kViewMinYMargin = 8, kViewHeightSizable = 16, kViewMaxYMargin = 32;

struct TrackingArea {
  Rect rect;
  unsigned options = 0;
};

// A mouse event as a window's views see it.
struct MouseEvent {
  CGEventType type = kCGEventMouseMoved;
  Point locationInWindow;  // the window's base space, origin at the bottom left
  CGEventFlags modifierFlags = 0;
  double deltaX = 0, deltaY = 0;  // a scroll: lines right and up
};

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(const Rect& frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const { return frame_; }
  virtual void setFrame(const Rect& frame);
  Rect bounds() const { return Rect(0, 0, frame_.size.width, frame_.size.height); }

  View* superview() const { return superview_; }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(std::shared_ptr<View> view);
  void removeFromSuperview();
  // The first view with the tag, depth first, the receiver included.
  View* viewWithTag(int64_t tag);
  Window* window() const;

  int64_t tag() const { return tag_; }
  void setTag(int64_t t) { tag_ = t; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool h) { hidden_ = h; }
  bool wantsLayer() const { return wantsLayer_; }
  void setWantsLayer(bool w) { wantsLayer_ = w; }
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double a) { alpha_ = a; }
  Layer& layer() { return layer_; }
  const Layer& layer() const { return layer_; }
  // The backdrop filters' last work, kept in this cache: views that stand for one another over
  // time (a panel made anew for each showing) share one, so the same backdrop is filtered once.
  void setBackdropFilterCache(std::shared_ptr<FilterCache> cache) { backdropFiltered_ = std::move(cache); }
  bool needsDisplay() const { return needsDisplay_; }
  void setNeedsDisplay(bool n) { needsDisplay_ = n; }
  void setNeedsLayout(bool n) { needsLayout_ = n; }
  unsigned autoresizingMask() const { return autoresizing_; }
  void setAutoresizingMask(unsigned mask) { autoresizing_ = mask; }
  bool canDrawConcurrently() const { return concurrent_; }
  void setCanDrawConcurrently(bool c) { concurrent_ = c; }

  void addTrackingArea(TrackingArea area) { tracking_.push_back(area); }
  void removeAllTrackingAreas() { tracking_.clear(); }
  const std::vector<TrackingArea>& trackingAreas() const { return tracking_; }

  // Converts a point in the window's base space to this view's space.
  Point convertPointFromWindow(Point p) const;
  // The deepest visible view under p (p in the superview's space); none when p is outside.
  virtual View* hitTest(Point pointInSuperview);

  virtual void drawRect(Canvas& canvas, const Rect& dirty);
  // Pointer input, routed by the window: a press, its drag and release go to the view pressed;
  // moves, entering and leaving to the view under the pointer; a scroll to the view under it.
  virtual void mouseMoved(const MouseEvent&) {}
  virtual void mouseDown(const MouseEvent&) {}
  virtual void mouseUp(const MouseEvent&) {}
  virtual void mouseDragged(const MouseEvent&) {}
  virtual void mouseEntered(const MouseEvent&) {}
  virtual void mouseExited(const MouseEvent&) {}
  virtual void scrollWheel(const MouseEvent&) {}
  // The tool tip shown when the pointer rests at this point of the view's own space; none: empty.
  virtual std::string toolTipAt(Point /*locationInView*/) const { return {}; }
  // Keys: a view that accepts them can become its window's first responder, which gets every
  // key-down the window does not take itself (Tab moves between such views); true when taken.
  virtual bool acceptsFirstResponder() const { return false; }
  virtual bool keyDown(const CGEvent&) { return false; }
  // The window gives this view the keys, or takes them away (a field keeps what was typed then).
  virtual void becomeFirstResponder() {}
  virtual void resignFirstResponder() {}

  // Draws the view and its subviews with the canvas's origin at the superview's origin.
  void display(Canvas& canvas);

 private:
  friend class Window;
  Rect frame_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;  // set on the content view only
  std::vector<std::shared_ptr<View>> subviews_;
  int64_t tag_ = -1;
  bool hidden_ = false;
  bool wantsLayer_ = false;
  double alpha_ = 1.0;
  Layer layer_;
  bool needsDisplay_ = true;
  bool needsLayout_ = false;
  bool concurrent_ = false;
  unsigned autoresizing_ = 0;
  std::vector<TrackingArea> tracking_;
  std::shared_ptr<FilterCache> backdropFiltered_;  // the backdrop filters' last work, for redraws
};

// NSImageFrameStyle: none, or a grey bezel sunk into the surface around the picture.
inline constexpr int NSImageFrameNone = 0;
inline constexpr int NSImageFrameGrayBezel = 2;

// The platform's image view: draws its image centred in its bounds (inside its frame, when it has
// one) at the image's own size, or scaled proportionally down when it does not fit.
class ImageView : public View {
 public:
  using View::View;
  const Image& image() const { return image_; }
  void setImage(Image image) { image_ = std::move(image); }
  int imageScaling() const { return scaling_; }
  void setImageScaling(int s) { scaling_ = s; }  // 2: none
  int imageFrameStyle() const { return frameStyle_; }
  void setImageFrameStyle(int style) { frameStyle_ = style; }
  void drawRect(Canvas& canvas, const Rect& dirty) override;
  // Draws the image the way the inherited drawing does, for subclasses that draw around it.
  void drawImage(Canvas& canvas);

 private:
  void drawImageIn(Canvas& canvas, const Rect& area);
  Image image_;
  int scaling_ = 0;
  int frameStyle_ = NSImageFrameNone;
};

// The platform's text field, as used for labels.
class TextField : public View {
 public:
  using View::View;
  std::string stringValue() const { return text_; }
  void setStringValue(std::string s) { text_ = std::move(s); }
  Color textColor() const { return color_; }
  void setTextColor(Color c) { color_ = c; }
  std::optional<Color> backgroundColor() const { return background_; }
  void setBackgroundColor(std::optional<Color> c) { background_ = c; }
  Font font() const { return font_; }
  void setFont(Font f) { font_ = f; }
  TextAlignment alignment() const { return alignment_; }
  void setAlignment(TextAlignment a) { alignment_ = a; }
  int lineBreakMode() const { return lineBreak_; }
  void setLineBreakMode(int m) { lineBreak_ = m; }  // 4: truncate the tail
  bool isBezeled() const { return bezeled_; }
  void setBezeled(bool b) { bezeled_ = b; }
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool d) { drawsBackground_ = d; }
  bool isEditable() const { return editable_; }
  void setEditable(bool e) { editable_ = e; }
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool s) { selectable_ = s; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  bool acceptsFirstResponder() const override { return editable_ || selectable_; }
  void drawRect(Canvas& canvas, const Rect& dirty) override;

 private:
  std::string text_;
  Color color_ = Color::black();
  std::optional<Color> background_;
  Font font_;
  TextAlignment alignment_ = TextAlignment::Left;
  int lineBreak_ = 0;
  bool bezeled_ = true, drawsBackground_ = false, editable_ = true, selectable_ = true;
  bool enabled_ = true;
};

}  // namespace platform
