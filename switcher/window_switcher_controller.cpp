/*
 * Draws and drives the window-switcher panel: a table view paints one row per listed window,
 * BaseWindow hands every key, key-up and flags-changed event to the controller, and the controller
 * opens, sizes, centres and closes the panel. A hot-key activation first records the shortcut's
 * modifier flags, and every later key handler compares the event's flags against them, so that
 * recording must come before the panel takes keys. The selected row lives in the table view and
 * wraps at both ends. Releasing all of the recorded modifiers, or pressing Return, switches to the
 * selected window through the window manager and hides the panel.
 */
#include "switcher/window_switcher_controller.h"

#include <cmath>

#include "platform/desktop/accessibility.h"
#include "switcher/extensions/view_addition.h"
#include "switcher/extensions/screen_extension.h"
#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"

using platform::CGEvent;
using platform::Color;
using platform::Rect;

namespace {
constexpr double kRowHeight = WindowTableView::kRowHeight;
constexpr double kExtraHeight = 40;  // the panel's margin above and below the table
constexpr double kPanelWidth = 800;
constexpr double kCornerRadius = 12;
// Control among the hot key's modifiers changes what Escape does in handleKeyDown and handleKeyUp.
constexpr uint64_t kControl = platform::kCGEventFlagMaskControl;
}  // namespace

// ----- WindowTableView

void WindowTableView::reloadData() {
  // The row count is copied from the window manager, and a selection past the new end is cleared;
  // for example, 3 rows with row 4 selected leaves -1.
  rows_ = controller_.windowManager().windowsCount();
  if (selectedRow_ >= static_cast<int64_t>(rows_)) selectedRow_ = -1;
  setNeedsDisplay(true);
}

// The offset only moves as far as needed to bring the row fully into view. For example, with a
// table 832 points high, row 28 spans 952 to 986, so the offset becomes 986 - 832 = 154.
void WindowTableView::scrollRowToVisible(int64_t row) {
  if (row < 0) return;
  const double h = bounds().height();
  const double top = row * kRowHeight, bottom = top + kRowHeight;
  if (top < scroll_)
    scroll_ = top;
  else if (bottom > scroll_ + h)
    scroll_ = bottom - h;
}

// Rows are laid from the top edge downward in y-up coordinates, shifted up by the scroll offset.
void WindowTableView::drawRect(platform::Canvas& canvas, const Rect&) {
  const Rect b = bounds();
  canvas.save();
  canvas.clipRect(b);
  const Color text = controller_.isDark() ? Color::white() : Color::black();
  const double iconWidth = 44, nameWidth = 210;
  for (size_t row = 0; row < rows_; ++row) {
    const double top = b.maxY() - row * kRowHeight + scroll_;
    // Every later row is lower still, so the loop stops at the first row whose top is at or below
    // the bottom edge.
    if (top <= b.minY()) break;
    // This row lies wholly above the visible area, but later rows may not, so only this row is
    // skipped.
    if (top - kRowHeight >= b.maxY()) continue;
    const Rect rowRect(b.minX() + 8, top - kRowHeight, b.width() - 16, kRowHeight);
    if (static_cast<int64_t>(row) == selectedRow_)
      canvas.fillRoundedRect(rowRect, 6, 6, Color{0.23, 0.51, 0.96, controller_.isDark() ? 0.8 : 0.6});
    const auto& window = controller_.windowManager().windowAtIndex(row);
    double x = rowRect.minX() + 6;
    // The icon is drawn only when valid, but the 44-point slot is kept whenever the Icon column is
    // shown.
    if (!hidden_[0] && window->application->icon.isValid())
      canvas.drawImage(window->application->icon, Rect(x + 4, rowRect.minY() + 4, 26, 26));
    if (!hidden_[0]) x += iconWidth;
    const platform::Font font = platform::Font::systemFont(13);
    // A 16-point text band is centred in the 34-point row, (34 - 16) / 2 = 9 points below its top,
    // and each 17-point text box ends at that line.
    const double textTop = rowRect.maxY() - (kRowHeight - 16) / 2;
    if (!hidden_[1]) {
      canvas.drawText(controller_.objectValue("AppName", row), Rect(x, textTop - 17, nameWidth - 10, 17),
                      platform::Font::boldSystemFont(13), text, platform::TextAlignment::Left, true);
      x += nameWidth;
    }
    // The window title takes whatever width is left, keeping an 8-point right margin.
    if (!hidden_[2])
      canvas.drawText(controller_.objectValue("WindowName", row), Rect(x, textTop - 17, rowRect.maxX() - x - 8, 17),
                      font, text, platform::TextAlignment::Left, true);
  }
  canvas.restore();
}

