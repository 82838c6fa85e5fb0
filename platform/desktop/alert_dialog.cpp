#include "platform/desktop/alert_dialog.h"

#include <algorithm>
#include <functional>

#include "platform/desktop/canvas.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/view.h"
#include "platform/desktop/window.h"
#include "platform/exec/executor.h"

namespace platform {

namespace {

constexpr double kWidth = 420, kMargin = 20, kButtonHeight = 24, kButtonGap = 12, kMinButtonWidth = 82;
constexpr double kCheckHeight = 18;
constexpr CGKeyCode kKeypadEnter = 76;
const Font kMessageFont = Font::boldSystemFont(13);
const Font kInformativeFont = Font::systemFont(11);
const Font kControlFont = Font::systemFont(13);
const Color kAccent{0.16, 0.45, 0.92, 1};
const Color kText{0.1, 0.1, 0.1, 1};

// A control of the dialog: a push button or the check box, pressed with the mouse (a press
// released over it) or, while it has the keys, with Space.
class AlertControl : public View {
 public:
  AlertControl(const Rect& frame, std::string title, bool isDefault, bool isCheckBox, std::function<void()> pressed)
      : View(frame),
        title_(std::move(title)),
        default_(isDefault),
        checkBox_(isCheckBox),
        pressed_(std::move(pressed)) {}

  bool acceptsFirstResponder() const override { return true; }
  void setOn(bool on) {
    on_ = on;
    setNeedsDisplay(true);
  }

  void mouseDown(const MouseEvent&) override {
    down_ = true;
    setNeedsDisplay(true);
  }
  void mouseUp(const MouseEvent& e) override {
    const bool inside = bounds().contains(e.locationInWindow);
    down_ = false;
    setNeedsDisplay(true);
    if (inside) pressed_();
  }
  bool keyDown(const CGEvent& e) override {
    if (e.integerValueField(kCGKeyboardEventKeycode) != vk::Space) return false;
    pressed_();
    return true;
  }

  void drawRect(Canvas& canvas, const Rect&) override {
    const bool focused = window() && window()->firstResponder() == this;
    if (checkBox_) {
      const Rect box(0, (frame().height() - 14) / 2, 14, 14);
      canvas.fillRoundedRect(box, 3, 3, on_ ? kAccent : Color::white());
      canvas.strokeRoundedRect(box, 3, 3, on_ ? kAccent : Color::calibratedWhite(0.55, 1), 1);
      if (on_) canvas.fillRect(Rect(box.minX() + 4, box.minY() + 4, 6, 6), Color::white());
      if (focused) canvas.strokeRoundedRect(box.insetBy(-2, -2), 4, 4, kAccent.withAlpha(0.5), 2);
      const Size text = canvas.measureText(title_, kControlFont);
      canvas.drawText(title_,
                      Rect(22, (frame().height() + text.height) / 2 - text.height, frame().width() - 22, text.height),
                      kControlFont, kText, TextAlignment::Left, true);
      return;
    }
    const Rect r = bounds().insetBy(1, 1);
    Color fill = default_ ? kAccent : Color::white();
    if (down_) fill = default_ ? Color{0.1, 0.33, 0.75, 1} : Color::calibratedWhite(0.85, 1);
    canvas.fillRoundedRect(r, 5, 5, fill);
    if (!default_) canvas.strokeRoundedRect(r, 5, 5, Color::calibratedWhite(0.6, 1), 1);
    if (focused) canvas.strokeRoundedRect(bounds(), 6, 6, kAccent.withAlpha(0.5), 2);
    const Size text = canvas.measureText(title_, kControlFont);
    canvas.drawText(title_,
                    Rect(4, (frame().height() + text.height) / 2 - text.height, frame().width() - 8, text.height),
                    kControlFont, default_ ? Color::white() : kText, TextAlignment::Center, true);
  }

