#pragma once
// The what's-new window: shown once per user, on the first launch that carries it.

#include <memory>

#include "platform/desktop/screen_layout.h"
#include "platform/desktop/window.h"

class NewsWindowController {
 public:
  static constexpr const char* kPresentedKey = "whatNewIsPresented1";
  // The window comes up on the main screen of `screens`; without a desktop (none) it is never shown.
  explicit NewsWindowController(const platform::ScreenLayout* screens);
  ~NewsWindowController();
  // Shows the window when it was never shown to this user, and remembers that it was.
  void showWhatsNew();
  platform::Window* window() const { return window_.get(); }
  void getBeta();

 private:
  const platform::ScreenLayout* screens_;  // what of the desktop the window touches
  std::unique_ptr<platform::Window> window_;
};