// ----- BaseWindow

BaseWindow::BaseWindow(WindowSwitcherController& controller, std::optional<platform::Screen> screen)
    : Window(Rect(0, 0, kPanelWidth, kExtraHeight), platform::NSWindowStyleMaskBorderless,
             platform::NSBackingStoreBuffered, false, screen),
      controller_(controller) {
  // The panel starts borderless at 800 by 40. Its height is set on each show, and
  // setupWindowAppearance later replaces this level.
  setTitle("Window switcher panel");
  setLevel(1000);
  setOpaque(false);
}

// The panel is ordered out before it is destroyed.
BaseWindow::~BaseWindow() { orderOut(); }

// Returning true for the three handled kinds keeps them from going any further.
bool BaseWindow::handleKeyEvent(const CGEvent& event) {
  switch (event.type()) {
    case platform::kCGEventKeyDown: controller_.handleKeyDown(event); return true;
    case platform::kCGEventKeyUp: controller_.handleKeyUp(event); return true;
    case platform::kCGEventFlagsChanged: controller_.handleFlagsChanged(event); return true;
    default: return false;
  }
}

// ----- WindowSwitcherController

WindowSwitcherController::WindowSwitcherController(const platform::ScreenLayout* screens, WindowManager::Facets windows)
    : windowManager_(windows) {
  // Without a screen layout the window gets no screen, and getContentSize and the centring in
  // showWindowSwitcher then have no screen to use.
  window_ = std::make_unique<BaseWindow>(*this, screens ? screens->mainScreen() : std::nullopt);
  visualEffectView_ = std::make_shared<platform::View>(window_->contentView()->bounds());
  tableView_ = std::make_shared<WindowTableView>(*this);
  visualEffectView_->addSubview(tableView_);
  window_->contentView()->addSubview(visualEffectView_);
  // The appearance is applied once here and again on every show, so theme and style changes take
  // effect at the next opening.
  setupWindowAppearance();
}

WindowSwitcherController::~WindowSwitcherController() = default;

bool WindowSwitcherController::accessibilityEnabled() const { return platform::AXIsProcessTrusted(); }

// No settings pane is opened here: each call only adds one to the count that
// accessibilityPromptCount reports.
void WindowSwitcherController::openAccessibility() { ++prompts_; }

void WindowSwitcherController::hotKeyActivatedWithShortcut(const HKShortcut& shortcut) {
  // The modifiers are stored before activation so that the panel's key handlers compare against
  // the shortcut that opened it.
  shortCutModifierFlags_ = shortcut.modifierFlags();
  hotKeyActivated();
}

void WindowSwitcherController::hotKeyActivated() {
  if (!accessibilityEnabled()) {
    openAccessibility();
    return;
  }
  // The first activation shows the panel with row 0 selected and then moves down to row 1; each
  // later activation only moves the selection down.
  if (!window_->isVisible()) showWindowSwitcher();
  moveCursorDown();
}

