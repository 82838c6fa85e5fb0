/*
 * Keeps a window's frame, its content view and whether it is up, and tells the current desktop's
 * window list when the window is ordered front or out, or its frame changes while it is up. The
 * content view always spans the window's size at origin zero, and holds a back-pointer to the
 * window that is cleared whenever the two part. Mouse events reach the content view's tree by hit
 * testing. The pressed and hovered views are held weakly, so later events of the same press or
 * hover reach the same view, and are dropped once it leaves the window. Keys go to the first
 * responder, which only moveFirstResponder changes. Panels and tool tips route no input through
 * this class.
 */
#include "platform/desktop/window.h"

#include <algorithm>
#include <vector>

#include "platform/desktop/tool_tips.h"
#include "platform/notify/notification_center.h"

namespace platform {

Window::Window(const Rect& contentRect, unsigned, int, bool, std::optional<Screen> screen) : screen_(screen) {
  // With a screen, contentRect is moved by the screen's origin into global coordinates: (10,20) on
  // a screen at (1920,0) gives a frame at (1930,20).
  frame_ = screen ? contentRect.offsetBy(screen->frame.origin.x, screen->frame.origin.y) : contentRect;
  content_ = std::make_shared<View>(Rect(0, 0, frame_.size.width, frame_.size.height));
  content_->window_ = this;
}

Window::~Window() {
  // Tool tips are told first, so none is left pointing at this window.
  ToolTips::shared().windowWentAway(*this);
  if (auto d = Desktop::current()) {
    if (visible_) d->ownWindows().orderOut(this);
    // A dialog up in front of this window stays, standing alone.
    for (Window* w : d->ownWindows().visibleWindows())
      if (w->parent_ == this) w->parent_ = nullptr;
  }
  // The content view is shared and may outlive the window, so its back-pointer must not dangle.
  if (content_) content_->window_ = nullptr;
}

void Window::setFrame(const Rect& frame, bool display) {
  // Compared before the frame is overwritten. The content view is resized either way; only a real
  // change of a window that is up reaches the desktop.
  const bool changed = !(frame == frame_);
  frame_ = frame;
  if (content_) {
    content_->setFrame(Rect(0, 0, frame.size.width, frame.size.height));
    if (display) content_->setNeedsDisplay(true);
  }
  if (changed && visible_)
    if (auto d = Desktop::current()) d->ownWindows().windowFrameChanged(this);
}

void Window::setResizeLimits(std::optional<Size> min, std::optional<Size> max) {
  minSize_ = min;
  // A maximum is kept only with a minimum, since isResizable looks at the minimum alone: (none,
  // 800×600) leaves both empty.
  maxSize_ = min ? max : std::nullopt;
  // The window manager hears of them with the next frame.
  if (visible_)
    if (auto d = Desktop::current()) d->ownWindows().windowFrameChanged(this);
}

void Window::frameChangedOnScreen(const Rect& frame) {
  // Both tests run before frame_ is overwritten. The content view is redrawn only on a resize, and
  // the delegate hears of a move before a resize.
  const bool moved = !(frame.origin == frame_.origin), resized = !(frame.size == frame_.size);
  frame_ = frame;
  if (resized && content_) {
    content_->setFrame(Rect(0, 0, frame.size.width, frame.size.height));
    content_->setNeedsDisplay(true);
  }
  if (!delegate_) return;
  if (moved) delegate_->windowDidMove(*this);
  if (resized) delegate_->windowDidResize(*this);
}

void Window::performClose() {
  if (delegate_ && !delegate_->windowShouldClose(*this)) return;
  // Told before orderOut, so the delegate still sees the window up.
  if (delegate_) delegate_->windowWillClose(*this);
  orderOut();
}

void Window::setContentView(std::shared_ptr<View> view) {
  if (content_) content_->window_ = nullptr;
  content_ = std::move(view);
  if (content_) {
    // The new view becomes the tree's root, so it first leaves any superview it had.
    content_->removeFromSuperview();
    content_->window_ = this;
    content_->setFrame(Rect(0, 0, frame_.size.width, frame_.size.height));
  }
}

void Window::makeKeyAndOrderFront() {
  visible_ = true;
  if (auto d = Desktop::current()) d->ownWindows().orderFront(this);
}

void Window::orderOut() {
  // A second orderOut does nothing, so neither the desktop nor the resign-key notification hears
  // of it twice.
  if (!visible_) return;
  visible_ = false;
  ToolTips::shared().windowWentAway(*this);
  if (auto d = Desktop::current()) d->ownWindows().orderOut(this);
  if (routesInput() && canBecomeKeyWindow()) resignKeyWindow();
}

void Window::resignKeyWindow() { NotificationCenter::defaultCenter().post(kWindowDidResignKeyNotification, this); }

namespace {

// Needs a view owned by a shared_ptr; views found by hit testing come from the content view's
// shared tree.
std::shared_ptr<View> sharedOf(View* view) { return view ? view->shared_from_this() : nullptr; }

// The view's location in the window's base space turned into its own; the event otherwise kept.
MouseEvent inView(const View& view, MouseEvent e) {
  e.locationInWindow = view.convertPointFromWindow(e.locationInWindow);
  return e;
}

// Depth-first, a view before its subviews; a hidden view hides its whole subtree. This order is
// the Tab order.
void keyViews(const std::shared_ptr<View>& view, std::vector<std::shared_ptr<View>>& into) {
  if (!view || view->isHidden()) return;
  if (view->acceptsFirstResponder()) into.push_back(view);
  for (const auto& sub : view->subviews()) keyViews(sub, into);
}

}  // namespace

void Window::mouseDown(const MouseEvent& e) {
  if (!routesInput()) return;
  ToolTips::shared().hide();
  View* hit = content_ ? content_->hitTest(e.locationInWindow) : nullptr;
  // Set even when nothing is hit, so an earlier press is forgotten and its view gets no drag or
  // release.
  pressed_ = sharedOf(hit);
  if (!hit) return;
  if (hit->acceptsFirstResponder()) makeFirstResponder(hit);
  hit->mouseDown(inView(*hit, e));
}

void Window::mouseUp(const MouseEvent& e) {
  if (!routesInput()) return;
  auto pressed = pressed_.lock();
  pressed_.reset();
  // The view may have left this window between press and release.
  if (pressed && pressed->window() == this) pressed->mouseUp(inView(*pressed, e));
}

void Window::mouseDragged(const MouseEvent& e) {
  if (!routesInput()) return;
  if (auto pressed = pressed_.lock(); pressed && pressed->window() == this) pressed->mouseDragged(inView(*pressed, e));
}

void Window::mouseMoved(const MouseEvent& e) {
  if (!routesInput()) return;
  const auto hit = sharedOf(content_ ? content_->hitTest(e.locationInWindow) : nullptr);
  auto hovered = hovered_.lock();
  // Entered and exited are sent only when the hit view changes, the old view's exit first.
  if (hit != hovered) {
    if (hovered && hovered->window() == this) hovered->mouseExited(inView(*hovered, e));
    if (hit) hit->mouseEntered(inView(*hit, e));
    hovered_ = hit;
  }
  if (hit) hit->mouseMoved(inView(*hit, e));
  ToolTips::shared().pointerMoved(*this, e.locationInWindow,
                                  hit ? hit->toolTipAt(inView(*hit, e).locationInWindow) : std::string());
}

void Window::mouseExited(const MouseEvent& e) {
  if (!routesInput()) return;
  ToolTips::shared().windowWentAway(*this);
  auto hovered = hovered_.lock();
  hovered_.reset();
  if (hovered && hovered->window() == this) hovered->mouseExited(inView(*hovered, e));
}

void Window::scrollWheel(const MouseEvent& e) {
  if (!routesInput()) return;
  if (View* hit = content_ ? content_->hitTest(e.locationInWindow) : nullptr) hit->scrollWheel(inView(*hit, e));
}

bool Window::makeFirstResponder(View* view) {
  // A null view is always taken and leaves no first responder.
  if (view && (view->window() != this || !view->acceptsFirstResponder())) return false;
  moveFirstResponder(sharedOf(view));
  return true;
}

void Window::moveFirstResponder(std::shared_ptr<View> view) {
  auto current = firstResponder_.lock();
  if (current == view) return;
  // Stored before the old view resigns, so that call already sees the new responder in place.
  firstResponder_ = view;
  if (current) current->resignFirstResponder();
  if (view) view->becomeFirstResponder();
}

bool Window::selectNextKeyView(bool backwards) {
  std::vector<std::shared_ptr<View>> views;
  keyViews(content_, views);
  if (views.empty()) return false;
  const auto current = firstResponder_.lock();
  const auto n = static_cast<long>(views.size());
  long at = -1;
  // When the current responder is not among the key views (none, hidden, or gone), at stays -1.
  for (long i = 0; i < n; ++i)
    if (views[size_t(i)] == current) at = i;
  // Wraps both ways. With 3 views, backwards from 0 gives ((0-1)%3+3)%3 = 2, and forwards from 2
  // gives 0. With no current, forwards starts at 0 and backwards at n-1.
  const long next = at < 0 ? (backwards ? n - 1 : 0) : ((at + (backwards ? -1 : 1)) % n + n) % n;
  moveFirstResponder(views[size_t(next)]);
  return true;
}

bool Window::handleKeyEvent(const CGEvent& event) {
  if (!routesInput() || event.type() != kCGEventKeyDown) return false;
  ToolTips::shared().hide();
  const auto key = static_cast<CGKeyCode>(event.integerValueField(kCGKeyboardEventKeycode));
  const CGEventFlags others = kCGEventFlagMaskCommand | kCGEventFlagMaskControl | kCGEventFlagMaskAlternate;
  // Tab with Command, Control or Alternate goes to the first responder, as does Tab when the
  // window has no key views.
  if (key == vk::Tab && !(event.flags() & others)) {
    if (selectNextKeyView((event.flags() & kCGEventFlagMaskShift) != 0)) return true;
  }
  auto responder = firstResponder_.lock();
  return responder && responder->window() == this && responder->keyDown(event);
}

Image Window::render(std::optional<Size> largest) const {
  const int fullHeight = pixelsFor(frame_.height());
  int w = pixelsFor(frame_.width()), h = fullHeight;
  // A largest size caps each side, and the canvas is at least 1×1 pixels.
  if (largest) w = std::min(w, pixelsFor(largest->width)), h = std::min(h, pixelsFor(largest->height));
  Canvas canvas(std::max(w, 1), std::max(h, 1));
  if (!canvas.ok()) return canvas.snapshot();  // invalid, with the reason
  auto desktop = Desktop::current();
  // Only panels and menus show what lies behind them; other windows are opaque over it.
  const bool seeThrough = kind_ == WindowKind::Panel || kind_ == WindowKind::Menu;
  if (desktop && screen_ && seeThrough) {
    // Only what lies behind the window is drawn, however large the screen.
    const Rect part(frame_.minX() - screen_->frame.minX(), frame_.maxY() - h - screen_->frame.minY(), w, h);
    const Image behind = desktop->pictures().renderScreenPart(*screen_, part);
    if (!behind.isValid()) return behind;
    // The canvas is clear: the pixels behind are its first, copied rather than blended.
    if (behind.pixelWidth() == canvas.width() && behind.pixelHeight() == canvas.height())
      canvas.setPixels(behind);
    else
      canvas.drawImage(behind, Rect(0, 0, w, h));
  }
  canvas.save();
  // The window's top edge at the canvas's top: a cut-off window loses its bottom.
  if (h < fullHeight) canvas.translate(0, h - fullHeight);
  // In a layer, background and content are faded together by alpha rather than each drawing apart.
  if (alpha_ < 1.0) canvas.beginTransparencyLayer();
  canvas.fillRect(Rect(0, 0, frame_.width(), frame_.height()), background_);
  if (content_) content_->display(canvas);
  if (alpha_ < 1.0) canvas.endTransparencyLayer(alpha_);
  // Restoring drops the translation and layer state before the picture is finished.
  canvas.restore();
  return canvas.finishedPicture();
}

}  // namespace platform
