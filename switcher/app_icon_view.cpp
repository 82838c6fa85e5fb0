/*
 * Draws one application cell. The constructor builds the badge and the index label as subviews.
 * drawRect clips to the rounded corners, paints the highlight and outline, then draws the icon
 * over them. The corner clip comes before or after the first icon drawing, depending on whether
 * the image already had its corners cut by imageWithCellCorners.
 */
#include "switcher/app_icon_view.h"

#include "switcher/color_data.h"
#include "switcher/setting_ranges.h"
#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"

using platform::Color;
using platform::Rect;

double AppIconView::badgeScale() {
  return userDefaults().integerForKey(keys::BadgesSize) == 0 ? static_cast<double>(0.8f) : 1.0;
}

AppIconView::AppIconView(const Rect& frame, uint64_t index, const std::string& badgeText) : ImageView(frame) {
  const double k = badgeScale();
  if (!badgeText.empty()) {
    badge_ =
        CustomBadge::customBadgeWithString(badgeText, Color::white(), Color::red_(), true, Color::red_(), k, false);
    badge_->setFrame(Rect(0, 0, badge_->frame().size.width, badge_->frame().size.height));
    // The scale is set before the frame is read below, so the top-right pin uses the badge's size
    // after scaling.
    badge_->setBadgeScaleFactor(k);
    // Pinned to the cell's top-right corner.
    const Rect b = badge_->frame();
    badge_->setFrame(
        Rect(frame.size.width - b.size.width, frame.size.height - b.size.height, b.size.width, b.size.height));
    addSubview(badge_);
    badge_->setHidden(false);
  }
  setCanDrawConcurrently(false);
  highlighted_ = false;
  setWantsLayer(true);
  setAlphaValue(1.0);
  // Indices 0 to 8 are labelled 1 to 9 and index 9 is labelled 0; the label's 30-point square sits
  // at x = width − 36, y = 6.
  indexView_ = std::make_shared<IconIndexView>(Rect(frame.size.width - 36, 6, 30, 30), index == 9 ? 0 : index + 1);
  addSubview(indexView_);
}

void AppIconView::drawRect(platform::Canvas& canvas, const Rect& dirty) {
  canvas.save();
  if (!imageHasCellCorners_) canvas.clipRoundedRect(dirty, kCornerRadius, kCornerRadius);
  drawImage(canvas);
  if (imageHasCellCorners_) canvas.clipRoundedRect(dirty, kCornerRadius, kCornerRadius);
  Color outline = colorForKey(keys::BorderColor).value_or(Color::white());
  const auto& defaults = userDefaults();
  const double a = numberSettingInRange(setting_ranges::WindowTransparecy);
  if (highlighted_) {
    if (auto fill = colorForKey(keys::HighlightedColor)) canvas.fillRect(dirty, fill->withAlpha(a));
  } else {
    // Unselected cells still get the border stroke, but in a clear colour, so only selected cells
    // show an outline.
    outline = Color::clear();
  }
  if (defaults.boolForKey(keys::DrawBorder))
    canvas.strokeRoundedRect(dirty.insetBy(2, 2), 8, 8, outline,
                             numberSettingInRange(setting_ranges::SelectionBorderWidth));
  // Restoring drops the corner clip before the icon is drawn a second time.
  if (imageHasCellCorners_) {
    canvas.restore();
    canvas.save();
  }
  // The icon once more, over the highlight, at the cell's origin.
  if (image().isValid()) canvas.drawImage(image(), Rect(0, 0, image().size().width, image().size().height));
  canvas.restore();
}

platform::Image AppIconView::imageWithCellCorners(const platform::Image& image) {
  if (!image.isValid() || image.size().width <= 0 || image.size().height <= 0) return image;
  const int w = image.pixelWidth(), h = image.pixelHeight();
  platform::Canvas canvas(w, h);
  // The corners' radius in the image's pixels, as drawn over the cell.
  canvas.clipRoundedRect(Rect(0, 0, w, h), kCornerRadius * w / image.size().width,
                         kCornerRadius * h / image.size().height);
  canvas.drawImage(image, Rect(0, 0, w, h));
  platform::Image cut = canvas.snapshot();
  if (!cut.isValid()) return image;
  cut.setSize(image.size());
  return cut;
}