void WindowSwitcherController::layoutContent() {
  const Rect content = window_->contentView()->bounds();
  visualEffectView_->setFrame(content);
  // The table is inset by half the 40-point margin at the bottom, and its height is clamped at
  // zero.
  tableView_->setFrame(Rect(0, kExtraHeight / 2, content.width(), std::max(0.0, content.height() - kExtraHeight)));
}

// A visible panel is left as it is, so repeated hot-key presses never reload the list while it is
// up.
void WindowSwitcherController::showWindowSwitcher() {
  if (window_->isVisible()) return;
  setupWindowAppearance();
  // (This process is brought forward so the panel gets the keys: the desktop routes key events
  // to the front key window of this process.)
  windowManager().reloadWindowList();
  const double n = static_cast<double>(windowManager().windowsCount());
  Rect f = window_->frame();
  // A first height of rows times 34 plus 40 lays the table out for the whole list before the data
  // is reloaded and row 0 is selected.
  window_->setFrame(Rect(f.origin.x, f.origin.y, f.width(), n * kRowHeight + kExtraHeight), false);
  layoutContent();
  tableView_->reloadData();
  moveCursorToRow(0);
  // The panel's size and place are settled before it is ordered front, so it comes up once,
  // centred and no taller than the screen's usable height, rather than first at the list's full
  // height in the corner.
  const platform::Size size = getContentSize();
  window_->setFrame(Rect(0, 0, size.width, size.height + kExtraHeight), true);
  window_addition::setHeight(*window_, size.height + kExtraHeight);
  // The panel is centred on its screen's full frame, rounding down. For example, 800 by 142 on a
  // 1440 by 900 screen gives the origin (320, 379).
  if (auto screen = window_->screen()) {
    const Rect s = screen->frame;
    f = window_->frame();
    window_->setFrame(Rect(s.minX() + std::floor((s.width() - f.width()) / 2),
                           s.minY() + std::floor((s.height() - f.height()) / 2), f.width(), f.height()),
                      true);
  }
  // The frame has changed since the first layout, so the content is laid out again before showing,
  // and the selection is scrolled against the final table height.
  layoutContent();
  window_->makeKeyAndOrderFront();
  tableView_->scrollRowToVisible(tableView_->selectedRow());
}

// In full-screen mode the result is the whole screen frame. Otherwise it is the list's height
// while that is below the usable height, or the usable height minus 68. For example, 3 rows give
// 102, and 30 rows (1020) against 900 give 832.
platform::Size WindowSwitcherController::getContentSize() {
  const auto screen = window_->screen();
  if (userDefaults().boolForKey(keys::FullScreenMode)) return screen ? screen->frame.size : platform::Size{0, 0};
  const double usable = screen ? ScreenPH::frameWithoutDockOrMenu(*screen).height() : 0;
  const double rows = static_cast<double>(windowManager().windowsCount()) * kRowHeight;
  return {kPanelWidth, rows < usable ? rows : std::trunc(usable - 68)};
}

void WindowSwitcherController::performSwitch() {
  const int64_t row = tableView_->selectedRow();
  // With no selection the first window in the list is chosen.
  windowManager().switchToWindowAtIndex(row < 0 ? 0 : static_cast<size_t>(row));
  hideWindowSwitcher();
}

void WindowSwitcherController::closeWithoutSwitching() {
  // The window that was in front when the list was loaded gets the focus back.
  windowManager().switchToWindowAtIndex(0);
  hideWindowSwitcher();
}

void WindowSwitcherController::hideWindowSwitcher() {
  if (window_->isVisible()) window_->orderOut();
}

// windowDidResignKey comes here, so the panel hides without switching when it stops being the key
// window.
void WindowSwitcherController::closeWindow() {
  if (window_->isVisible()) hideWindowSwitcher();
}

void WindowSwitcherController::reloadView() {
  windowManager().reloadWindowList();
  tableView_->reloadData();
}

void WindowSwitcherController::moveCursorToRow(int64_t row) {
  tableView_->selectRow(row);
  tableView_->scrollRowToVisible(row);
}

