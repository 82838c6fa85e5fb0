// The Shortcuts pane's information alert, with its picture of the desktop's keyboard settings.
#include "platform/app/localization.h"
#include "platform/desktop/canvas.h"
#include "shell/common/alert.h"
#include "shell/preferences/panes.h"

using platform::Color;
using platform::Font;
using platform::localized;
using platform::Rect;

namespace {
// The alert's explanation, under its key in the localisation tables; this English text when no
// table has it.
constexpr const char* kKeyboardSettingsKey = "KEYBOARD_SETTINGS";
constexpr const char* kKeyboardSettingsText =
    "Kestrix listens for its shortcuts itself. When your desktop already uses one of them (Super+Tab or "
    "Alt+Tab to switch windows, for example), turn that shortcut off in the desktop's keyboard settings so "
    "that Kestrix receives it.";
constexpr double kPictureWidth = 300, kPictureHeight = 234;

// What to look for: a desktop's keyboard settings with its window-switching shortcuts turned off
// (their boxes empty, ringed in red).
platform::Image specialSettingsPicture() {
  platform::Canvas canvas{int(kPictureWidth), int(kPictureHeight)};
  const double w = kPictureWidth, h = kPictureHeight;
  const Color ink{0.12, 0.12, 0.14, 1}, soft{0.45, 0.45, 0.5, 1}, rule{0.82, 0.82, 0.85, 1};
  canvas.fillRect(Rect(0, 0, w, h), Color{0.96, 0.96, 0.97, 1});
  // The settings window's title bar and its path to the shortcuts.
  canvas.fillRect(Rect(0, h - 28, w, 28), Color{0.86, 0.87, 0.9, 1});
  canvas.drawText(localized("Keyboard") + "  ›  " + localized("Shortcuts"), Rect(12, h - 23, w - 24, 18),
                  Font::boldSystemFont(12), ink, platform::TextAlignment::Left, true);
  struct Row {
    const char* action;
    const char* keys;
    bool off;
  };
  const Row rows[] = {{"Switch applications", "Super+Tab", true},
                      {"Switch windows", "Alt+Tab", true},
                      {"Show the desktop", "Super+D", false},
                      {"Lock the screen", "Super+L", false}};
  double top = h - 40;
  for (const Row& r : rows) {
    const Rect row(10, top - 36, w - 20, 36);
    canvas.fillRect(Rect(row.minX(), row.minY(), row.width(), 1), rule);
    const Rect box(row.minX() + 6, row.midY() - 7, 14, 14);
    canvas.fillRoundedRect(box, 3, 3, r.off ? Color::white() : Color{0.2, 0.45, 0.9, 1});
    canvas.strokeRoundedRect(box, 3, 3, Color{0.55, 0.55, 0.6, 1}, 1);
    if (r.off) canvas.strokeOval(box.insetBy(-6, -6), Color{0.85, 0.15, 0.12, 1}, 2);
    canvas.drawText(localized(r.action), Rect(row.minX() + 30, row.midY() - 9, 150, 18), Font::systemFont(12),
                    r.off ? soft : ink, platform::TextAlignment::Left, true);
    const Rect keys(row.maxX() - 92, row.midY() - 10, 86, 20);
    canvas.fillRoundedRect(keys, 5, 5, Color{0.9, 0.9, 0.93, 1});
    canvas.drawText(r.keys, Rect(keys.minX(), keys.minY() + 2, keys.width(), 16), Font::systemFont(11),
                    r.off ? soft : ink, platform::TextAlignment::Center, true);
    top -= 40;
  }
  canvas.drawText(localized("Turn these off; Kestrix takes them over."), Rect(12, 8, w - 24, 16), Font::systemFont(11),
                  soft, platform::TextAlignment::Left, true);
  return canvas.snapshot();
}
}  // namespace

void ShortcutsViewController::showInfo() {
  std::string text = localized(kKeyboardSettingsKey);
  if (text == kKeyboardSettingsKey) text = localized(kKeyboardSettingsText);
  // The text is shown as it stands, never used as a format.
  Alert alert{localized("Information - Need to make special System Settings"), text, {localized("OK")}, false};
  alert.picture = AlertPicture{"special-settings", specialSettingsPicture(), {kPictureWidth, kPictureHeight}};
  runModal(alert);
}
