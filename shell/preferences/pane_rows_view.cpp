/*
 * Draws a pane's rows from the top down as read-only text: each label with a colon, right-aligned
 * in the left half, and its value left-aligned in the right half, 26 points apart. A button row
 * instead draws a rounded button as wide as its label plus 28, and takes 30 points. The pane is
 * held weakly, and once it is gone nothing is drawn.
 */
#include "shell/preferences/pane_rows_view.h"

#include "platform/desktop/canvas.h"

using platform::Color;
using platform::Font;
using platform::Rect;

void PaneRowsView::drawRect(platform::Canvas& canvas, const Rect&) {
  auto pane = pane_.lock();
  if (!pane) return;
  const double width = bounds().width();
  double top = bounds().height() - 16;
  for (const auto& row : pane->rows()) {
    // Disabled rows draw grey; a red row colours only its value.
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