// Nothing moves with no selection or an empty list; otherwise the row wraps. For example, row 2 of
// 3 goes to 0.
void WindowSwitcherController::moveCursorDown() {
  const int64_t n = static_cast<int64_t>(windowManager().windowsCount());
  const int64_t row = tableView_->selectedRow();
  if (row < 0 || n == 0) return;
  moveCursorToRow((row + 1) % n);
}

void WindowSwitcherController::moveCursorUp() {
  const int64_t n = static_cast<int64_t>(windowManager().windowsCount());
  const int64_t row = tableView_->selectedRow();
  if (row < 0 || n == 0) return;
  // Row 0 wraps to the last row.
  moveCursorToRow(row == 0 ? n - 1 : row - 1);
}

void WindowSwitcherController::handleKeyDown(const CGEvent& event) {
  const uint64_t m = eventModifier();
  // Any key pressed while none of the hot key's modifiers is held switches. Holding just one of
  // several modifiers still counts as held.
  if ((m & event.flags()) == 0) {
    performSwitch();  // the hot key's modifiers are no longer held
    return;
  }
  switch (event.integerValueField(platform::kCGKeyboardEventKeycode)) {
    case platform::vk::RightArrow:
    case platform::vk::DownArrow: moveCursorDown(); break;
    case platform::vk::UpArrow:
    case platform::vk::LeftArrow: moveCursorUp(); break;
    case platform::vk::Return: performSwitch(); break;
    case platform::vk::Escape:
      // With Control in the hot key, Escape on key-down switches to the selection rather than
      // cancelling.
      if (m & kControl)
        performSwitch();
      else
        closeWithoutSwitching();
      break;
    default: break;
  }
}

void WindowSwitcherController::handleKeyUp(const CGEvent& event) {
  const uint64_t m = eventModifier();
  // With Control in the hot key, releasing Escape while a hot-key modifier is still held closes
  // without switching.
  if ((m & kControl) && event.integerValueField(platform::kCGKeyboardEventKeycode) == platform::vk::Escape &&
      (m & event.flags()) != 0)
    closeWithoutSwitching();
}

void WindowSwitcherController::handleFlagsChanged(const CGEvent& event) {
  // The switch happens once the last of the hot key's modifiers is released; releasing only some
  // of them changes nothing.
  if ((eventModifier() & event.flags()) == 0) performSwitch();
}

void WindowSwitcherController::setupWindowAppearance() {
  // Only theme index 1 is dark; every other value gives the light colours.
  isDark_ = userDefaults().integerForKey(keys::ThemeIndex) == 1;
  auto content = window_->contentView();
  content->setWantsLayer(true);
  window_->setBackgroundColor(Color::clear());
  visualEffectView_->setWantsLayer(true);
  visualEffectView_->layer().backgroundColor = isDark_ ? Color{0.15, 0.15, 0.17, 0.94} : Color{0.95, 0.95, 0.96, 0.94};
  // The corner mask: only the corners keep their rounding however the panel stretches.
  visualEffectView_->layer().cornerRadius = kCornerRadius;
  visualEffectView_->layer().masksToBounds = true;
  window_->setLevel(platform::NSStatusWindowLevel);
  const int64_t style = userDefaults().integerForKey(keys::StyleIndex);
  // Style 1 hides the AppName column and style 0 shows it; any other value leaves the column as it
  // was.
  if (style == 1)
    tableView_->setColumnHidden(1, true);
  else if (style == 0)
    tableView_->setColumnHidden(1, false);
}

std::string WindowSwitcherController::objectValue(const std::string& column, size_t row) const {
  // A row past the end of the list, or any column other than AppName and WindowName, answers the
  // empty text.
  if (row >= windowManager_.windowsCount()) return std::string();
  const auto& w = windowManager_.windowAtIndex(row);
  if (column == "AppName") return w->application->name;
  if (column == "WindowName") return w->name;
  return std::string();
}
