/*
 * Runs the preferences window: a toolbar with one item per pane, where a null pane becomes a
 * flexible space, sits above the selected pane's view, or a rows view for a pane without one.
 * Selecting a pane commits and tears down the old pane. It then sizes the new one from its
 * first-seen size, its resizability and a stored size, and resizes the window with the top edge
 * fixed. Selection can come from a toolbar click, an index, an identifier or a next/previous step.
 * The user defaults hold the selected identifier, the window's top-left corner and each pane's
 * size, written on selection, move and resize, and read back on load and selection.
 */
#include "shell/preferences/preferences_window_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "platform/desktop/controls/toolbar.h"
#include "platform/notify/notification_center.h"
#include "platform/settings/user_defaults.h"
#include "shell/preferences/pane_rows_view.h"

using platform::Rect;
using platform::Size;

namespace {
// Writes "{{x, y}, {w, h}}" with %g, the form rectFromText reads back; a 480 by 260 rect at the
// origin gives "{{0, 0}, {480, 260}}".
std::string rectText(const Rect& r) {
  char text[128];
  std::snprintf(text, sizeof text, "{{%g, %g}, {%g, %g}}", r.origin.x, r.origin.y, r.size.width, r.size.height);
  return text;
}
std::optional<Rect> rectFromText(const std::string& text) {
  double x, y, w, h;
  if (std::sscanf(text.c_str(), "{{%lf, %lf}, {%lf, %lf}}", &x, &y, &w, &h) != 4) return std::nullopt;
  // The negated comparisons also reject NaN sizes, so a damaged stored size yields none and the
  // pane's own size is used.
  if (!std::isfinite(x) || !std::isfinite(y) || !(w >= 0) || !(h >= 0) || w > 1e5 || h > 1e5) return std::nullopt;
  return Rect(x, y, w, h);
}
std::optional<platform::Point> pointFromText(const std::string& text) {
  double x, y;
  // Reads the top-left corner windowDidMove writes; a non-finite coordinate yields none and the
  // window keeps its place.
  if (std::sscanf(text.c_str(), "{%lf, %lf}", &x, &y) != 2 || !std::isfinite(x) || !std::isfinite(y))
    return std::nullopt;
  return platform::Point{x, y};
}
constexpr double kToolbarHeight = platform::Toolbar::kHeight;

// The window's first place, relative to its screen's lower-left corner: across the middle of the
// screen's usable area, with a third of the height the window leaves free above it and two thirds
// below, where a taller pane grows (the top edge stays as panes change). A place counted from the
// screen's bottom would put the title bar above a low screen. Without a screen (the window is never
// shown) at the origin.
Rect firstPlace(const std::optional<platform::Screen>& screen, Size size) {
  if (!screen) return Rect(0, 0, size.width, size.height);
  // Shifting by the screen frame's origin makes the result relative to the screen's corner.
  const Rect usable = screen->visibleFrame.offsetBy(-screen->frame.minX(), -screen->frame.minY());
  // Example: usable area 1440 by 875, window 480 by 300: left is (1440 - 480) / 2 = 480, top is
  // 875 - 575 / 3 ≈ 683.3, so the origin floors to (480, 383).
  const double left = usable.minX() + std::max(0.0, usable.width() - size.width) / 2;
  const double top = usable.maxY() - std::max(0.0, usable.height() - size.height) / 3;
  return Rect(std::floor(left), std::floor(top - size.height), size.width, size.height);
}
}  // namespace

// Key for one pane's last view size, written by windowDidResize and read when that pane is
// selected.
std::string preferencesFrameKey(const std::string& identifier) { return "HKPreferences " + identifier + " Frame"; }

