#pragma once
// The what's-new window: shown once per user, on the first launch that carries it.

#include <memory>

#include "platform/desktop/window.h"

class NewsWindowController {
 public:
  static constexpr const char* kPresentedKey = "whatNewIsPresented1";
  NewsWindowController();
  ~NewsWindowController();
  // Shows the window when it was never shown to this user, and remembers that it was.
  void showWhatsNew();
  platform::Window* window() const { return window_.get(); }
  void getBeta();

 private:
  std::unique_ptr<platform::Window> window_;
};
