#pragma once
// The red badge in a cell's top-right corner, with the text the application shows on its Dock
// tile: a rounded box, optional shine and outline, and the text centred in bold.

#include <memory>
#include <string>

#include "platform/desktop/view.h"

class CustomBadge : public platform::View {
 public:
  static std::shared_ptr<CustomBadge> customBadgeWithString(const std::string& text);
  static std::shared_ptr<CustomBadge> customBadgeWithString(const std::string& text, platform::Color textColor,
                                                            platform::Color insetColor, bool frame,
                                                            platform::Color frameColor, double scale, bool shining);
  CustomBadge(const std::string& text, double scale, bool shining);
  CustomBadge(const std::string& text, platform::Color textColor, platform::Color insetColor, bool frame,
              platform::Color frameColor, double scale, bool shining);

  // By "BadgesSize": 2 → 16, 1 → 14, other → 12.
  static double fontSize();
  void autoBadgeSizeWithString(const std::string& text);
  // The outline's width: 2, or 2 + 0.25 × scale above scale 1.
  double frameLineWidth() const;
  // The text's point size: fontSize × scale, 1.2 times that for texts under 2 characters.
  double textFontSize() const;

  void drawRect(platform::Canvas& canvas, const platform::Rect& dirty) override;
  void drawRoundedRectWithContext(platform::Canvas& canvas);
  void drawShineWithContext(platform::Canvas& canvas);
  void drawFrameWithContext(platform::Canvas& canvas);

  const std::string& badgeText() const { return badgeText_; }
  void setBadgeText(std::string t) { badgeText_ = std::move(t); }
  platform::Color badgeTextColor() const { return textColor_; }
  platform::Color badgeInsetColor() const { return insetColor_; }
  platform::Color badgeFrameColor() const { return frameColor_; }
  bool badgeFrame() const { return frame_; }
  bool badgeShining() const { return shining_; }
  double badgeCornerRoundness() const { return roundness_; }
  double badgeScaleFactor() const { return scale_; }
  void setBadgeScaleFactor(double s) { scale_ = s; }

 private:
  void outlinePath(platform::Canvas& canvas) const;
  std::string badgeText_;
  platform::Color textColor_ = platform::Color::white();
  platform::Color insetColor_ = platform::Color::red_();
  platform::Color frameColor_ = platform::Color::white();
  bool frame_ = true;
  bool shining_ = true;
  double roundness_ = 0.4;
  double scale_ = 1.0;
};

// Characters as the platform counts them (UTF-16 units).
size_t characterCount(const std::string& text);
