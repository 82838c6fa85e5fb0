#pragma once
// The switcher panel: a borderless, translucent, rounded strip of application cells with optional
// captions, placed on the chosen screen. Hover and clicks select through the switcher.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/desktop/window.h"
#include "platform/notify/notification_center.h"
#include "switcher/app_icon_view.h"
#include "switcher/app_list_manager.h"
#include "switcher/global_sizes.h"

class Switcher;
class AppListWindow;

class AppListView : public platform::View {
 public:
  explicit AppListView(const platform::Rect& frame);

  void updateTrackingAreas();
  // Lays the cells out as `layout` says (set by the panel); without one, in the view's own
  // frame, one row while it is legible.
  void setLayout(const PanelLayout& layout) { layout_ = layout; }
  void drawApplicationImages(const AppList& list);
  void applyBlur();
  void hightlightItemOnPosition(int32_t position);
  void setHidenItemOnPosition(int32_t position);
  void setUnHidenItemOnPosition(int32_t position);
  void removeItemOnPosition(int32_t position);
  void mouseMoved(const platform::MouseEvent& event) override;
  void mouseDown(const platform::MouseEvent& event) override;
  bool acceptsFirstResponder() const { return true; }

  const std::vector<std::shared_ptr<AppIconView>>& iconViews() const { return iconViews_; }
  // How many cell icons were scaled since the process started, and the pixels of those kept for
  // the panels to come: a list laid out again scales only icons or sizes it has not seen lately.
  static uint64_t iconsScaled();
  static size_t scaledIconPixelsKept();
  const std::vector<std::shared_ptr<platform::TextField>>& labelsViews() const { return labelsViews_; }
  // The position of the cell a hit view belongs to (the cell itself, a caption, or anything drawn
  // inside a cell); -1 for none.
  int32_t positionForHit(const platform::View* hit) const;

 private:
  void selectByPointer(const platform::MouseEvent& event);
  std::optional<PanelLayout> layout_;
  std::vector<std::shared_ptr<AppIconView>> iconViews_;
  std::vector<std::shared_ptr<platform::TextField>> labelsViews_;
};

class AppListWindow : public platform::Window {
 public:
  explicit AppListWindow(const AppList& list);
  ~AppListWindow() override;

  std::shared_ptr<AppListView> appListView() const { return view_; }
  Switcher* switcher() const { return switcher_; }
  void setSwitcher(Switcher* s) { switcher_ = s; }
  const AppList& appList() const { return appList_; }

  void closePreview() { orderOut(); }
  void setContentView(std::shared_ptr<platform::View> view) override;
  void removeItemOnPosition(int32_t position, const AppList& list);
  void rearangeItemOnPosition(int32_t position, const AppList& list);
  void setHidenItemOnPosition(int32_t p) { view_->setHidenItemOnPosition(p); }
  void setUnHidenItemOnPosition(int32_t p) { view_->setUnHidenItemOnPosition(p); }
  void hightlightItemOnPosition(int32_t p) { view_->hightlightItemOnPosition(p); }
  void switcherSelectAppOnPos(int32_t position);
  void switcherSwhitchApp();
  static std::optional<platform::Screen> getActiveScreen();

  void mouseMoved(const platform::MouseEvent& event) override;
  void mouseDown(const platform::MouseEvent& event) override;
  bool acceptsFirstResponder() const override { return true; }
  bool canBecomeKeyWindow() const override { return !preview_; }
  // A preview (the preferences' live one) only shows: it never takes the keys, so the window
  // the person works in keeps them.
  void setPreview(bool preview) { preview_ = preview; }

 private:
  AppListWindow(const AppList& list, const PanelLayout& layout);
  bool preview_ = false;
  void relayout(const AppList& list);
  std::shared_ptr<AppListView> view_;
  Switcher* switcher_ = nullptr;
  AppList appList_;
  // The "ClosePreview" observation ends with the panel.
  platform::ObserverRegistration closePreviewObserver_;
};

// The panel's caption tags are the position plus this offset.
inline constexpr int64_t kCaptionTagOffset = 100;
