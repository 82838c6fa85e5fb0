#include "shell/shell_pictures.h"

#include <algorithm>

#include "platform/desktop/canvas.h"
#include "platform/desktop/view.h"
#include "shell/menu_model.h"
#include "shell/preferences/preferences_window_controller.h"
#include "switcher/shortcuts/hk_shortcut.h"

using platform::Canvas;
using platform::Color;
using platform::Font;
using platform::Rect;

namespace {
constexpr double kRow = 22, kSeparator = 11, kWidth = 300;

std::string keyEquivalentText(const ShellMenuItem& item) {
  if (item.keyEquivalent().empty()) return {};
  return HKShortcut(0, item.keyEquivalentModifierMask()).modifierFlagsString() +
         keyEquivalentLabel(item.keyEquivalent());
}

// The one code point a UTF-8 text of one character holds; -1 for anything else.
long singleCodePoint(const std::string& s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  if (s.size() == 1 && b[0] < 0x80) return b[0];
  if (s.size() == 2 && (b[0] & 0xE0) == 0xC0) return (b[0] & 0x1F) << 6 | (b[1] & 0x3F);
  if (s.size() == 3 && (b[0] & 0xF0) == 0xE0) return (b[0] & 0x0F) << 12 | (b[1] & 0x3F) << 6 | (b[2] & 0x3F);
  return -1;
}
}  // namespace

std::string keyEquivalentLabel(const std::string& keyEquivalent) {
  // Key equivalents name special keys by characters of the private-use area, which no font
  // draws, and by control characters, which draw as nothing.
  const long c = singleCodePoint(keyEquivalent);
  if (c >= 0xF704 && c <= 0xF716) return "F" + std::to_string(c - 0xF704 + 1);
  switch (c) {
    case ' ': return "Space";
    case '\r': case '\n': case 0x03: return "↩";
    case '\t': return "⇥";
    case 0x19: return "⇤";
    case 0x1B: return "⎋";
    case 0x08: case 0x7F: return "⌫";
    case 0xF728: return "⌦";
    case 0xF700: return "↑";
    case 0xF701: return "↓";
    case 0xF702: return "←";
    case 0xF703: return "→";
    case 0xF729: return "↖";
    case 0xF72B: return "↘";
    case 0xF72C: return "⇞";
    case 0xF72D: return "⇟";
    default: break;
  }
  if (c >= 0xE000 && c <= 0xF8FF) return "";  // another private-use key: better nothing than a box
  // A letter shows in capitals, as keys are labelled.
  if (c >= 'a' && c <= 'z') return std::string(1, char(c - 'a' + 'A'));
  return keyEquivalent;
}

platform::Image renderMenu(const ShellMenu& menu) {
  double height = 8;
  for (const auto& item : menu.items()) height += item->isSeparator() ? kSeparator : kRow;
  Canvas canvas(static_cast<int>(kWidth), static_cast<int>(height));
  canvas.fillRoundedRect(Rect(0, 0, kWidth, height), 6, 6, Color{0.95, 0.95, 0.95, 1});
  canvas.strokeRoundedRect(Rect(0.5, 0.5, kWidth - 1, height - 1), 6, 6, Color{0.7, 0.7, 0.7, 1}, 1);
  double top = height - 4;
  const Font font = Font::systemFont(13);
  for (const auto& item : menu.items()) {
    if (item->isSeparator()) {
      canvas.fillRect(Rect(10, top - kSeparator / 2, kWidth - 20, 1), Color{0.8, 0.8, 0.8, 1});
      top -= kSeparator;
      continue;
    }
    const Color ink = item->isEnabled() ? Color{0.1, 0.1, 0.1, 1} : Color{0.6, 0.6, 0.6, 1};
    if (item->state() == ShellMenuItem::On) canvas.drawTextAt("✓", {8, top - 3}, font, ink);
    double x = 26;
    if (!item->imageName().empty()) {
      canvas.fillRoundedRect(Rect(x, top - kRow + 5, 13, 13), 3, 3, Color{0.55, 0.6, 0.7, 1});
      x += 19;
    }
    canvas.drawTextAt(item->title(), {x, top - 3}, font, ink);
    const std::string right = item->submenu() ? "▸" : keyEquivalentText(*item);
    if (!right.empty())
      canvas.drawText(right, Rect(kWidth - 110, top - kRow + 3, 96, kRow - 6), font, ink, platform::TextAlignment::Right,
                      false);
    top -= kRow;
  }
  return canvas.snapshot();
}

