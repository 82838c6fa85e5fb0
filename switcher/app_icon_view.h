#pragma once
// One application's cell in the switcher panel: its icon, a rounded highlight and outline when
// selected, the Dock badge in the top-right corner and the number-key label near the bottom right.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/desktop/view.h"
#include "switcher/custom_badge.h"
#include "switcher/icon_index_view.h"

class AppIconView : public platform::ImageView {
 public:
  explicit AppIconView(const platform::Rect& frame) : ImageView(frame) {}
  AppIconView(const platform::Rect& frame, uint64_t index, const std::string& badgeText);

  bool isHighlighted() const { return highlighted_; }
  void setIsHighlighted(bool h) { highlighted_ = h; }
  std::shared_ptr<CustomBadge> badgeView() const { return badge_; }
  std::shared_ptr<IconIndexView> indexView() const { return indexView_; }

  void drawRect(platform::Canvas& canvas, const platform::Rect& dirty) override;

  // The cell's rounded corners.
  static constexpr double kCornerRadius = 10;
  // The image with the cell's corners cut away (clear), for a cell as large as its logical size.
  static platform::Image imageWithCellCorners(const platform::Image& image);
  // Says the image has the cell's corners cut already: it is drawn without a clip of its own,
  // which would cost as much again as the drawing.
  void setImageHasCellCorners(bool cut) { imageHasCellCorners_ = cut; }

  // The badge's scale by "BadgesSize": 0.8 (as single precision) for 0, else 1.
  static double badgeScale();

 private:
  bool highlighted_ = false;
  bool imageHasCellCorners_ = false;
  std::shared_ptr<CustomBadge> badge_;
  std::shared_ptr<IconIndexView> indexView_;
};
