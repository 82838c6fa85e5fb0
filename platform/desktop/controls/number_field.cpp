/*
 * Implements the number field. The value is always kept clamped, and typed text lives apart in
 * text_ while editing_ is set. Keys edit the text, step the value or commit; commitEditing parses
 * the text and, when it is a number, goes through take, which sets the value and sends the action,
 * else it restores the shown value. replaceOnType_ marks the whole text as selected after focus, a
 * click or Return, so the next character or Delete starts afresh. The stepper's halves are hit
 * tested and drawn from the same frames.
 */
#include "platform/desktop/controls/number_field.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace platform {

using namespace control_style;

namespace {
// Characters typed past this length are dropped, though the key still counts as handled.
constexpr size_t kMaxTypedLength = 24;

// The character a key types into a number: digits, the point, the minus sign; 0 for others.
char numberCharacter(const CGEvent& event) {
  const CGEventFlags others = kCGEventFlagMaskCommand | kCGEventFlagMaskControl | kCGEventFlagMaskAlternate;
  if (event.flags() & others) return 0;
  const char* name = keyCodeName(event.integerValueField(kCGKeyboardEventKeycode));
  // Only single-character key names count, so keys with longer names give 0.
  if (!name || name[0] == 0 || name[1] != 0) return 0;
  const char c = name[0];
  return (c >= '0' && c <= '9') || c == '.' || c == '-' ? c : 0;
}

// The whole text as a finite number; none for anything else ("", "-", "1.2.3", "1e999").
std::optional<double> parseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod must consume all the text, so "12-" fails; "1e999" overflows to infinity and fails the
  // finite check.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}
}  // namespace

NumberField::NumberField(const Rect& frame) : Control(frame) {}

// When max is below min, the range shrinks to min alone.
double NumberField::clamp(double v) const { return std::clamp(v, min_, std::max(min_, max_)); }

void NumberField::setDoubleValue(double value) {
  // Non-finite values fall back to the minimum; any typing is dropped and editing ends.
  value_ = std::isfinite(value) ? clamp(value) : min_;
  editing_ = false;
  text_.clear();
  setNeedsDisplay(true);
}

void NumberField::setRange(double min, double max) {
  min_ = min, max_ = max;
  // The value is clamped into the new range without sending the action.
  value_ = clamp(value_);
  setNeedsDisplay(true);
}

void NumberField::setFormatter(std::function<std::string(double)> formatter) {
  formatter_ = std::move(formatter);
  setNeedsDisplay(true);
}