namespace {

// The toolbar and the selected pane's settings, in a space `width` wide whose toolbar hangs from
// `toolbarTop` (y up).
void drawPreferencesBody(Canvas& canvas, HKPreferencesWindowController& controller, double width, double toolbarTop) {
  auto& window = controller.window();
  const auto ids = controller.toolbarItemIdentifiers();
  double x = 10;
  for (const auto& id : ids) {
    if (id == kFlexibleSpaceIdentifier) {
      x += 40;
      continue;
    }
    auto pane = controller.viewControllerForIdentifier(id);
    const std::string label = pane ? pane->toolbarItemLabel() : id;
    const double w = std::max(70.0, canvas.measureText(label, Font::systemFont(12)).width + 16);
    if (id == window.selectedToolbarItem)
      canvas.fillRoundedRect(Rect(x, toolbarTop - 52, w, 48), 5, 5, Color{0.78, 0.8, 0.84, 1});
    canvas.fillRoundedRect(Rect(x + w / 2 - 12, toolbarTop - 32, 24, 24), 5, 5, Color{0.45, 0.52, 0.66, 1});
    canvas.drawText(label, Rect(x, toolbarTop - 50, w, 16), Font::systemFont(12), Color{0.1, 0.1, 0.1, 1},
                    platform::TextAlignment::Center, true);
    x += w + 6;
  }
  canvas.fillRect(Rect(0, toolbarTop - 57, width, 1), Color{0.75, 0.75, 0.75, 1});
  // The pane's settings.
  double top = toolbarTop - 72;
  if (auto pane = controller.selectedViewController()) {
    for (const auto& row : pane->rows()) {
      const Color ink = !row.enabled ? Color{0.6, 0.6, 0.6, 1} : Color{0.1, 0.1, 0.1, 1};
      if (row.button) {
        // A push button in the values' column, titled with the label.
        const double w = canvas.measureText(row.label, Font::systemFont(13)).width + 28;
        const Rect b(width / 2, top - 21, w, 22);
        canvas.fillRoundedRect(b, 5, 5, Color{0.99, 0.99, 0.99, 1});
        canvas.strokeRoundedRect(b, 5, 5, Color{0.68, 0.68, 0.7, 1}, 1);
        canvas.drawText(row.label, Rect(b.minX(), b.minY() + 2, b.width(), 18), Font::systemFont(13), ink,
                        platform::TextAlignment::Center, true);
        top -= 30;
        continue;
      }
      canvas.drawText(row.label + ":", Rect(10, top - 18, width / 2 - 16, 18), Font::systemFont(13), ink,
                      platform::TextAlignment::Right, true);
      canvas.drawText(row.value, Rect(width / 2, top - 18, width / 2 - 10, 18), Font::systemFont(13),
                      row.red ? Color{0.85, 0.1, 0.1, 1} : ink, platform::TextAlignment::Left, true);
      top -= 26;
    }
  }
}

// The window's content on a real desktop, whose window manager draws the title bar.
class PreferencesContentView : public platform::View {
 public:
  PreferencesContentView(HKPreferencesWindowController& controller, const Rect& frame)
      : View(frame), controller_(controller) {}
  void drawRect(Canvas& canvas, const Rect&) override {
    const Rect b = bounds();
    canvas.fillRect(b, Color{0.93, 0.93, 0.93, 1});
    drawPreferencesBody(canvas, controller_, b.width(), b.height());
  }

 private:
  HKPreferencesWindowController& controller_;
};

}  // namespace

platform::Image renderPreferences(HKPreferencesWindowController& controller) {
  auto& window = controller.window();
  const double width = std::max(420.0, window.frame().size.width);
  const double height = std::max(240.0, window.frame().size.height) + 22;
  Canvas canvas(static_cast<int>(width), static_cast<int>(height));
  canvas.fillRect(Rect(0, 0, width, height), Color{0.93, 0.93, 0.93, 1});
  // Title bar.
  canvas.fillRect(Rect(0, height - 22, width, 22), Color{0.85, 0.85, 0.85, 1});
  canvas.drawText(window.title(), Rect(0, height - 20, width, 18), Font::boldSystemFont(13), Color{0.1, 0.1, 0.1, 1},
                  platform::TextAlignment::Center, true);
  drawPreferencesBody(canvas, controller, width, height - 22);
  return canvas.snapshot();
}

std::shared_ptr<platform::View> makePreferencesContentView(HKPreferencesWindowController& controller) {
  const Rect f = controller.window().frame();
  return std::make_shared<PreferencesContentView>(controller, Rect(0, 0, f.width(), f.height()));
}

platform::Image applicationIcon(int pixels) {
  return platform::Image::generatedIcon(platform::Color{0.13, 0.38, 0.72, 1}, "K", pixels);
}
