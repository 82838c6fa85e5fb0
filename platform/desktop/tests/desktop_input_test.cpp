// Input to this process's own windows on the simulated desktop: the press, its release and drags
// reach the view hit, moves tell views the pointer entered and left, a click makes a view that
// takes keys the first responder, Tab moves between such views and other keys go to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/view.h"
#include "platform/desktop/window.h"

using namespace platform;

namespace {

// Writes what it is told into a shared log, with where.
class LoggingView : public View {
 public:
  LoggingView(std::string name, const Rect& frame, std::vector<std::string>& log, bool takesKeys)
      : View(frame), name_(std::move(name)), log_(log), takesKeys_(takesKeys) {}
  void mouseDown(const MouseEvent& e) override { note("down", e); }
  void mouseUp(const MouseEvent& e) override { note("up", e); }
  void mouseDragged(const MouseEvent& e) override { note("drag", e); }
  void mouseEntered(const MouseEvent& e) override { note("enter", e); }
  void mouseExited(const MouseEvent& e) override { note("exit", e); }
  bool acceptsFirstResponder() const override { return takesKeys_; }
  bool keyDown(const CGEvent& e) override {
    log_.push_back(name_ + " key " + std::to_string(e.integerValueField(kCGKeyboardEventKeycode)));
    return true;
  }

 private:
  void note(const char* what, const MouseEvent& e) {
    log_.push_back(name_ + " " + what + " " + std::to_string(int(e.locationInWindow.x)) + "," +
                   std::to_string(int(e.locationInWindow.y)));
  }
  std::string name_;
  std::vector<std::string>& log_;
  bool takesKeys_;
};

class DesktopInput : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = Desktop::create();
    desktop_->addScreen({1, Rect(0, 0, 800, 600), Rect(0, 0, 800, 600)});
    Desktop::setCurrent(desktop_);
    // A window at (100, 100) bottom-left, 300 × 200, with two fields that take keys and a label
    // that does not.
    window_ = std::make_unique<Window>(Rect(100, 100, 300, 200), 0, NSBackingStoreBuffered, false, std::nullopt);
    window_->setKind(WindowKind::Ordinary);
    first_ = std::make_shared<LoggingView>("first", Rect(10, 150, 100, 30), log_, true);
    label_ = std::make_shared<LoggingView>("label", Rect(10, 100, 100, 30), log_, false);
    second_ = std::make_shared<LoggingView>("second", Rect(10, 50, 100, 30), log_, true);
    for (auto& v : {first_, label_, second_}) window_->contentView()->addSubview(v);
    window_->makeKeyAndOrderFront();
  }
  void TearDown() override {
    window_.reset();
    Desktop::setCurrent(nullptr);
  }
  // A point of the window (its base space) as a mouse event carries it: global, top-left.
  Point at(double x, double y) { return {100 + x, 600 - (100 + y)}; }
  void key(CGKeyCode k, CGEventFlags flags = 0) {
    desktop_->input().sendEvent(CGEvent::keyboard(k, true, flags));
    desktop_->input().sendEvent(CGEvent::keyboard(k, false, flags));
  }

  std::shared_ptr<Desktop> desktop_;
  std::unique_ptr<Window> window_;
  std::vector<std::string> log_;
  std::shared_ptr<LoggingView> first_, label_, second_;
};

TEST_F(DesktopInput, APressItsDragAndReleaseGoToTheViewHit) {
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventLeftMouseDown, at(20, 160)));
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventLeftMouseDragged, at(30, 120)));
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventLeftMouseUp, at(40, 110)));
  // In the view's own space; the drag and release stay with the view pressed.
  EXPECT_EQ(log_, (std::vector<std::string>{"first down 10,10", "first drag 20,-30", "first up 30,-40"}));
  EXPECT_EQ(window_->firstResponder(), first_.get());
}

TEST_F(DesktopInput, MovesTellViewsThePointerEnteredAndLeft) {
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventMouseMoved, at(20, 160)));
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventMouseMoved, at(20, 110)));
  EXPECT_EQ(log_, (std::vector<std::string>{"first enter 10,10", "first exit 10,-40", "label enter 10,10"}));
}

TEST_F(DesktopInput, TabMovesBetweenKeyViewsAndKeysGoToTheFirstResponder) {
  key(vk::A);  // nobody takes keys yet
  EXPECT_TRUE(log_.empty());
  key(vk::Tab);
  EXPECT_EQ(window_->firstResponder(), first_.get());
  key(vk::Tab);  // the label does not take keys: skipped
  EXPECT_EQ(window_->firstResponder(), second_.get());
  key(vk::B);
  key(vk::Tab);  // round to the first
  EXPECT_EQ(window_->firstResponder(), first_.get());
  key(vk::Tab, kCGEventFlagMaskShift);
  EXPECT_EQ(window_->firstResponder(), second_.get());
  EXPECT_EQ(log_, (std::vector<std::string>{"second key " + std::to_string(vk::B)}));
  // A view that is not the window's, or takes no keys, is refused.
  EXPECT_FALSE(window_->makeFirstResponder(label_.get()));
  LoggingView stray("stray", Rect(0, 0, 1, 1), log_, true);
  EXPECT_FALSE(window_->makeFirstResponder(&stray));
  EXPECT_EQ(window_->firstResponder(), second_.get());
}

// A panel takes its input itself: the views of a panel hear nothing from the window.
TEST_F(DesktopInput, APanelsViewsAreLeftToThePanel) {
  window_->orderOut();
  window_->setKind(WindowKind::Panel);
  window_->makeKeyAndOrderFront();
  desktop_->input().sendEvent(CGEvent::mouse(kCGEventLeftMouseDown, at(20, 160)));
  key(vk::Tab);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(window_->firstResponder(), nullptr);
}

}  // namespace
