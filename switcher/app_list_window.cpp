#include "switcher/app_list_window.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "switcher/color_data.h"
#include "switcher/extensions/image_extras.h"
#include "switcher/global_sizes.h"
#include "switcher/running_application_additions.h"
#include "switcher/setting_ranges.h"
#include "switcher/settings_keys.h"
#include "switcher/switcher.h"
#include "platform/settings/user_defaults.h"

using platform::Color;
using platform::Rect;

namespace {

// The cells' icons, scaled once per application icon and size, with the cell's corners cut, and
// kept from one panel to the next: a switch draws fifty of them. A window that comes or goes
// changes how many cells the panel has, and with few cells their size too; the icons scaled for
// the lists of the last few panels are kept, so a list that comes back (the window went again)
// or an application that stayed in a list of a size seen lately scales nothing. Beyond the
// current list, what is kept is bounded by a pixel budget, the least recently used going first.
// Each entry holds its source, so a freed icon's address is never taken for another.
class ScaledIcons {
 public:
  platform::Image get(const platform::Image& icon, double size) {
    const Key key{icon.surface(), size};
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      Entry entry{icon, scale(icon, size), list_};
      ++scaled_;
      pixels_ += pixelsOf(entry.scaled);
      it = entries_.emplace(key, std::move(entry)).first;
    }
    it->second.lastList = list_;
    return it->second.scaled;
  }
  // Called when a list is laid out from the start.
  void beginList() {
    ++list_;
    for (auto it = entries_.begin(); it != entries_.end();)
      it = list_ - it->second.lastList > kListsKept ? drop(it) : std::next(it);
    while (pixels_ > kPixelBudget) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (oldest == entries_.end() || it->second.lastList < oldest->second.lastList) oldest = it;
      if (oldest == entries_.end()) break;
      drop(oldest);
    }
  }
  uint64_t scaled() const { return scaled_; }
  size_t pixels() const { return pixels_; }

 private:
  // Lists whose icons are kept besides the one being laid out, and the pixels all of them may take
  // (four screens of 1440×900).
  static constexpr uint64_t kListsKept = 4;
  static constexpr size_t kPixelBudget = size_t(4) * 1440 * 900;
  using Key = std::pair<const void*, double>;
  struct Entry {
    platform::Image source, scaled;
    uint64_t lastList = 0;
  };
  static size_t pixelsOf(const platform::Image& image) {
    return size_t(std::max(image.pixelWidth(), 0)) * size_t(std::max(image.pixelHeight(), 0));
  }
  static platform::Image scale(platform::Image icon, double size) {
    icon.setSize({size, size});
    return AppIconView::imageWithCellCorners(imageByScalingProportionallyToSize(icon, {size, size}, true));
  }
  std::map<Key, Entry>::iterator drop(std::map<Key, Entry>::iterator it) {
    pixels_ -= pixelsOf(it->second.scaled);
    return entries_.erase(it);
  }
  std::map<Key, Entry> entries_;
  uint64_t list_ = 0, scaled_ = 0;
  size_t pixels_ = 0;
};

ScaledIcons& scaledIcons() {
  static ScaledIcons icons;
  return icons;
}

// Each switch makes its panel anew, mostly over the same screen: the blur of what lies behind it
// is kept from one panel to the next and done again only when those pixels changed.
std::shared_ptr<platform::FilterCache> backdropFilterCache() {
  static const auto cache = std::make_shared<platform::FilterCache>();
  return cache;
}

}  // namespace

// ----- AppListView

uint64_t AppListView::iconsScaled() { return scaledIcons().scaled(); }
size_t AppListView::scaledIconPixelsKept() { return scaledIcons().pixels(); }

AppListView::AppListView(const Rect& frame) : View(frame) {
  setCanDrawConcurrently(false);
  setBackdropFilterCache(backdropFilterCache());
  updateTrackingAreas();
}

void AppListView::updateTrackingAreas() {
  removeAllTrackingAreas();
  addTrackingArea({bounds(), platform::NSTrackingMouseEnteredAndExited | platform::NSTrackingMouseMoved |
                                 platform::NSTrackingActiveAlways});
}

void AppListView::applyBlur() {
  const auto color = colorForKey(keys::WindowColor);
  const double a = numberSettingInRange(setting_ranges::WindowTransparecy);
  setWantsLayer(true);
  if (color) layer().backgroundColor = color->withAlpha(a);
  layer().masksToBounds = true;
  layer().needsDisplayOnBoundsChange = true;
  platform::Filter controls{"CIColorControls"};
  controls.saturation = 2.0;
  platform::Filter blur{"CIGaussianBlur"};
  blur.radius = 2.0;
  layer().backgroundFilters = {controls, blur};
  setNeedsDisplay(true);
}