HKPreferencesWindowController::HKPreferencesWindowController(std::vector<PanePtr> panes, std::string title,
                                                             const platform::ScreenLayout* screens)
    : screens_(screens), panes_(std::move(panes)), title_(std::move(title)) {
  std::optional<platform::Screen> screen;
  if (screens_) screen = screens_->mainScreen();
  // The first frame fits the default 480 by 260 pane plus the toolbar; without a screen layout it
  // sits at the origin and showWindow never shows it.
  window_ = std::make_unique<PreferencesWindow>(firstPlace(screen, Size{480, 260 + kToolbarHeight}), 1,
                                                platform::NSBackingStoreBuffered, false, screen);
  window_->setKind(platform::WindowKind::Ordinary);
  window_->setDelegate(this);
  window_->setBackgroundColor(platform::Color{0.93, 0.93, 0.93, 1});
  toolbar_ = std::make_shared<platform::Toolbar>(Rect(0, 0, 480, kToolbarHeight));
  toolbar_->setOnItemClick([this](const std::string& identifier) { toolbarItemDidClick(identifier); });
  window_->contentView()->addSubview(toolbar_);
  // The toolbar must exist before its items are set; windowDidLoad then selects a pane, which
  // resizes the window, and only afterwards moves it to the stored corner.
  updateToolbarItems();
  layoutContent(window_->frame().size);
  windowDidLoad();
}

void HKPreferencesWindowController::updateToolbarItems() {
  std::vector<platform::ToolbarItem> items;
  // Items follow panes_ order, so a toolbar position equals a panes_ index.
  for (const auto& p : panes_) {
    if (p)
      items.push_back({p->viewIdentifier(), p->toolbarItemLabel(), p->toolbarItemImage(), false});
    else
      items.push_back({kFlexibleSpaceIdentifier, {}, std::nullopt, true});
  }
  toolbar_->setItems(std::move(items));
}

void HKPreferencesWindowController::layoutContent(Size size) {
  // Origins count from the bottom, so the toolbar takes the top strip; a window shorter than the
  // toolbar gives the pane zero height, not negative.
  const double paneHeight = std::max(0.0, size.height - kToolbarHeight);
  toolbar_->setFrame(Rect(0, paneHeight, size.width, kToolbarHeight));
  if (paneView_) paneView_->setFrame(Rect(0, 0, size.width, paneHeight));
}

HKPreferencesWindowController::~HKPreferencesWindowController() {
  // Clearing the delegate first keeps ordering out from calling back into this controller while it
  // is destroyed.
  window_->setDelegate(nullptr);
  if (window_->isVisible()) window_->orderOut();
}

void HKPreferencesWindowController::windowDidLoad() {
  bool anyImage = false;
  for (const auto& p : panes_)
    if (p && p->toolbarItemImage()) anyImage = true;
  window_->labelOnlyToolbar = !anyImage;
  toolbar_->setLabelOnly(!anyImage);
  if (!title_.empty()) window_->setTitle(title_);
  if (firstViewController()) {
    PanePtr pane;
    if (auto stored = userDefaults().stringForKey(kPrefsSelectedIdentifierKey))
      pane = viewControllerForIdentifier(*stored);
    // A stored identifier naming no pane falls back to the first non-null pane; with no pane
    // nothing is selected.
    setSelectedViewController(pane ? pane : firstViewController());
  }
  if (auto stored = userDefaults().stringForKey(kPrefsFrameTopLeftKey))
    if (auto topLeft = pointFromText(*stored)) {
      Rect f = window_->frame();
      // Only the top-left is stored, so the origin comes from the height the selected pane gave
      // the window: corner (100, 800) with height 300 gives origin (100, 500).
      f.origin = {topLeft->x, topLeft->y - f.size.height};
      window_->setFrame(f, false);
    }
}

void HKPreferencesWindowController::showWindow() {
  if (screens_) window_->makeKeyAndOrderFront();
}

void HKPreferencesWindowController::close() { window_->performClose(); }

void HKPreferencesWindowController::windowWillClose(platform::Window&) {
  platform::NotificationCenter::defaultCenter().post(kWindowWillCloseNotification, window_.get());
}

void HKPreferencesWindowController::resignMain() {
  platform::NotificationCenter::defaultCenter().post(kWindowDidResignMainNotification, window_.get());
}

