/*
 * Draws a few vector pictures with Cairo, each picked by image name. pictures() maps each name to
 * a function that draws in a 32 x 32 y-up box. drawToolbarPicture looks the name up and saves the
 * Cairo state. It then maps that box onto the target rectangle, runs the function and restores the
 * state. Paths, sources, fill rules and line settings set inside a picture therefore do not leak
 * into the canvas's later drawing. An unknown name, or a canvas that is not ok, draws nothing and
 * returns false.
 */
#include "platform/desktop/controls/toolbar_pictures.h"

#include <cairo.h>

#include <cmath>
#include <functional>
#include <map>

#include "platform/desktop/hue.h"

namespace platform {

namespace {

constexpr double kPi = 3.14159265358979323846;

void setColor(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Each picture is drawn in a 32 x 32 box with its origin at the bottom-left corner (y up).

// A grey gear: eight teeth round a ring, a hole in the middle.
void gear(cairo_t* cr) {
  const double cx = 16, cy = 16, outer = 14, inner = 10.5, hole = 4.5;
  const int teeth = 8;
  cairo_new_path(cr);
  for (int i = 0; i < teeth; ++i) {
    // half is a quarter of one tooth's share of the circle: with 8 teeth that is π/16. Each tooth
    // ends on the inner circle at a + 2·half, which is exactly where the next one starts, so the
    // outline is one closed path.
    const double a = 2 * kPi * i / teeth, half = kPi / teeth * 0.5;
    cairo_arc(cr, cx, cy, inner, a - 2 * half, a - half);
    cairo_arc(cr, cx, cy, outer, a - half * 0.8, a + half * 0.8);
    cairo_arc(cr, cx, cy, inner, a + half, a + 2 * half);
  }
  cairo_close_path(cr);
  // A separate sub-path keeps the hole's circle from being joined to the ring's outline.
  cairo_new_sub_path(cr);
  // The hole circle is drawn in the opposite direction, and the even-odd rule makes it a hole.
  // Either one alone would cut it out.
  cairo_arc_negative(cr, cx, cy, hole, 0, -2 * kPi);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  // Offset 0 lies at y 32, the top of the y-up box, so the gear is lighter at the top and darker
  // at the bottom.
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 32, 0, 0);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.62, 0.64, 0.68);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.36, 0.38, 0.42);
  cairo_set_source(cr, g);
  // Preserving the path lets the same outline be stroked after the fill.
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(g);
  setColor(cr, Color{0.25, 0.26, 0.3, 1});
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

// A colour wheel: twelve hues round a white middle.
void colourWheel(cairo_t* cr) {
  const double cx = 16, cy = 16, r = 14;
  const int slices = 12;
  for (int i = 0; i < slices; ++i) {
    // The argument runs 0, 0.5, 1 … 5.5 across the twelve slices.
    const Color pure = pureHue(double(i) / slices * 6);
    cairo_new_path(cr);
    cairo_move_to(cr, cx, cy);
    cairo_arc(cr, cx, cy, r, 2 * kPi * i / slices, 2 * kPi * (i + 1) / slices);
    cairo_close_path(cr);
    // Softens each channel: 0 becomes 0.05 and 1 becomes 0.95.
    cairo_set_source_rgb(cr, pure.red * 0.9 + 0.05, pure.green * 0.9 + 0.05, pure.blue * 0.9 + 0.05);
    cairo_fill(cr);
  }
  // White is opaque at the centre and fully transparent at 70% of the radius, about 9.8 units. The
  // outer part of the wheel shows pure colour.
  cairo_pattern_t* fade = cairo_pattern_create_radial(cx, cy, 0, cx, cy, r);
  cairo_pattern_add_color_stop_rgba(fade, 0, 1, 1, 1, 1);
  cairo_pattern_add_color_stop_rgba(fade, 0.7, 1, 1, 1, 0);
  cairo_new_path(cr);
  cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
  cairo_set_source(cr, fade);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(fade);
  setColor(cr, Color{0.3, 0.3, 0.34, 1});
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

// A keyboard: a dark slab with three rows of light keys and a space bar.
void keyboard(cairo_t* cr) {
  // Builds a rounded-rectangle path with one quarter arc per corner; the caller fills it.
  auto rounded = [cr](double x, double y, double w, double h, double r) {
    cairo_new_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
  };
  // The slab spans x 1–31 and y 6–26 with 3-unit corners.
  rounded(1, 6, 30, 20, 3);
  setColor(cr, Color{0.3, 0.33, 0.4, 1});
  cairo_fill(cr);
  setColor(cr, Color{0.93, 0.94, 0.96, 1});
  for (int row = 0; row < 3; ++row)
    for (int key = 0; key < 6 - (row == 2 ? 1 : 0); ++key) {
      const double x = 3.5 + key * 4.4 + (row == 1 ? 1.2 : row == 2 ? 2.4 : 0);
      // Row 0 sits highest at y 20.5, and each later row is 4.3 units lower.
      rounded(x, 20.5 - row * 4.3, 3.4, 3.2, 0.8);
      cairo_fill(cr);
    }
  // The space bar sits below the key rows.
  rounded(8, 8, 16, 3, 0.8);
  cairo_fill(cr);
}

// Two arrows chasing each other round a circle, the sign of checking again.
void update(cairo_t* cr) {
  const double cx = 16, cy = 16, r = 10.5;
  const Color ink{0.2, 0.5, 0.85, 1};
  setColor(cr, ink);
  cairo_set_line_width(cr, 3.2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int half = 0; half < 2; ++half) {
    // Each arc covers nearly half the circle, leaving gaps of 0.35 and 0.45 radians at its ends.
    // The second arc is the first turned by π.
    const double start = kPi * half + 0.35, end = kPi * half + kPi - 0.45;
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, start, end);
    cairo_stroke(cr);
    // The arrow's head at the arc's end, pointing on round the circle.
    const double hx = cx + r * std::cos(end), hy = cy + r * std::sin(end);
    const double tx = -std::sin(end), ty = std::cos(end);  // the way round
    const double nx = std::cos(end), ny = std::sin(end);   // outwards
    cairo_new_path(cr);
    // The tip lies 5 units ahead along the circle. The two base corners lie 4.5 units either side
    // of the arc and 1.5 units back.
    cairo_move_to(cr, hx + tx * 5, hy + ty * 5);
    cairo_line_to(cr, hx + nx * 4.5 - tx * 1.5, hy + ny * 4.5 - ty * 1.5);
    cairo_line_to(cr, hx - nx * 4.5 - tx * 1.5, hy - ny * 4.5 - ty * 1.5);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
}

const std::map<std::string, std::function<void(cairo_t*)>>& pictures() {
  // The map is built once, on first call.
  static const std::map<std::string, std::function<void(cairo_t*)>> all = {
      {"NSImageNamePreferencesGeneral", gear},
      {"NSImageNameColorPanel", colourWheel},
      {"shortcuts", keyboard},
      {"update", update},
  };
  return all;
}

}  // namespace

bool drawToolbarPicture(Canvas& canvas, const std::string& imageName, const Rect& r) {
  const auto& all = pictures();
  const auto it = all.find(imageName);
  if (it == all.end() || !canvas.ok()) return false;
  cairo_t* cr = canvas.context();
  cairo_save(cr);
  cairo_translate(cr, r.minX(), r.minY());
  // The scale maps the 32-unit box onto r: a 28-point square gives a scale of 0.875 on both axes.
  cairo_scale(cr, r.width() / 32, r.height() / 32);
  it->second(cr);
  cairo_restore(cr);
  return true;
}

}  // namespace platform
