#include "platform/desktop/window.h"

namespace platform {

Window::Window(const Rect& contentRect, unsigned, int, bool, std::optional<Screen> screen)
    : screen_(screen) {
  frame_ = screen ? contentRect.offsetBy(screen->frame.origin.x, screen->frame.origin.y) : contentRect;
  content_ = std::make_shared<View>(Rect(0, 0, frame_.size.width, frame_.size.height));
  content_->window_ = this;
}

Window::~Window() {
  if (visible_)
    if (auto d = Desktop::current()) d->orderOut(this);
  if (content_) content_->window_ = nullptr;
}

void Window::setFrame(const Rect& frame, bool display) {
  const bool changed = !(frame == frame_);
  frame_ = frame;
  if (content_) {
    content_->setFrame(Rect(0, 0, frame.size.width, frame.size.height));
    if (display) content_->setNeedsDisplay(true);
  }
  if (changed && visible_)
    if (auto d = Desktop::current()) d->windowFrameChanged(this);
}

void Window::frameChangedOnScreen(const Rect& frame) {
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
  if (delegate_) delegate_->windowWillClose(*this);
  orderOut();
}

void Window::setContentView(std::shared_ptr<View> view) {
  if (content_) content_->window_ = nullptr;
  content_ = std::move(view);
  if (content_) {
    content_->removeFromSuperview();
    content_->window_ = this;
    content_->setFrame(Rect(0, 0, frame_.size.width, frame_.size.height));
  }
}

void Window::makeKeyAndOrderFront() {
  visible_ = true;
  if (auto d = Desktop::current()) d->orderFront(this);
}

void Window::orderOut() {
  if (!visible_) return;
  visible_ = false;
  if (auto d = Desktop::current()) d->orderOut(this);
}

Image Window::render() const {
  const int w = pixelsFor(frame_.width()), h = pixelsFor(frame_.height());
  Canvas canvas(std::max(w, 1), std::max(h, 1));
  if (!canvas.ok()) return canvas.snapshot();  // invalid, with the reason
  auto desktop = Desktop::current();
  // Only panels and menus show what lies behind them; other windows are opaque over it.
  const bool seeThrough = kind_ == WindowKind::Panel || kind_ == WindowKind::Menu;
  if (desktop && screen_ && seeThrough) {
    // Only what lies behind the window is drawn, however large the screen.
    const Rect part(frame_.minX() - screen_->frame.minX(), frame_.minY() - screen_->frame.minY(), w, h);
    const Image behind = desktop->renderScreenPart(*screen_, part);
    if (!behind.isValid()) return behind;
    // The canvas is clear: the pixels behind are its first, copied rather than blended.
    if (behind.pixelWidth() == canvas.width() && behind.pixelHeight() == canvas.height())
      canvas.setPixels(behind);
    else
      canvas.drawImage(behind, Rect(0, 0, w, h));
  }
  canvas.save();
  if (alpha_ < 1.0) canvas.beginTransparencyLayer();
  canvas.fillRect(Rect(0, 0, frame_.width(), frame_.height()), background_);
  if (content_) content_->display(canvas);
  if (alpha_ < 1.0) canvas.endTransparencyLayer(alpha_);
  canvas.restore();
  return canvas.finishedPicture();
}

}  // namespace platform
