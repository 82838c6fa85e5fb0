// Pango layouts for the canvas's text, kept from one drawing to the next.
//
// Laying out a line (shaping, font lookup) costs far more than drawing it, and a panel draws the
// same names on every switch. Layouts are kept per thread and per text transformation, so a kept
// layout is only ever used where it was laid out for.
#pragma once

#include <string>

#include "platform/desktop/canvas.h"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;

namespace platform::detail {

struct TextLayoutRequest {
  const std::string& text;
  const Font& font;
  int width = -1;  // Pango units; -1 is unbounded
  TextAlignment alignment = TextAlignment::Left;
  bool ellipsizeEnd = false;
  // A line break starts a new paragraph (a blank line leaves a line's space); otherwise the text
  // is one paragraph, its line breaks drawn as symbols.
  bool paragraphs = false;
};

// The layout for the text as `cr`'s current transformation shows it. It belongs to this thread's
// cache and stays valid until the next call on the same thread.
PangoLayout* layoutFor(cairo_t* cr, const TextLayoutRequest& request);

}  // namespace platform::detail
