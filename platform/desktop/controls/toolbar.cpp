/*
 * Lays items out left to right in frames_, which is kept parallel to items_, and draws each one as
 * a picture with a label or as a label alone. Layout runs when the items or the frame change, and
 * again on every draw with the real canvas, so label widths match the drawn text. mouseDown
 * records the item under the pointer in pressed_. mouseUp reports a click through clickItem only
 * when the release lands on that same item. Selection and the pressed state affect only drawing.
 */
#include "platform/desktop/controls/toolbar.h"

#include <algorithm>
#include <optional>

#include "platform/desktop/controls/toolbar_pictures.h"

namespace platform {

using namespace control_style;

namespace {
const Font& labelFont() {
  // The font is built once, on first use, and shared by layout and drawing.
  static const Font f = Font::systemFont(12);
  return f;
}
// kGap separates items, kSide pads both ends, and kMinItemWidth is the narrowest a fixed item may
// be.
constexpr double kGap = 6, kSide = 10, kMinItemWidth = 70;
}  // namespace

Toolbar::Toolbar(const Rect& frame) : Control(frame) {}

void Toolbar::setItems(std::vector<ToolbarItem> items) {
  items_ = std::move(items);
  layout(nullptr);
  setNeedsDisplay(true);
}

void Toolbar::setSelectedItemIdentifier(std::string identifier) {
  selected_ = std::move(identifier);
  setNeedsDisplay(true);
}

void Toolbar::setLabelOnly(bool labelOnly) {
  labelOnly_ = labelOnly;
  setNeedsDisplay(true);
}

void Toolbar::setFrame(const Rect& frame) {
  View::setFrame(frame);
  layout(nullptr);
}

void Toolbar::layout(Canvas* measuring) {
  // Labels are measured on a canvas of their own when none is at hand.
  std::optional<Canvas> own;
  // A 1 x 1 canvas is enough, as it is used only to measure text.
  if (!measuring) measuring = &own.emplace(1, 1);
  std::vector<double> widths;
  double fixed = kSide * 2;
  int flexible = 0;
  for (const auto& item : items_) {
    const double w =
        item.flexibleSpace ? 0 : std::max(kMinItemWidth, measuring->measureText(item.label, labelFont()).width + 16);
    widths.push_back(w);
    if (item.flexibleSpace)
      ++flexible;
    else
      fixed += w + kGap;
  }
  if (!items_.empty() && !items_.back().flexibleSpace) fixed -= kGap;  // none after the last item
  // Leftover width is split evenly and clamped at 0. Example: width 500 with items [A, space, B]
  // and A, B 70 wide. fixed is 20 + 76 + 76 - 6 = 166, so the space gets 334. A is placed at
  // 10–80, the space at 86–420 and B at 420–490.
  const double share = flexible ? std::max(0.0, bounds().width() - fixed) / flexible : 0;
  frames_.clear();
  double x = kSide;
  for (size_t i = 0; i < items_.size(); ++i) {
    const double w = items_[i].flexibleSpace ? share : widths[i];
    // Every item is inset 4 points from the top and bottom edges.
    frames_.push_back(Rect(x, 4, w, bounds().height() - 8));
    x += w + (items_[i].flexibleSpace ? 0 : kGap);
  }
}

Rect Toolbar::itemFrame(const std::string& identifier) const {
  // Flexible spaces never match, so they have no frame to report and cannot be clicked. The
  // frames_ bound also covers a layout that has not yet caught up with items_.
  for (size_t i = 0; i < items_.size() && i < frames_.size(); ++i)
    if (!items_[i].flexibleSpace && items_[i].identifier == identifier) return frames_[i];
  return Rect::null();
}

int Toolbar::itemAt(Point p) const {
  for (size_t i = 0; i < items_.size() && i < frames_.size(); ++i)
    if (!items_[i].flexibleSpace && frames_[i].contains(p)) return int(i);
  return -1;
}

void Toolbar::clickItem(const std::string& identifier) {
  if (!isEnabled() || itemFrame(identifier).isNull()) return;
  // The callback is copied before it is called. A handler that replaces onClick_ then does not
  // destroy the function while it runs.
  if (auto onClick = onClick_) onClick(identifier);
}

void Toolbar::mouseDown(const MouseEvent& e) {
  // A disabled toolbar records no press, so the release that follows clicks nothing.
  pressed_ = isEnabled() ? itemAt(e.locationInWindow) : -1;
  setNeedsDisplay(true);
}

void Toolbar::mouseUp(const MouseEvent& e) {
  // The press is cleared before the click is reported. The item therefore redraws released even if
  // the handler changes the items.
  const int pressed = pressed_;
  pressed_ = -1;
  setNeedsDisplay(true);
  if (pressed >= 0 && itemAt(e.locationInWindow) == pressed) clickItem(items_[size_t(pressed)].identifier);
}

void Toolbar::drawRect(Canvas& canvas, const Rect&) {
  const Rect b = bounds();
  // Relayout with the drawing canvas, so frames fit text measured the same way it is drawn.
  layout(&canvas);
  canvas.fillRect(b, Color{0.9, 0.9, 0.91, 1});
  canvas.fillRect(Rect(0, 0, b.width(), 1), Color{0.75, 0.75, 0.75, 1});
  for (size_t i = 0; i < items_.size(); ++i) {
    const auto& item = items_[i];
    if (item.flexibleSpace) continue;
    const Rect r = frames_[i];
    // The pressed shade wins over the selection shade when an item is both.
    if (item.identifier == selected_ || int(i) == pressed_)
      canvas.fillRoundedRect(r, 5, 5, int(i) == pressed_ ? kPressedFace : Color{0.78, 0.8, 0.84, 1});
    if (!labelOnly_) {
      // The item's picture above its label; an image without a picture of ours keeps a plain tile.
      const Rect picture(r.midX() - 14, r.maxY() - 30, 28, 28);
      if (!item.imageName || !drawToolbarPicture(canvas, *item.imageName, picture))
        canvas.fillRoundedRect(picture.insetBy(2, 2), 5, 5, Color{0.45, 0.52, 0.66, 1});
    }
    // A label alone is centred vertically. Under a picture, it sits 2 points above the item's
    // bottom.
    const double labelY = labelOnly_ ? r.midY() - 8 : r.minY() + 2;
    canvas.drawText(item.label, Rect(r.minX(), labelY, r.width(), 16), labelFont(), inkColor(), TextAlignment::Center,
                    true);
  }
}

}  // namespace platform
