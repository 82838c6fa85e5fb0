#include "platform/desktop/tool_tips.h"

#include <cmath>

#include "platform/desktop/canvas.h"
#include "platform/desktop/menu_window.h"
#include "platform/desktop/view.h"
#include "platform/desktop/window.h"
#include "platform/exec/executor.h"

namespace platform {

namespace {
const Font kTipFont = Font::systemFont(11);
constexpr double kPadding = 5, kMaxWidth = 320;
// Below the pointer's arrow, so the tip never lies under the pointer itself.
constexpr double kBelowPointer = 22, kRightOfPointer = 4;

class TipView : public View {
 public:
  TipView(const Rect& frame, std::string text) : View(frame), text_(std::move(text)) {}
  void drawRect(Canvas& canvas, const Rect&) override {
    const Rect b = bounds();
    canvas.fillRect(b, Color{1.0, 0.98, 0.86, 1});
    canvas.strokeRoundedRect(b.insetBy(0.5, 0.5), 0, 0, Color{0.55, 0.55, 0.5, 1}, 1);
    canvas.drawText(text_, b.insetBy(kPadding, kPadding / 2), kTipFont, Color{0.1, 0.1, 0.1, 1}, TextAlignment::Left,
                    false);
  }

 private:
  std::string text_;
};
}  // namespace

// A borderless window of the tool-tip kind: it takes neither the pointer nor the keys.
class ToolTips::TipWindow : public Window {
 public:
  TipWindow(const Rect& frame, const std::string& text)
      : Window(frame, NSWindowStyleMaskBorderless, NSBackingStoreBuffered, false, std::nullopt) {
    setKind(WindowKind::ToolTip);
    setLevel(kCGPopUpMenuWindowLevel);
    setTitle(text);
    setContentView(std::make_shared<TipView>(Rect(0, 0, frame.width(), frame.height()), text));
  }
};

ToolTips& ToolTips::shared() {
  // Never destroyed: windows that outlive static destruction still tell it they went.
  static ToolTips* tips = new ToolTips();
  return *tips;
}

ToolTips::~ToolTips() { hide(); }

Window* ToolTips::tipWindow() const { return window_ && window_->isVisible() ? window_.get() : nullptr; }

void ToolTips::pointerMoved(Window& window, Point locationInWindow, const std::string& tip) {
  const Point global{window.frame().minX() + locationInWindow.x, window.frame().minY() + locationInWindow.y};
  if (owner_ == &window && tip == tip_ && (!shownTip_.empty() || tip.empty())) return;  // the tip shown stays
  hide();
  if (tip.empty()) return;
  owner_ = &window;
  tip_ = tip;
  restAt_ = global;
  auto& executor = Executor::shared();
  timer_ = executor.after(executor.mainQueue(), restDelay_, [this] { show(); });
}

void ToolTips::show() {
  if (!owner_ || tip_.empty() || !shownTip_.empty()) return;
  Canvas measure(1, 1);
  const Size text = measure.measureText(tip_, kTipFont, kMaxWidth);
  const double w = std::ceil(text.width) + 2 * kPadding, h = std::ceil(text.height) + kPadding;
  // On the screen the pointer is on; with no room below the pointer, above it.
  Rect frame = keptOnScreenAt(restAt_, Rect(restAt_.x + kRightOfPointer, restAt_.y - kBelowPointer - h, w, h));
  if (frame.maxY() > restAt_.y - kBelowPointer / 2)
    frame = keptOnScreenAt(restAt_, Rect(frame.minX(), restAt_.y + kBelowPointer / 2, w, h));
  window_ = std::make_unique<TipWindow>(frame, tip_);
  shownTip_ = tip_;
  window_->makeKeyAndOrderFront();
}

void ToolTips::hide() {
  timer_.cancel();
  timer_ = Timer();
  owner_ = nullptr;
  tip_.clear();
  shownTip_.clear();
  // Taken out first: ordering it out may come back here.
  if (auto going = std::move(window_)) going->orderOut();
}

void ToolTips::windowWentAway(const Window& window) {
  if (owner_ == &window) hide();
}

}  // namespace platform