bool HKPreferencesWindowController::windowShouldClose() {
  window_->makeFirstResponder(nullptr);  // a number being typed is taken first
  // Ending first-responder status hands a half-typed value to the pane, whose commitEditing can
  // veto the close; with nothing selected it always closes.
  return !selected_ || selected_->commitEditing();
}

void HKPreferencesWindowController::windowDidMove() {
  const Rect f = window_->frame();
  char text[64];
  // The top edge (origin y plus height) is stored because it is what setSelectedViewController
  // keeps fixed.
  std::snprintf(text, sizeof text, "{%g, %g}", f.origin.x, f.origin.y + f.size.height);
  userDefaults().setObject(platform::Value(std::string(text)), kPrefsFrameTopLeftKey);
}

void HKPreferencesWindowController::windowDidResize() {
  layoutContent(window_->frame().size);
  if (!selected_) return;
  // The size is stored at the origin; the next selection clamps it against the pane's minimum and
  // resizability.
  const Rect v = selected_->viewFrame();
  userDefaults().setObject(platform::Value(rectText(Rect(0, 0, v.size.width, v.size.height))),
                           preferencesFrameKey(selected_->viewIdentifier()));
}

std::vector<std::string> HKPreferencesWindowController::toolbarItemIdentifiers() const {
  std::vector<std::string> ids;
  for (const auto& p : panes_) ids.push_back(p ? p->viewIdentifier() : kFlexibleSpaceIdentifier);
  return ids;
}

HKPreferencesWindowController::PanePtr HKPreferencesWindowController::viewControllerForIdentifier(
    const std::string& identifier) const {
  for (const auto& p : panes_)
    if (p && p->viewIdentifier() == identifier) return p;
  return nullptr;
}

HKPreferencesWindowController::PanePtr HKPreferencesWindowController::firstViewController() const {
  for (const auto& p : panes_)
    if (p) return p;
  return nullptr;
}

int HKPreferencesWindowController::indexOfSelectedController() const {
  // Answers the panes_ index of the selected pane, or -1 with none.
  if (!selected_) return -1;
  const auto ids = toolbarItemIdentifiers();
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == selected_->viewIdentifier()) return static_cast<int>(i);
  return -1;
}

void HKPreferencesWindowController::selectControllerAtIndex(size_t index) {
  // Out-of-range indices and flexible-space slots keep the current pane.
  if (index >= panes_.size()) return;
  if (panes_[index]) setSelectedViewController(panes_[index]);
}

void HKPreferencesWindowController::selectControllerWithIdentifier(const std::string& identifier) {
  // An unknown identifier passes null, which tears the current pane down and leaves none selected,
  // unless its editing cannot be committed.
  setSelectedViewController(viewControllerForIdentifier(identifier));
}

void HKPreferencesWindowController::step(int direction) {
  if (!firstViewController()) return;
  const int n = static_cast<int>(panes_.size());
  int i = indexOfSelectedController();
  if (i < 0) i = 0;
  do {
    // Wraps both ways and skips null slots: with 4 entries, going back from 0 gives ((0 - 1) % 4 +
    // 4) % 4 = 3. The loop ends because a non-null pane exists; with nothing selected counting
    // starts at 0.
    i = ((i + direction) % n + n) % n;
  } while (!panes_[static_cast<size_t>(i)]);
  selectControllerAtIndex(static_cast<size_t>(i));
}
void HKPreferencesWindowController::goNextTab() { step(1); }
void HKPreferencesWindowController::goPreviousTab() { step(-1); }

void HKPreferencesWindowController::addViewController(PanePtr pane) {
  panes_.push_back(std::move(pane));
  updateToolbarItems();
}

