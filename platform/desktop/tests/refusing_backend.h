#pragma once
// A desktop backend for tests that need one hook of their own: every action is refused and
// nothing is drawn or grabbed; a test derives from it and overrides what it watches.

#include "platform/desktop/desktop.h"

namespace kx_test {

struct RefusingBackend : platform::DesktopBackend {
  bool activate(pid_t, bool) override { return false; }
  bool hide(pid_t) override { return false; }
  bool unhide(pid_t) override { return false; }
  bool terminate(pid_t, bool) override { return false; }
  bool raiseWindow(uint32_t) override { return false; }
  bool setWindowMinimized(uint32_t, bool) override { return false; }
  bool setWindowBounds(uint32_t, const platform::Rect&) override { return false; }
  void postKeyToPid(pid_t, const platform::CGEvent&) override {}
  void passKeyOn(const platform::CGEvent&) override {}
  void switchInProgressChanged(bool) override {}
  platform::KeyTextStyle keyTextStyle() const override { return platform::KeyTextStyle::Symbols; }
  std::optional<std::string> keyCapText(platform::CGKeyCode) override { return std::nullopt; }
  void beep() override {}
  int32_t grabHotKey(uint32_t, uint32_t) override { return 0; }
  void releaseHotKey(uint32_t, uint32_t) override {}
  std::optional<std::string> hotKeyRefusal(uint32_t, uint32_t) override { return std::nullopt; }
  void windowOrderedFront(platform::Window&) override {}
  void windowOrderedOut(platform::Window&) override {}
  void windowFrameChanged(platform::Window&) override {}
  void windowHoldsKeyboard(platform::Window&, bool) override {}
  std::optional<platform::Image> screenPixels(const platform::Screen&) override { return std::nullopt; }
};

}  // namespace kx_test
