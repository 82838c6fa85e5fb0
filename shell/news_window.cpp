#include "shell/news_window.h"

#include "platform/app/localization.h"
#include "platform/desktop/canvas.h"
#include "platform/desktop/view.h"
#include "platform/desktop/web_page.h"
#include "shell/common/shell_pages.h"
#include "shell/shell_pictures.h"
#include "platform/settings/user_defaults.h"

namespace {

// What the window says: what this version brings, and where to learn more.
class NewsContentView : public platform::View {
 public:
  using View::View;
  void drawRect(platform::Canvas& canvas, const platform::Rect&) override {
    using platform::Color;
    using platform::Font;
    using platform::Rect;
    const Rect b = bounds();
    const Color ink{0.1, 0.1, 0.1, 1}, soft{0.35, 0.35, 0.38, 1};
    canvas.fillRect(b, Color{0.97, 0.97, 0.97, 1});
    canvas.drawText(platform::localized("What's New in Kestrix"), Rect(24, b.height() - 52, b.width() - 48, 30),
                    Font::boldSystemFont(20), ink, platform::TextAlignment::Left, true);
    const char* const lines[] = {
        "Hold the switch keys and press Tab to go to another application.",
        "The window switcher lists every window, most recent first.",
        "Global shortcuts show hidden or all applications.",
        "Open Kestrix again at any time to reach its preferences.",
    };
    double top = b.height() - 84;
    for (const char* line : lines) {
      canvas.drawText(std::string("•  ") + platform::localized(line), Rect(24, top - 20, b.width() - 48, 20),
                      Font::systemFont(13), ink, platform::TextAlignment::Left, true);
      top -= 30;
    }
    canvas.drawText(platform::localized("Close this window to go on; it will not show again."),
                    Rect(24, 20, b.width() - 48, 18), Font::systemFont(12), soft, platform::TextAlignment::Left, true);
  }
};

}  // namespace

NewsWindowController::NewsWindowController(const platform::ScreenLayout* screens) : screens_(screens) {
  std::optional<platform::Screen> screen;
  if (screens_) screen = screens_->mainScreen();
  window_ = std::make_unique<platform::Window>(platform::Rect(0, 0, 480, 360), 0, platform::NSBackingStoreBuffered,
                                               false, screen);
  window_->setTitle(platform::localized("What's New in Kestrix"));
  // A window of its own the user closes; it never takes the keyboard from other programs.
  window_->setKind(platform::WindowKind::Ordinary);
  window_->setIcon(applicationIcon(64));
  const auto size = window_->frame().size;
  window_->setContentView(std::make_shared<NewsContentView>(platform::Rect(0, 0, size.width, size.height)));
  window_->setLevel(3);
  // Its contents are laid out for this one size: no resize limits, so the window manager keeps it
  // at this size (a real session's smallest and largest size are both this one).
  window_->setResizeLimits(std::nullopt, std::nullopt);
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
  // It comes on a timer after the launch, while the user may be typing elsewhere: it shows in front,
  // and the keys stay where they go.
  window_->setComesUnasked(true);
  if (screens_) window_->makeKeyAndOrderFront();
  defaults.setBool(true, kPresentedKey);
  defaults.synchronize();
}

void NewsWindowController::getBeta() { platform::openWebPage(shell_pages::kBetaSignUp); }
