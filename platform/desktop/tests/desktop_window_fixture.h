#pragma once
// What the tests of controls and tool tips share: a simulated desktop with one 800 x 600 screen,
// an ordinary window of 400 x 300 at (100, 100) in front, and the pointer and keys as the
// hardware sends them (top-left points).
#include <gtest/gtest.h>

#include <memory>

#include "platform/desktop/controls/control.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/window.h"

namespace kx_test {

class DesktopWindowFixture : public ::testing::Test {
 protected:
  static constexpr double kScreenHeight = 600;

  void SetUp() override {
    desktop_ = platform::Desktop::create();
    desktop_->addScreen({1, platform::Rect(0, 0, 800, kScreenHeight), platform::Rect(0, 0, 800, kScreenHeight)});
    platform::Desktop::setCurrent(desktop_);
    window_ = std::make_unique<platform::Window>(platform::Rect(100, 100, 400, 300), 0,
                                                 platform::NSBackingStoreBuffered, false, std::nullopt);
    window_->setKind(platform::WindowKind::Ordinary);
    window_->makeKeyAndOrderFront();
  }
  void TearDown() override {
    window_.reset();
    platform::Desktop::setCurrent(nullptr);
    desktop_.reset();
  }

  // Global bottom-left points, sent as the hardware does (top-left).
  void send(platform::CGEventType type, platform::Point p) {
    desktop_->input().sendEvent(platform::CGEvent::mouse(type, {p.x, kScreenHeight - p.y}));
  }
  void moveTo(platform::Point p) { send(platform::kCGEventMouseMoved, p); }
  void press(platform::Point p) { send(platform::kCGEventLeftMouseDown, p); }
  void release(platform::Point p) { send(platform::kCGEventLeftMouseUp, p); }
  void clickAtScreen(platform::Point p) { pressAndRelease(p, p); }
  void pressAndRelease(platform::Point down, platform::Point up) {
    press(down);
    release(up);
  }
  void key(platform::CGKeyCode k, platform::CGEventFlags flags = 0) {
    desktop_->input().sendEvent(platform::CGEvent::keyboard(k, true, flags));
    desktop_->input().sendEvent(platform::CGEvent::keyboard(k, false, flags));
  }
  // The middle of a view of the window, in global bottom-left coordinates.
  static platform::Point middleOf(const platform::Control& v) { return middle(v.convertRectToScreen(v.bounds())); }
  static platform::Point middle(const platform::Rect& r) { return {r.midX(), r.midY()}; }

  std::shared_ptr<platform::Desktop> desktop_;
  std::unique_ptr<platform::Window> window_;
};

}  // namespace kx_test
