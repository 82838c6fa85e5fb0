/*
 * Implements the push button and the check box. Mouse tracking moves a highlight flag, and a
 * release inside the bounds, Space or Return goes through performClick, which runs the pressed
 * hook before the action. Both draw with the shared control styles; the check box reuses the
 * button's highlight and title.
 */
#include "platform/desktop/controls/button.h"

namespace platform {

using namespace control_style;

Button::Button(const Rect& frame, std::string title) : Control(frame), title_(std::move(title)) {}

void Button::setTitle(std::string title) {
  title_ = std::move(title);
  setNeedsDisplay(true);
}

void Button::setHighlighted(bool h) {
  // Without this early return, every drag event would ask for a redraw even when the highlight
  // stays the same.
  if (highlighted_ == h) return;
  highlighted_ = h;
  setNeedsDisplay(true);
}

void Button::performClick() {
  if (!isEnabled()) return;
  // The hook runs before the action so that the action already sees a check box's new state.
  pressed();
  setNeedsDisplay(true);
  sendAction();
}

void Button::mouseDown(const MouseEvent&) {
  if (isEnabled()) setHighlighted(true);
}

void Button::mouseDragged(const MouseEvent& e) {
  // The highlight follows the pointer, turning off and on again as it is dragged out and back in.
  if (isEnabled()) setHighlighted(bounds().contains(e.locationInWindow));
}

void Button::mouseUp(const MouseEvent& e) {
  // Read before setHighlighted(false) clears it. A press on a disabled button never set it, so no
  // click follows.
  const bool wasPressed = highlighted_;
  setHighlighted(false);
  // A press dragged off the button and released elsewhere is a change of mind.
  if (wasPressed && bounds().contains(e.locationInWindow)) performClick();
}

bool Button::keyDown(const CGEvent& event) {
  const auto key = event.integerValueField(kCGKeyboardEventKeycode);
  // Other keys return false so they go on to be handled elsewhere.
  if (key != vk::Space && key != vk::Return) return false;
  performClick();
  return true;
}

void Button::drawRect(Canvas& canvas, const Rect&) {
  const Rect b = bounds().insetBy(2, 2);
  canvas.fillRoundedRect(b, 5, 5, highlighted_ ? kPressedFace : kFace);
  canvas.strokeRoundedRect(b.insetBy(0.5, 0.5), 5, 5, kEdge, 1);
  drawFocusRing(canvas, b, 5);
  const double h = 18;
  canvas.drawText(title_, Rect(b.minX() + 4, b.midY() - h / 2, b.width() - 8, h), font(), inkColor(),
                  TextAlignment::Center, true);
}

void CheckBox::setOn(bool on) {
  if (on_ == on) return;
  on_ = on;
  setNeedsDisplay(true);
}

void CheckBox::drawRect(Canvas& canvas, const Rect&) {
  const Rect b = bounds();
  const double side = 14;
  // The box sits 2 points from the left edge, centred vertically; the title starts 6 points past
  // it.
  const Rect box(2, b.midY() - side / 2, side, side);
  canvas.fillRoundedRect(
      box, 3, 3,
      on_ ? (isEnabled() ? control_style::kAccent : kDisabledInk) : (isHighlighted() ? kPressedFace : kFace));
  canvas.strokeRoundedRect(box.insetBy(0.5, 0.5), 3, 3, kEdge, 1);
  if (on_) canvas.drawText("✓", box, Font::boldSystemFont(11), Color::white(), TextAlignment::Center, false);
  drawFocusRing(canvas, box, 3);
  const double h = 18;
  canvas.drawText(title(), Rect(box.maxX() + 6, b.midY() - h / 2, b.width() - box.maxX() - 6, h), font(), inkColor(),
                  TextAlignment::Left, true);
}

}  // namespace platform