void AppListView::drawApplicationImages(const AppList& list) {
  for (auto& v : iconViews_) v->removeFromSuperview();
  for (auto& v : labelsViews_) v->removeFromSuperview();
  iconViews_.clear();
  labelsViews_.clear();
  scaledIcons().beginList();

  const auto& defaults = userDefaults();
  double y = GlobalSizes::iconOriginY();
  const int64_t n = static_cast<int64_t>(list.size());
  const PanelLayout layout = layout_ ? *layout_ : GlobalSizes::layoutInArea(frame().size, n);
  const double m = layout.margin;
  const double s = layout.iconSize;
  const int64_t columns = std::max<int64_t>(layout.columns, 1);
  const int64_t rows = std::max<int64_t>(layout.rows, 1);
  const bool captions = !defaults.boolForKey(keys::HideCaptions);
  double c = s;
  if (captions) {
    y += 10;
    c = s - 7;
  }
  const bool badges = defaults.boolForKey(keys::AppBadges);
  if (n == 0) return;
  const double firstX = captions ? m + 5 : m;
  const double cellY = y;
  const double fontSize = std::trunc(c / 13 + 5);
  const bool semitransparent = defaults.boolForKey(keys::SemitransparentIcons);
  const auto captionColor = colorForKey(keys::CaptionColor).value_or(Color::calibratedWhite(0, 0.35));

  for (int64_t i = 0; i < n; ++i) {
    const auto& app = list[static_cast<size_t>(i)];
    // Row by row from the top, left to right: the keys' order is the reading order.
    const double x = firstX + static_cast<double>(i % columns) * (m + s);
    const double y = cellY + static_cast<double>(rows - 1 - i / columns) * GlobalSizes::rowHeight(s);
    const std::string badge = badges ? running_app::badgeText(*app) : std::string();
    auto cell = std::make_shared<AppIconView>(Rect(x, y, c, c), static_cast<uint64_t>(i), badge);
    cell->setTag(i);
    const platform::Image icon = app->icon();
    cell->setImage(icon.isValid() ? scaledIcons().get(icon, c) : platform::Image());
    cell->setImageHasCellCorners(true);
    cell->setImageScaling(2);
    if (semitransparent && app->isHidden()) {
      cell->setWantsLayer(true);
      cell->setAlphaValue(0.5);
    }
    addSubview(cell);
    iconViews_.push_back(cell);
    if (captions) {
      auto label = std::make_shared<platform::TextField>(Rect(x - 5, y - c, c + 5, c));
      label->setTag(i + kCaptionTagOffset);
      label->setBezeled(false);
      label->setDrawsBackground(false);
      label->setEditable(false);
      label->setSelectable(false);
      label->setAlignment(platform::TextAlignment::Center);
      label->setTextColor(captionColor);
      label->setFont(platform::Font::boldSystemFont(fontSize));
      label->setLineBreakMode(4);
      label->setStringValue(app->localizedName());
      addSubview(label);
      labelsViews_.push_back(label);
    }
  }
}

void AppListView::hightlightItemOnPosition(int32_t p) {
  for (auto& cell : iconViews_) cell->setIsHighlighted(false);
  const int32_t count = static_cast<int32_t>(iconViews_.size());
  const int32_t k = count > p ? p : count - 1;
  if (k >= 0 && k < count) iconViews_[static_cast<size_t>(k)]->setIsHighlighted(true);
  setNeedsDisplay(true);
  for (auto& cell : iconViews_) cell->setNeedsDisplay(true);
}

void AppListView::setHidenItemOnPosition(int32_t p) {
  if (p < 0 || static_cast<size_t>(p) >= iconViews_.size()) return;
  iconViews_[static_cast<size_t>(p)]->setWantsLayer(true);
  iconViews_[static_cast<size_t>(p)]->setAlphaValue(0.5);
}

void AppListView::setUnHidenItemOnPosition(int32_t p) {
  if (p < 0 || static_cast<size_t>(p) >= iconViews_.size()) return;
  iconViews_[static_cast<size_t>(p)]->setWantsLayer(true);
  iconViews_[static_cast<size_t>(p)]->setAlphaValue(1.0);
}

void AppListView::removeItemOnPosition(int32_t p) {
  if (p >= 0 && static_cast<size_t>(p) < iconViews_.size()) {
    iconViews_[static_cast<size_t>(p)]->removeFromSuperview();
    iconViews_.erase(iconViews_.begin() + p);
  }
  if (View* caption = viewWithTag(p + kCaptionTagOffset)) {
    caption->setHidden(true);
    for (auto it = labelsViews_.begin(); it != labelsViews_.end(); ++it)
      if (it->get() == caption) {
        labelsViews_.erase(it);
        break;
      }
    caption->removeFromSuperview();
  }
  for (auto& cell : iconViews_) cell->setNeedsDisplay(true);
  setNeedsDisplay(true);
}