 private:
  std::string title_;
  bool default_, checkBox_, on_ = false, down_ = false;
  std::function<void()> pressed_;
};

// The dialog's face: its texts laid out from the top, the controls in their frames.
class AlertFace : public View {
 public:
  AlertFace(const Rect& frame, const AlertContent& content, double messageHeight, double informativeHeight)
      : View(frame), content_(content), messageHeight_(messageHeight), informativeHeight_(informativeHeight) {}
  void drawRect(Canvas& canvas, const Rect&) override {
    canvas.fillRect(bounds(), Color::calibratedWhite(0.94, 1));
    const double textWidth = frame().width() - 2 * kMargin;
    double top = frame().height() - kMargin;
    canvas.drawParagraphs(content_.messageText, Rect(kMargin, top - messageHeight_, textWidth, messageHeight_),
                          kMessageFont, kText, TextAlignment::Left);
    top -= messageHeight_ + 8;
    if (informativeHeight_ > 0)
      canvas.drawParagraphs(content_.informativeText,
                            Rect(kMargin, top - informativeHeight_, textWidth, informativeHeight_), kInformativeFont,
                            kText, TextAlignment::Left);
  }

 private:
  const AlertContent& content_;
  double messageHeight_, informativeHeight_;
};

}  // namespace

// Return, keypad Enter and Escape answer the dialog whichever control has the keys; Tab moves
// between the controls and Space presses the one that has them. Other keys do nothing.
class AlertDialog::DialogWindow : public Window {
 public:
  DialogWindow(const Rect& frame, AlertDialog& dialog)
      : Window(frame, 0, NSBackingStoreBuffered, false, std::nullopt), dialog_(dialog) {}
  bool handleKeyEvent(const CGEvent& event) override {
    if (event.type() != kCGEventKeyDown) return false;
    const auto key = static_cast<CGKeyCode>(event.integerValueField(kCGKeyboardEventKeycode));
    const CGEventFlags others = kCGEventFlagMaskCommand | kCGEventFlagMaskControl | kCGEventFlagMaskAlternate;
    if (!(event.flags() & others)) {
      if (key == vk::Return || key == kKeypadEnter) {
        dialog_.answer(0);
        return true;
      }
      if (key == vk::Escape) {
        dialog_.answer(dialog_.cancelButtonIndex());
        return true;
      }
    }
    Window::handleKeyEvent(event);
    return true;  // the dialog has the keys while it is in front: none goes on
  }

 private:
  AlertDialog& dialog_;
};

class AlertDialog::Delegate : public WindowDelegate {
 public:
  explicit Delegate(AlertDialog& dialog) : dialog_(dialog) {}
  bool windowShouldClose(Window&) override {
    dialog_.answer(dialog_.cancelButtonIndex());
    return true;
  }

