/*
 * Holds the behaviour every control shares and the pop-up window some controls open. Actions run
 * with the control and a copy of the function kept alive; focus is read from, and given up
 * through, the window's first responder; pop-up frames are clamped to the owner's screen, or to
 * the main screen when the owner has none.
 */
#include "platform/desktop/controls/control.h"

#include <algorithm>

namespace platform {

void Control::sendAction() {
  if (!action_) return;
  // The action may drop the last other owner of this control (a pane rebuilt): both are kept
  // until it returns.
  auto keep = weak_from_this().lock();
  // The copy keeps the function alive even if running it replaces action_.
  Action action = action_;
  action();
}

void Control::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  setNeedsDisplay(true);
  // A disabled control no longer accepts the keys, so it gives them up if it holds them.
  if (!enabled)
    if (Window* w = window(); w && w->firstResponder() == this) w->makeFirstResponder(nullptr);
}

bool Control::hasFocus() const {
  const Window* w = window();
  return w && w->firstResponder() == this;
}

Rect Control::convertRectToScreen(const Rect& r) const {
  Rect out = r;
  // Adds each frame origin from this view up through its superviews, then the window's origin;
  // only the origin moves.
  for (const View* v = this; v; v = v->superview()) {
    out.origin.x += v->frame().origin.x;
    out.origin.y += v->frame().origin.y;
  }
  if (const Window* w = window()) {
    out.origin.x += w->frame().origin.x;
    out.origin.y += w->frame().origin.y;
  }
  return out;
}

void Control::drawFocusRing(Canvas& canvas, const Rect& r, double radius) const {
  if (!hasFocus()) return;
  canvas.strokeRoundedRect(r.insetBy(-1.5, -1.5), radius + 1.5, radius + 1.5, control_style::kFocus, 3);
}

Color Control::inkColor() const { return enabled_ ? control_style::kInk : control_style::kDisabledInk; }

Control* findControl(View& root, std::string_view identifier) {
  if (auto* c = dynamic_cast<Control*>(&root); c && c->identifier() == identifier) return c;
  for (const auto& sub : root.subviews())
    if (Control* found = findControl(*sub, identifier)) return found;
  return nullptr;
}

void ControlPopUpWindow::close() {
  // Closing an already hidden window does nothing, so onClose runs once per close.
  if (!isVisible()) return;
  orderOut();
  // Last: the owner may drop this window in it.
  if (auto onClose = onClose_) onClose();
}

Rect popUpFrameOnScreen(const Window* owner, Rect wanted) {
  std::optional<Screen> screen = owner ? owner->screen() : std::nullopt;
  if (!screen)
    if (auto desktop = Desktop::current()) screen = desktop->screenLayout().mainScreen();
  if (!screen) return wanted;
  const Rect v = screen->visibleFrame;
  // The max keeps the range valid when the frame is wider than the area; it then sits at the left
  // edge. Area 0..1000, width 220 at x 900: x becomes 780.
  wanted.origin.x = std::clamp(wanted.origin.x, v.minX(), std::max(v.minX(), v.maxX() - wanted.width()));
  wanted.origin.y = std::clamp(wanted.origin.y, v.minY(), std::max(v.minY(), v.maxY() - wanted.height()));
  return wanted;
}

}  // namespace platform
