#include "shell/news_window.h"

#include "platform/app/localization.h"
#include "platform/desktop/web_page.h"
#include "shell/shell_pages.h"
#include "platform/settings/user_defaults.h"

NewsWindowController::NewsWindowController() {
  auto desktop = platform::Desktop::current();
  std::optional<platform::Screen> screen;
  if (desktop) screen = desktop->mainScreen();
  window_ = std::make_unique<platform::Window>(platform::Rect(0, 0, 480, 360), 0, platform::NSBackingStoreBuffered,
                                               false, screen);
  window_->setTitle(platform::localized("What's New in Kestrix"));
  window_->setLevel(3);
}

NewsWindowController::~NewsWindowController() {
  if (window_ && window_->isVisible()) window_->orderOut();
}

void NewsWindowController::showWhatsNew() {
  auto& defaults = userDefaults();
  if (defaults.containsKey(kPresentedKey)) return;
  window_->setLevel(platform::NSStatusWindowLevel);
  if (auto screen = window_->screen()) {
    const auto f = screen->frame;
    const auto w = window_->frame().size;
    window_->setFrame(platform::Rect(f.origin.x + (f.size.width - w.width) / 2,
                                     f.origin.y + (f.size.height - w.height) / 2, w.width, w.height),
                      false);
  }
  if (platform::Desktop::current()) window_->makeKeyAndOrderFront();
  defaults.setBool(true, kPresentedKey);
  defaults.synchronize();
}

void NewsWindowController::getBeta() { platform::openWebPage(shell_pages::kBetaSignUp); }
