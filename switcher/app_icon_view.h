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

  // The badge's scale by "BadgesSize": 0.8 (as single precision) for 0, else 1.
  static double badgeScale();

 private:
  bool highlighted_ = false;
  std::shared_ptr<CustomBadge> badge_;
  std::shared_ptr<IconIndexView> indexView_;
};
