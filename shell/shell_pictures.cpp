/*
 * Draws pictures of shell UI without a window server: a menu as a fixed-width rounded panel of
 * rows and separators, the preferences window as a title bar over its own rendered content, and a
 * generated application icon. keyEquivalentLabel turns a menu item's key equivalent into
 * characters a font draws, and keyEquivalentText puts the modifier symbols before it. Canvas y
 * grows upward, so rows are laid out downward from the top edge.
 */
#include "shell/shell_pictures.h"

#include <algorithm>

#include "platform/desktop/canvas.h"
#include "platform/desktop/view.h"
#include "shell/menu_images.h"
#include "shell/menu_model.h"
#include "shell/preferences/preferences_window_controller.h"
#include "switcher/shortcuts/hk_shortcut.h"

using platform::Canvas;
using platform::Color;
using platform::Font;
using platform::Rect;

namespace {
// Row height, separator height and menu width, in canvas units.
constexpr double kRow = 22, kSeparator = 11, kWidth = 300;

std::string keyEquivalentText(const ShellMenuItem& item) {
  if (item.keyEquivalent().empty()) return {};
  return HKShortcut(0, item.keyEquivalentModifierMask()).modifierFlagsString() +
         keyEquivalentLabel(item.keyEquivalent());
}

// The one code point a UTF-8 text of one character holds; -1 for anything else.
long singleCodePoint(const std::string& s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  // Only one- to three-byte sequences are decoded; for example, "é" (C3 A9) gives 0xE9. Four-byte
  // characters and texts longer than one character give -1 and pass through unchanged.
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
  // 0xF704 to 0xF716 map to F1 through F19; for example, 0xF706 gives "F3".
  if (c >= 0xF704 && c <= 0xF716) return "F" + std::to_string(c - 0xF704 + 1);
  switch (c) {
    case ' ': return "Space";
    case '\r':
    case '\n':
    case 0x03: return "↩";
    case '\t': return "⇥";
    case 0x19: return "⇤";
    case 0x1B: return "⎋";
    case 0x08:
    case 0x7F: return "⌫";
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
  // The height is 4 of margin at the top and at the bottom plus each entry's height; three items
  // and one separator give 8 + 66 + 11 = 85.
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
    // With an icon, the title starts 19 further right.
    if (const platform::Image image = menuItemImage(item->imageName(), 13); image.isValid()) {
      canvas.drawImage(image, Rect(x, top - kRow + 5, 13, 13));
      x += 19;
    }
    canvas.drawTextAt(item->title(), {x, top - 3}, font, ink);
    // A submenu arrow takes the place of any key equivalent; either one is right-aligned in a
    // 96-wide box ending 14 from the right edge.
    const std::string right = item->submenu() ? "▸" : keyEquivalentText(*item);
    if (!right.empty())
      canvas.drawText(right, Rect(kWidth - 110, top - kRow + 3, 96, kRow - 6), font, ink,
                      platform::TextAlignment::Right, false);
    top -= kRow;
  }
  return canvas.snapshot();
}

platform::Image renderPreferences(HKPreferencesWindowController& controller) {
  auto& window = controller.window();
  const Rect frame = window.frame();
  // The canvas is 22 taller than the window frame, to fit the title bar drawn above the content.
  const double width = frame.width(), height = frame.height() + 22;
  Canvas canvas(static_cast<int>(width), static_cast<int>(height));
  canvas.fillRect(Rect(0, 0, width, height), Color{0.93, 0.93, 0.93, 1});
  // Title bar, then the window's own content: its toolbar and the pane's controls.
  canvas.fillRect(Rect(0, height - 22, width, 22), Color{0.85, 0.85, 0.85, 1});
  canvas.drawText(window.title(), Rect(0, height - 20, width, 18), Font::boldSystemFont(13), Color{0.1, 0.1, 0.1, 1},
                  platform::TextAlignment::Center, true);
  const platform::Image content = window.render();
  // If the window cannot render, the picture shows only the background and the title bar.
  if (content.isValid()) canvas.drawImage(content, Rect(0, 0, frame.width(), frame.height()));
  return canvas.snapshot();
}

platform::Image applicationIcon(int pixels) {
  return platform::Image::generatedIcon(platform::Color{0.13, 0.38, 0.72, 1}, "K", pixels);
}