void HKPreferencesWindowController::setSelectedViewController(PanePtr pane) {
  // Reselecting the current pane does nothing, so its view is not rebuilt.
  if (pane == selected_) return;
  if (selected_) {
    window_->makeFirstResponder(nullptr);  // a number being typed is taken first
    // A pane that refuses to commit stays selected and its toolbar item is highlighted again,
    // undoing the click's highlight.
    if (!selected_->commitEditing()) {
      window_->selectedToolbarItem = selected_->viewIdentifier();
      toolbar_->setSelectedItemIdentifier(selected_->viewIdentifier());
      return;
    }
    // The pane is told before and after its view leaves the window, then dropped.
    selected_->viewWillDisappear();
    if (paneView_) paneView_->removeFromSuperview();
    paneView_.reset();
    selected_->viewDidDisappear();
    selected_.reset();
  }
  if (!pane) return;
  // A fixed title is kept; otherwise the title follows the pane's label.
  if (title_.empty()) window_->setTitle(pane->toolbarItemLabel());
  const std::string id = pane->viewIdentifier();
  // The pane's view is built now: its size is the pane's own.
  std::shared_ptr<platform::View> view = pane->view();
  if (!view) view = std::make_shared<PaneRowsView>(pane->viewFrame(), pane);
  window_->selectedToolbarItem = id;
  toolbar_->setSelectedItemIdentifier(id);
  userDefaults().setObject(platform::Value(id), kPrefsSelectedIdentifierKey);

  auto recorded = minimumViewRects_.find(id);
  // The first size a pane shows is its minimum for the controller's lifetime, even though
  // setViewFrame changes the pane's frame later.
  if (recorded == minimumViewRects_.end()) {
    const Rect v = pane->viewFrame();
    recorded = minimumViewRects_.emplace(id, Rect(0, 0, v.size.width, v.size.height)).first;
  }
  const Rect minimum = recorded->second;
  Rect wanted(0, 0, pane->viewFrame().size.width, pane->viewFrame().size.height);
  if (auto stored = userDefaults().stringForKey(preferencesFrameKey(id)))
    if (auto r = rectFromText(*stored)) wanted = *r;
  // An explicit resizability answer wins over the autoresizing mask bit.
  const bool wide = pane->hasResizableWidth().value_or((pane->autoresizingMask() & ::kViewWidthSizable) != 0);
  const bool tall = pane->hasResizableHeight().value_or((pane->autoresizingMask() & ::kViewHeightSizable) != 0);
  // A fixed dimension is the minimum; a resizable one takes the larger of stored and minimum:
  // minimum 480 by 260, stored 600 by 200, only width resizable, gives 600 by 260.
  const Size size{wide ? std::max(wanted.size.width, minimum.size.width) : minimum.size.width,
                  tall ? std::max(wanted.size.height, minimum.size.height) : minimum.size.height};
  pane->setViewFrame(Rect(0, 0, size.width, size.height));

  // The window's top edge stays where it was.
  const Rect old = window_->frame();
  // Example: old origin y 500 and height 300 give top 800; a new total height of 400 puts the
  // origin at 400.
  const double top = old.origin.y + old.size.height;
  const Rect frame(old.origin.x, top - (size.height + kToolbarHeight), size.width, size.height + kToolbarHeight);
  window_->contentMinSize = minimum.size;
  const double big = std::numeric_limits<double>::max();
  // Only resizable dimensions are unbounded; the resize limits add the toolbar height, and a fixed
  // pane gets no limits, resize indicator or zoom.
  window_->contentMaxSize = {wide ? big : size.width, tall ? big : size.height};
  window_->showsResizeIndicator = window_->zoomEnabled = wide || tall;
  if (wide || tall)
    window_->setResizeLimits(Size{minimum.size.width, minimum.size.height + kToolbarHeight},
                             window_->contentMaxSize.height == big
                                 ? Size{window_->contentMaxSize.width, big}
                                 : Size{window_->contentMaxSize.width, size.height + kToolbarHeight});
  else
    window_->setResizeLimits(std::nullopt, std::nullopt);
  window_->setFrame(frame, window_->isVisible());

  // selected_ is set before viewWillAppear, and the view is added and laid out before observers
  // hear of the change.
  selected_ = pane;
  pane->viewWillAppear();
  paneView_ = view;
  window_->contentView()->addSubview(view);
  layoutContent(frame.size);
  window_->contentView()->setNeedsDisplay(true);
  platform::NotificationCenter::defaultCenter().post(kPrefsDidChangeViewNotification, this);
}