 private:
  AlertDialog& dialog_;
};

AlertDialog::AlertDialog(AlertContent content, Window* parent) : content_(std::move(content)), parent_(parent) {
  if (content_.buttons.empty()) content_.buttons.push_back("OK");
  // Measured as they will be drawn: the window is as tall as its texts need, and as wide as its
  // row of buttons when that is wider than the usual width.
  Canvas measure(1, 1);
  std::vector<double> widths;
  double row = 0;
  for (const auto& title : content_.buttons) {
    widths.push_back(std::max(kMinButtonWidth, measure.measureText(title, kControlFont).width + 28));
    row += widths.back() + (widths.size() > 1 ? kButtonGap : 0);
  }
  const Size accessory = content_.accessoryView ? content_.accessoryView->frame().size : Size{0, 0};
  const double width = std::max({kWidth, row + 2 * kMargin, accessory.width + 2 * kMargin});
  const double textWidth = width - 2 * kMargin;
  // A line break in a text starts a new paragraph, as its writer meant.
  const double messageHeight = measure.measureParagraphs(content_.messageText, kMessageFont, textWidth).height;
  const double informativeHeight =
      content_.informativeText.empty()
          ? 0
          : measure.measureParagraphs(content_.informativeText, kInformativeFont, textWidth).height;
  double height = kMargin + messageHeight + 8 + informativeHeight;
  if (content_.accessoryView) height += 12 + accessory.height;
  if (content_.showsSuppressionButton) height += 12 + kCheckHeight;
  height += 20 + kButtonHeight + kMargin;

  // The buttons from the right, the default one first.
  double right = width - kMargin;
  for (double w : widths) {
    buttonFrames_.push_back(Rect(right - w, kMargin, w, kButtonHeight));
    right -= w + kButtonGap;
  }
  if (content_.showsSuppressionButton)
    suppressionFrame_ = Rect(kMargin, kMargin + kButtonHeight + 20, textWidth, kCheckHeight);
  // The accessory under the texts, its left edge on theirs.
  if (content_.accessoryView)
    accessoryFrame_ = Rect(kMargin, height - kMargin - messageHeight - 8 - informativeHeight - 12 - accessory.height,
                           accessory.width, accessory.height);

  window_ = std::make_unique<DialogWindow>(Rect(0, 0, width, height), *this);
  window_->setKind(WindowKind::Dialog);
  window_->setTitle(content_.messageText);
  delegate_ = std::make_unique<Delegate>(*this);
  window_->setDelegate(delegate_.get());
  auto face = std::make_shared<AlertFace>(Rect(0, 0, width, height), content_, messageHeight, informativeHeight);
  window_->setContentView(face);
  for (size_t i = 0; i < buttonFrames_.size(); ++i)
    face->addSubview(std::make_shared<AlertControl>(buttonFrames_[i], content_.buttons[i], i == 0, false,
                                                    [this, i] { answer(int(i)); }));
  if (content_.accessoryView) {
    content_.accessoryView->setFrame(accessoryFrame_);
    face->addSubview(content_.accessoryView);
  }
  if (content_.showsSuppressionButton) {
    // The check box changes its own state only: the answer comes with a button.
    auto shown = std::make_shared<AlertControl*>(nullptr);
    auto box = std::make_shared<AlertControl>(suppressionFrame_, content_.suppressionTitle, false, true, [this, shown] {
      suppressed_ = !suppressed_;
      if (*shown) (*shown)->setOn(suppressed_);
    });
    *shown = box.get();
    face->addSubview(box);
  }
}

AlertDialog::~AlertDialog() {
  if (window_) {
    window_->setDelegate(nullptr);
    window_->orderOut();
  }
}

Window& AlertDialog::window() { return *window_; }

int AlertDialog::cancelButtonIndex() const {
  for (size_t i = 0; i < content_.buttons.size(); ++i)
    if (content_.buttons[i] == content_.cancelTitle) return int(i);
  return int(content_.buttons.size()) - 1;
}

Rect AlertDialog::buttonFrame(int index) const {
  return index >= 0 && size_t(index) < buttonFrames_.size() ? buttonFrames_[size_t(index)] : Rect();
}

Rect AlertDialog::suppressionFrame() const { return suppressionFrame_; }
Rect AlertDialog::accessoryFrame() const { return accessoryFrame_; }

void AlertDialog::show() {
  if (choice_) return;
  const Size size = window_->frame().size;
  // Over the parent when it is up; else in the middle of the usable part of the screen with the
  // pointer (the main screen when the pointer is on none).
  Rect area;
  auto desktop = Desktop::current();
  if (parent_ && parent_->isVisible()) {
    area = parent_->frame();
    window_->setParentWindow(parent_);
  } else if (desktop) {
    window_->setParentWindow(nullptr);
    std::optional<Screen> screen = desktop->screenLayout().mainScreen();
    for (const auto& s : desktop->screenLayout().screens())
      if (s.frame.contains(desktop->screenLayout().mouseLocation())) screen = s;
    if (screen) area = screen->visibleFrame;
  }
  window_->setFrame(Rect(area.midX() - size.width / 2, area.midY() - size.height / 2, size.width, size.height), true);
  window_->makeKeyAndOrderFront();
  // The default button has the keys first, so Space answers it as Return does.
  if (auto face = window_->contentView(); face && !face->subviews().empty())
    window_->makeFirstResponder(face->subviews().front().get());
}

AlertChoice AlertDialog::runModal() {
  show();
  Executor::shared().runMainUntil([this] { return choice_.has_value() || !window_->isVisible(); });
  if (!choice_) answer(cancelButtonIndex());
  return *choice_;
}

void AlertDialog::answer(int buttonIndex) {
  if (choice_ || buttonIndex < 0 || size_t(buttonIndex) >= content_.buttons.size()) return;
  choice_ = AlertChoice{buttonIndex, content_.showsSuppressionButton && suppressed_};
  window_->orderOut();
}

}  // namespace platform