std::string NumberField::format(double v) const {
  if (formatter_) return formatter_(v);
  char text[32];
  // %.6g keeps up to six significant digits: 2.5 shows "2.5", 1234567 shows "1.23457e+06".
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

std::string NumberField::stringValue() const { return editing_ ? text_ : format(value_); }

void NumberField::take(double v) {
  setDoubleValue(v);
  sendAction();
}

void NumberField::commitEditing() {
  if (!editing_) return;
  const auto typed = parseNumber(text_);
  if (typed)
    take(*typed);
  else
    setDoubleValue(value_);
}

void NumberField::stepBy(int steps) {
  if (!isEnabled()) return;
  // Steps from the typed number when it parses, so typing 7 then Up gives 8.
  const double base = editing_ ? parseNumber(text_).value_or(value_) : value_;
  // Steps land on whole multiples of the increment, so 0.9 stepped by 0.05 reads 0.95, not
  // 0.9500000001.
  const double stepped = increment_ > 0 ? std::round((base + steps * increment_) / increment_) * increment_ : base;
  take(stepped);
}

Rect NumberField::stepUpFrame() const {
  const Rect b = bounds();
  // y grows upward, so the upper half, from midY, is the up arrow.
  return Rect(b.maxX() - kStepperWidth, b.midY(), kStepperWidth, b.height() / 2);
}
Rect NumberField::stepDownFrame() const {
  const Rect b = bounds();
  return Rect(b.maxX() - kStepperWidth, b.minY(), kStepperWidth, b.height() / 2);
}

void NumberField::mouseDown(const MouseEvent& e) {
  if (!isEnabled()) return;
  if (stepUpFrame().contains(e.locationInWindow))
    stepBy(1);
  else if (stepDownFrame().contains(e.locationInWindow))
    stepBy(-1);
  else
    replaceOnType_ = true;
}

bool NumberField::keyDown(const CGEvent& event) {
  if (!isEnabled()) return false;
  const auto key = event.integerValueField(kCGKeyboardEventKeycode);
  switch (key) {
    case vk::Return:
      commitEditing();
      replaceOnType_ = true;
      return true;
    case vk::Escape:
      // With nothing typed, Escape is passed on.
      if (!editing_) return false;
      setDoubleValue(value_);
      return true;
    case vk::UpArrow: stepBy(1); return true;
    case vk::DownArrow: stepBy(-1); return true;
    case vk::Delete:
      // Deleting from the shown value starts editing from its formatted text; when selected, the
      // whole text goes.
      if (!editing_) text_ = format(value_);
      editing_ = true;
      if (replaceOnType_)
        text_.clear();
      else if (!text_.empty())
        text_.pop_back();
      replaceOnType_ = false;
      setNeedsDisplay(true);
      return true;
    default: break;
  }
  const char c = numberCharacter(event);
  if (!c) return false;
  // The first character after a shown value or a selection replaces the text.
  if (!editing_ || replaceOnType_) text_.clear();
  editing_ = true;
  replaceOnType_ = false;
  if (text_.size() < kMaxTypedLength) text_ += c;
  setNeedsDisplay(true);
  return true;
}

void NumberField::becomeFirstResponder() {
  replaceOnType_ = true;
  Control::becomeFirstResponder();
}

void NumberField::resignFirstResponder() {
  // Typing is taken before the field loses the keys, so Tab or a click elsewhere commits it.
  commitEditing();
  replaceOnType_ = false;
  Control::resignFirstResponder();
}

void NumberField::drawRect(Canvas& canvas, const Rect&) {
  const Rect b = bounds();
  const Rect field(b.minX() + 2, b.minY() + 2, b.width() - kStepperWidth - 6, b.height() - 4);
  canvas.fillRect(field, Color::white());
  canvas.strokeRoundedRect(field.insetBy(0.5, 0.5), 2, 2, kEdge, 1);
  drawFocusRing(canvas, field, 2);
  const double h = 18;
  const Rect textRect(field.minX() + 4, field.midY() - h / 2, field.width() - 8, h);
  // While the whole text is selected, a highlight sits behind it, measured from the right because
  // the text is right-aligned and capped at the text area's width.
  if (hasFocus() && replaceOnType_) {
    const double w = std::min(textRect.width(), canvas.measureText(stringValue(), font()).width);
    canvas.fillRect(Rect(textRect.maxX() - w, textRect.minY(), w, h), Color{0.7, 0.82, 1, 1});
  }
  canvas.drawText(stringValue(), textRect, font(), inkColor(), TextAlignment::Right, true);
  // The stepper: two buttons one above the other, each with a filled arrow head.
  const Rect up = stepUpFrame().insetBy(1, 0.5), down = stepDownFrame().insetBy(1, 0.5);
  const Color ink = isEnabled() ? inkColor() : Color{0.6, 0.6, 0.6, 1};
  for (const Rect& r : {up, down}) {
    canvas.fillRoundedRect(r, 3, 3, kFace);
    canvas.strokeRoundedRect(r.insetBy(0.5, 0.5), 3, 3, kEdge, 1);
  }
  auto arrow = [&](const Rect& r, bool pointsUp) {
    // The arrow head is at most 10 by 5.5 points, shrinking to fit a small stepper.
    const double w = std::min(10.0, r.width() - 8), h = std::min(5.5, r.height() - 4);
    const double tipY = pointsUp ? r.midY() + h / 2 : r.midY() - h / 2, baseY = pointsUp ? tipY - h : tipY + h;
    cairo_t* cr = canvas.context();
    cairo_new_path(cr);
    cairo_move_to(cr, r.midX(), tipY);
    cairo_line_to(cr, r.midX() + w / 2, baseY);
    cairo_line_to(cr, r.midX() - w / 2, baseY);
    cairo_close_path(cr);
    canvas.fillPath(ink);
    // The path is cleared after filling so later canvas drawing starts with none left over.
    cairo_new_path(cr);
  };
  arrow(up, true);
  arrow(down, false);
}

}  // namespace platform
