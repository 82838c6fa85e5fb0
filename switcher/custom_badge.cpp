/*
 * Sizes and draws the badge. The frame is set from the text whenever a text is given. Drawing
 * fills a rounded outline, then adds shine, outline and centred text in that order. The size
 * setting is read both when the width is measured and each time the text is drawn, so a change to
 * it resizes the frame only once autoBadgeSizeWithString runs again.
 */
#include "switcher/custom_badge.h"

#include <cmath>

#include "platform/text/utf16.h"
#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"

using platform::Canvas;
using platform::Color;
using platform::Font;
using platform::Rect;

size_t characterCount(const std::string& text) { return platform::utf16Length(text); }

std::shared_ptr<CustomBadge> CustomBadge::customBadgeWithString(const std::string& text) {
  return std::make_shared<CustomBadge>(text, 1.0, true);
}

std::shared_ptr<CustomBadge> CustomBadge::customBadgeWithString(const std::string& text, Color textColor,
                                                                Color insetColor, bool frame, Color frameColor,
                                                                double scale, bool shining) {
  return std::make_shared<CustomBadge>(text, textColor, insetColor, frame, frameColor, scale, shining);
}

CustomBadge::CustomBadge(const std::string& text, double scale, bool shining)
    : View(Rect(0, 0, 25, 25)), scale_(scale) {
  shining_ = shining;
  autoBadgeSizeWithString(text);
}

CustomBadge::CustomBadge(const std::string& text, Color textColor, Color insetColor, bool frame, Color frameColor,
                         double scale, bool shining)
    : View(Rect(0, 0, 25, 25)),
      textColor_(textColor),
      insetColor_(insetColor),
      frameColor_(frameColor),
      frame_(frame),
      shining_(shining),
      scale_(scale) {
  autoBadgeSizeWithString(text);
}

double CustomBadge::fontSize() {
  switch (userDefaults().integerForKey(keys::BadgesSize)) {
    case 2: return 16;
    case 1: return 14;
    default: return 12;
  }
}

void CustomBadge::autoBadgeSizeWithString(const std::string& text) {
  double w, h;
  // A text of zero or one UTF-16 unit gets a square badge; a longer one grows with its measured
  // width.
  if (characterCount(text) < 2) {
    w = h = 25 * scale_;
  } else {
    // Made once per process and used here only to measure text.
    static Canvas measurer(1, 1);
    const double w0 = measurer.measureText(text, Font::boldSystemFont(fontSize())).width;
    // Measured width plus one point per character plus 25, times the scale: a text 42.3 wide with
    // 2 characters at scale 1 gives 69.3.
    w = (w0 + static_cast<double>(characterCount(text)) + 25) * scale_;
    h = 25 * scale_;
  }
  setFrame(Rect(frame().origin.x, frame().origin.y, w, h));
  badgeText_ = text;
  setNeedsDisplay(true);
}

double CustomBadge::frameLineWidth() const { return scale_ > 1.0 ? 2.0 + 0.25 * scale_ : 2.0; }

double CustomBadge::textFontSize() const {
  double f = fontSize() * scale_;
  if (characterCount(badgeText_) < 2) f += 0.2 * f;
  return f;
}

void CustomBadge::outlinePath(Canvas& c) const {
  const Rect b = bounds();
  // The outline is inset by a tenth of maxY on every side, and its corner radius is roundness
  // times maxY: with maxY 25 and roundness 0.4, the inset is 2.5 and the radius 10.
  const double p = 0.1 * b.maxY();
  const double r = roundness_ * b.maxY();
  const double left = b.minX() + p, bottom = b.minY() + p, right = b.maxX() - p, top = b.maxY() - p;
  c.beginPath();
  // The arcs start at the bottom-right corner and go round through each corner. The path is left
  // open for callers to fill, clip or close.
  c.arc(right - r, bottom + r, r, 3 * M_PI / 2, 0);
  c.arc(right - r, top - r, r, 0, M_PI / 2);
  c.arc(left + r, top - r, r, M_PI / 2, M_PI);
  c.arc(left + r, bottom + r, r, M_PI, 3 * M_PI / 2);
}

void CustomBadge::drawRoundedRectWithContext(Canvas& c) {
  c.save();
  outlinePath(c);
  c.fillPath(insetColor_);
  c.restore();
}

void CustomBadge::drawShineWithContext(Canvas& c) {
  c.save();
  outlinePath(c);
  c.clipToPath();
  const double p = 0.1 * bounds().maxY();
  c.drawLinearGradient({{0, Color{0.92, 0.92, 0.92, 1.0}}, {0.4, Color{0.82, 0.82, 0.82, 0.4}}}, {0, 0},
                       {0, bounds().maxY() - p});
  c.restore();
}

void CustomBadge::drawFrameWithContext(Canvas& c) {
  c.save();
  outlinePath(c);
  // Closing adds the last side back to the first arc, which a stroke would otherwise leave out.
  c.closePath();
  c.strokePath(frameColor_, frameLineWidth());
  c.restore();
}

void CustomBadge::drawRect(Canvas& c, const Rect&) {
  drawRoundedRectWithContext(c);
  if (shining_) drawShineWithContext(c);
  if (frame_) drawFrameWithContext(c);
  if (badgeText_.empty()) return;
  const Font font = Font::boldSystemFont(textFontSize());
  const auto size = c.measureText(badgeText_, font);
  const Rect b = bounds();
  // drawTextAt takes the text's top edge; the text's box is centred in the badge.
  c.drawTextAt(badgeText_, {b.width() * 0.5 - size.width * 0.5, b.height() * 0.5 + size.height * 0.5}, font,
               textColor_);
}