int32_t AppListView::positionForHit(const View* hit) const {
  for (const View* v = hit; v && v != this; v = v->superview()) {
    for (size_t i = 0; i < iconViews_.size(); ++i)
      if (iconViews_[i].get() == v) return static_cast<int32_t>(i);
    // A caption selects the cell above it.
    for (size_t i = 0; i < labelsViews_.size(); ++i)
      if (labelsViews_[i].get() == v) return static_cast<int32_t>(labelsViews_[i]->tag() - kCaptionTagOffset);
  }
  return -1;
}

void AppListView::selectByPointer(const platform::MouseEvent& event) {
  const platform::Point local = convertPointFromWindow(event.locationInWindow);
  // hitTest takes a point in the superview's space.
  View* hit = hitTest({local.x + frame().origin.x, local.y + frame().origin.y});
  const int32_t position = positionForHit(hit);
  if (position < 0) return;
  hightlightItemOnPosition(position);
  if (auto* w = dynamic_cast<AppListWindow*>(window())) w->switcherSelectAppOnPos(position);
}

void AppListView::mouseMoved(const platform::MouseEvent& event) {
  if (userDefaults().boolForKey(keys::DisableMouseHover)) return;
  selectByPointer(event);
}

void AppListView::mouseDown(const platform::MouseEvent& event) { selectByPointer(event); }

// ----- AppListWindow

AppListWindow::AppListWindow(const AppList& list)
    : AppListWindow(list, GlobalSizes::panelLayout(static_cast<int64_t>(list.size()))) {}

AppListWindow::AppListWindow(const AppList& list, const PanelLayout& layout)
    : Window(layout.frame, platform::NSWindowStyleMaskBorderless, platform::NSBackingStoreBuffered, false,
             GlobalSizes::getActualScreen()) {
  setTitle("Switcher panel");
  setContentView(std::make_shared<platform::View>(Rect(0, 0, frame().size.width, frame().size.height)));
  setAllowsConcurrentViewDrawing(false);
  setLevel(platform::NSStatusWindowLevel);
  setAlphaValue(1.0);
  setOpaque(false);
  setExcludedFromWindowsMenu(false);
  setBackgroundColor(Color::clear());
  appList_ = list;
  view_ = std::make_shared<AppListView>(Rect(0, 0, frame().size.width, frame().size.height));
  view_->setLayout(layout);
  view_->applyBlur();
  view_->drawApplicationImages(list);
  contentView()->addSubview(view_);
  setAcceptsMouseMovedEvents(true);
  setCollectionBehavior(platform::NSWindowCollectionBehaviorCanJoinAllSpaces);
  auto& center = platform::NotificationCenter::defaultCenter();
  closePreviewObserver_ = platform::ObserverRegistration(
      center, center.addObserver("ClosePreview", nullptr, [this](const platform::Notification&) { closePreview(); }));
}

AppListWindow::~AppListWindow() {
  closePreviewObserver_.reset();
  orderOut();
}

void AppListWindow::setContentView(std::shared_ptr<platform::View> view) {
  view->setWantsLayer(true);
  view->layer().cornerRadius = 25;
  view->layer().masksToBounds = true;
  Window::setContentView(std::move(view));
}

void AppListWindow::relayout(const AppList& list) {
  appList_ = list;
  const PanelLayout layout = GlobalSizes::panelLayout(static_cast<int64_t>(list.size()));
  const Rect r = layout.frame;
  // The view is sized before its cells are laid out, so they fit the new frame.
  view_->setFrame(Rect(0, 0, r.size.width, r.size.height));
  view_->setLayout(layout);
  view_->drawApplicationImages(list);
  view_->updateTrackingAreas();
  view_->setNeedsDisplay(true);
  const auto s = screen();
  setFrame(s ? r.offsetBy(s->frame.origin.x, s->frame.origin.y) : r, true);
}

void AppListWindow::removeItemOnPosition(int32_t position, const AppList& list) {
  view_->removeItemOnPosition(position);
  view_->setNeedsLayout(true);
  relayout(list);
}

void AppListWindow::rearangeItemOnPosition(int32_t, const AppList& list) { relayout(list); }

void AppListWindow::switcherSelectAppOnPos(int32_t position) {
  if (switcher_) switcher_->selectAppOnPos(position);
}

void AppListWindow::switcherSwhitchApp() {
  if (switcher_) switcher_->switchApp();
}

std::optional<platform::Screen> AppListWindow::getActiveScreen() { return GlobalSizes::getActualScreen(); }

void AppListWindow::mouseMoved(const platform::MouseEvent& event) {
  view_->mouseMoved(event);
  Window::mouseMoved(event);
}

void AppListWindow::mouseDown(const platform::MouseEvent& event) { view_->mouseDown(event); }
