#include "platform/desktop/canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace platform {

const char* systemFontFamily() { return "DejaVu Sans"; }

namespace {

PangoLayout* makeLayout(cairo_t* cr, const std::string& text, const Font& font) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, systemFontFamily());
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(desc, std::max(1.0, font.size) * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  return layout;
}

inline uint8_t clampByte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

int pixelsFor(double points) {
  // Beyond Cairo's largest image side; Cairo answers such a size with an "invalid size" error.
  constexpr double kTooLarge = 1 << 20;
  if (!(points > 0)) return 0;  // NaN included
  return static_cast<int>(std::min(std::round(points), kTooLarge));
}

Canvas::Canvas(int width, int height) : width_(width), height_(height) {
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1));
  cr_ = cairo_create(surface_);
  // The views' space: origin at the bottom left, y upwards.
  cairo_translate(cr_, 0, height);
  cairo_scale(cr_, 1, -1);
}

Canvas::~Canvas() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

bool Canvas::ok() const {
  return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS && cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

std::string Canvas::error() const {
  cairo_status_t st = cairo_surface_status(surface_);
  if (st == CAIRO_STATUS_SUCCESS) st = cairo_status(cr_);
  if (st == CAIRO_STATUS_SUCCESS) return "";
  return std::string("cannot draw a ") + std::to_string(width_) + "x" + std::to_string(height_) + " picture: " +
         cairo_status_to_string(st);
}

void Canvas::save() { cairo_save(cr_); }
void Canvas::restore() { cairo_restore(cr_); }
void Canvas::translate(double dx, double dy) { cairo_translate(cr_, dx, dy); }

void Canvas::setColor(const Color& c) { cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha); }

void Canvas::roundedRectPath(const Rect& r, double rx, double ry) {
  cairo_new_path(cr_);
  rx = std::min(rx, r.width() / 2);
  ry = std::min(ry, r.height() / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr_, r.minX(), r.minY(), r.width(), r.height());
    return;
  }
  // Elliptical corners are drawn as scaled circles.
  auto corner = [&](double cx, double cy, double a0, double a1) {
    cairo_save(cr_);
    cairo_translate(cr_, cx, cy);
    cairo_scale(cr_, rx, ry);
    cairo_arc(cr_, 0, 0, 1, a0, a1);
    cairo_restore(cr_);
  };
  corner(r.maxX() - rx, r.minY() + ry, -M_PI / 2, 0);
  corner(r.maxX() - rx, r.maxY() - ry, 0, M_PI / 2);
  corner(r.minX() + rx, r.maxY() - ry, M_PI / 2, M_PI);
  corner(r.minX() + rx, r.minY() + ry, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr_);
}

void Canvas::clipRect(const Rect& r) {
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.minX(), r.minY(), r.width(), r.height());
  cairo_clip(cr_);
}

void Canvas::clipRoundedRect(const Rect& r, double rx, double ry) {
  roundedRectPath(r, rx, ry);
  cairo_clip(cr_);
}

void Canvas::fillRect(const Rect& r, const Color& c) {
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.minX(), r.minY(), r.width(), r.height());
  setColor(c);
  cairo_fill(cr_);
}

void Canvas::fillRoundedRect(const Rect& r, double rx, double ry, const Color& c) {
  roundedRectPath(r, rx, ry);
  setColor(c);
  cairo_fill(cr_);
}

void Canvas::strokeRoundedRect(const Rect& r, double rx, double ry, const Color& c, double lw) {
  roundedRectPath(r, rx, ry);
  setColor(c);
  cairo_set_line_width(cr_, lw);
  cairo_stroke(cr_);
}

void Canvas::fillOval(const Rect& r, const Color& c) {
  fillRoundedRect(r, r.width() / 2, r.height() / 2, c);
}

void Canvas::strokeOval(const Rect& r, const Color& c, double lw) {
  strokeRoundedRect(r, r.width() / 2, r.height() / 2, c, lw);
}

void Canvas::beginPath() { cairo_new_path(cr_); }
void Canvas::arc(double cx, double cy, double radius, double a0, double a1) {
  cairo_arc(cr_, cx, cy, radius, a0, a1);
}
void Canvas::closePath() { cairo_close_path(cr_); }
void Canvas::fillPath(const Color& c) {
  setColor(c);
  cairo_fill_preserve(cr_);
}
void Canvas::strokePath(const Color& c, double lw) {
  setColor(c);
  cairo_set_line_width(cr_, lw);
  cairo_stroke_preserve(cr_);
}
void Canvas::clipToPath() { cairo_clip(cr_); }

void Canvas::drawLinearGradient(const std::vector<GradientStop>& stops, Point from, Point to) {
  cairo_pattern_t* p = cairo_pattern_create_linear(from.x, from.y, to.x, to.y);
  for (const auto& s : stops)
    cairo_pattern_add_color_stop_rgba(p, s.offset, s.color.red, s.color.green, s.color.blue,
                                      s.color.alpha);
  // No extension: nothing is painted beyond the two end points.
  cairo_pattern_set_extend(p, CAIRO_EXTEND_NONE);
  cairo_set_source(cr_, p);
  cairo_paint(cr_);
  cairo_pattern_destroy(p);
}

void Canvas::drawImage(const Image& image, const Rect& dest, double alpha, bool highQuality) {
  if (!image.isValid() || dest.isEmpty()) return;
  int level = 0;
  int w = image.pixelWidth(), h = image.pixelHeight();
  // Large reductions start from the image's halved copies, so every source pixel counts and the
  // last, bilinear step shrinks by less than half.
  while (highQuality && (dest.width() < w / 2.0 || dest.height() < h / 2.0) && w > 1 && h > 1) {
    ++level;
    w = std::max(1, w / 2);
    h = std::max(1, h / 2);
  }
  cairo_surface_t* source = image.reduced(level);
  cairo_save(cr_);
  // Image rows run top-down; flip them into the y-up space.
  cairo_translate(cr_, dest.minX(), dest.maxY());
  cairo_scale(cr_, dest.width() / w, -dest.height() / h);
  cairo_set_source_surface(cr_, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), highQuality ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_FAST);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, 0, 0, w, h);
  cairo_clip(cr_);
  cairo_paint_with_alpha(cr_, alpha);
  cairo_restore(cr_);
}

Size Canvas::measureText(const std::string& text, const Font& font) const {
  PangoLayout* layout = makeLayout(cr_, text, font);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return Size{double(logical.width), double(logical.height)};
}

void Canvas::drawText(const std::string& text, const Rect& r, const Font& font, const Color& c,
                      TextAlignment alignment, bool truncateTail) {
  if (text.empty()) return;
  cairo_save(cr_);
  cairo_translate(cr_, r.minX(), r.maxY());
  cairo_scale(cr_, 1, -1);  // Pango lays out top-down
  PangoLayout* layout = makeLayout(cr_, text, font);
  // Pango takes the width as an int of 1/1024 points: keep it in range (no line is that long).
  pango_layout_set_width(layout, static_cast<int>(std::min(r.width(), 1e6) * PANGO_SCALE));
  pango_layout_set_alignment(layout, alignment == TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                     : alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                         : PANGO_ALIGN_LEFT);
  if (truncateTail) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  setColor(c);
  cairo_move_to(cr_, 0, 0);
  pango_cairo_show_layout(cr_, layout);
  g_object_unref(layout);
  cairo_restore(cr_);
}

void Canvas::drawTextAt(const std::string& text, Point topLeft, const Font& font, const Color& c) {
  cairo_save(cr_);
  cairo_translate(cr_, topLeft.x, topLeft.y);
  cairo_scale(cr_, 1, -1);
  PangoLayout* layout = makeLayout(cr_, text, font);
  setColor(c);
  cairo_move_to(cr_, 0, 0);
  pango_cairo_show_layout(cr_, layout);
  g_object_unref(layout);
  cairo_restore(cr_);
}

void Canvas::beginTransparencyLayer() { cairo_push_group(cr_); }
void Canvas::endTransparencyLayer(double alpha) {
  cairo_pop_group_to_source(cr_);
  cairo_paint_with_alpha(cr_, alpha);
}

namespace {

// Radii of three box filters whose succession comes close to a Gaussian of the given sigma: the
// box widths are odd and chosen so the summed variance is nearest sigma squared.
std::array<int, 3> boxRadiiForGaussian(double sigma) {
  constexpr int n = 3;
  const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  lower = std::max(lower, 1);
  const int upper = lower + 2;
  const long lowerCount =
      std::lround((12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) / (-4.0 * lower - 4));
  std::array<int, 3> radii{};
  for (int i = 0; i < n; ++i) radii[i] = ((i < lowerCount ? lower : upper) - 1) / 2;
  return radii;
}

// One horizontal box pass over a row, edges clamped (so the border does not darken), by a running
// sum: the cost per pixel does not grow with the radius.
void boxBlurRow(const float* in, float* out, int w, int r) {
  const float scale = 1.0f / static_cast<float>(2 * r + 1);
  float acc[4] = {0, 0, 0, 0};
  for (int k = -r; k <= r; ++k) {
    const float* s = in + std::clamp(k, 0, w - 1) * 4;
    for (int c = 0; c < 4; ++c) acc[c] += s[c];
  }
  for (int x = 0; x < w; ++x) {
    for (int c = 0; c < 4; ++c) out[x * 4 + c] = acc[c] * scale;
    const float* add = in + std::min(x + r + 1, w - 1) * 4;
    const float* drop = in + std::max(x - r, 0) * 4;
    for (int c = 0; c < 4; ++c) acc[c] += add[c] - drop[c];
  }
}

// One vertical box pass over a strip of rows `rowLen` floats wide, keeping one running sum per
// float so rows are read in memory order.
void boxBlurColumns(const float* src, float* dst, float* acc, size_t rowLen, int h, int r) {
  const float scale = 1.0f / static_cast<float>(2 * r + 1);
  std::fill(acc, acc + rowLen, 0.0f);
  for (int k = -r; k <= r; ++k) {
    const float* s = src + std::clamp(k, 0, h - 1) * rowLen;
    for (size_t i = 0; i < rowLen; ++i) acc[i] += s[i];
  }
  for (int y = 0; y < h; ++y) {
    float* out = dst + y * rowLen;
    for (size_t i = 0; i < rowLen; ++i) out[i] = acc[i] * scale;
    const float* add = src + std::min(y + r + 1, h - 1) * rowLen;
    const float* drop = src + std::max(y - r, 0) * rowLen;
    for (size_t i = 0; i < rowLen; ++i) acc[i] += add[i] - drop[i];
  }
}

// Nearest byte to a channel value; the clamp keeps it non-negative, so adding a half and
// truncating rounds as lround does, without a library call per channel.
inline uint8_t roundByte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

// A Gaussian blur of un-premultiplied RGBA, approximated by three box passes each way.
void gaussianBlurApprox(std::vector<float>& px, int w, int h, double sigma) {
  const std::array<int, 3> radii = boxRadiiForGaussian(sigma);
  // The three row passes run on one row at a time while it is in cache.
  std::vector<float> lineA(static_cast<size_t>(w) * 4), lineB(lineA.size());
  for (int y = 0; y < h; ++y) {
    float* row = &px[static_cast<size_t>(y) * w * 4];
    std::copy(row, row + lineA.size(), lineA.begin());
    float* src = lineA.data();
    float* dst = lineB.data();
    for (int r : radii) {
      if (r <= 0) continue;
      boxBlurRow(src, dst, w, r);
      std::swap(src, dst);
    }
    std::copy(src, src + lineA.size(), row);
  }
  // The column passes run on narrow strips, so the three passes over a strip stay in cache
  // instead of streaming the whole area three times.
  constexpr int stripPixels = 16;
  const size_t stripMax = static_cast<size_t>(stripPixels) * 4;
  std::vector<float> stripA(stripMax * h), stripB(stripA.size()), acc(stripMax);
  for (int x0 = 0; x0 < w; x0 += stripPixels) {
    const size_t len = static_cast<size_t>(std::min(stripPixels, w - x0)) * 4;
    for (int y = 0; y < h; ++y) {
      const float* row = &px[(static_cast<size_t>(y) * w + x0) * 4];
      std::copy(row, row + len, stripA.begin() + y * len);
    }
    float* src = stripA.data();
    float* dst = stripB.data();
    for (int r : radii) {
      if (r <= 0) continue;
      boxBlurColumns(src, dst, acc.data(), len, h, r);
      std::swap(src, dst);
    }
    for (int y = 0; y < h; ++y) std::copy(src + y * len, src + (y + 1) * len, &px[(static_cast<size_t>(y) * w + x0) * 4]);
  }
}

}  // namespace

void Canvas::applyFilters(const Rect& r, const std::vector<Filter>& filters, double cornerRadius) {
  // The rectangle in device pixels.
  double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  cairo_user_to_device(cr_, &x0, &y0);
  cairo_user_to_device(cr_, &x1, &y1);
  const int left = std::clamp(static_cast<int>(std::floor(std::min(x0, x1))), 0, width_);
  const int right = std::clamp(static_cast<int>(std::ceil(std::max(x0, x1))), 0, width_);
  const int top = std::clamp(static_cast<int>(std::floor(std::min(y0, y1))), 0, height_);
  const int bottom = std::clamp(static_cast<int>(std::ceil(std::max(y0, y1))), 0, height_);
  const int w = right - left, h = bottom - top;
  if (w <= 0 || h <= 0 || !ok()) return;  // a failed surface has no pixels to filter

  cairo_surface_flush(surface_);
  unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  // Work on un-premultiplied floating-point RGBA.
  std::vector<float> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t v;
      std::memcpy(&v, data + (top + y) * stride + (left + x) * 4, 4);
      float* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const float a = ((v >> 24) & 0xff);
      p[3] = a;
      if (a > 0) {
        const float unpremultiply = 255.0f / a;
        p[0] = ((v >> 16) & 0xff) * unpremultiply;
        p[1] = ((v >> 8) & 0xff) * unpremultiply;
        p[2] = (v & 0xff) * unpremultiply;
      } else {
        p[0] = p[1] = p[2] = 0;
      }
    }

  for (const Filter& f : filters) {
    if (f.name == "CIColorControls") {
      for (size_t i = 0; i < px.size(); i += 4) {
        float* p = &px[i];
        const float lum = 0.2125f * p[0] + 0.7154f * p[1] + 0.0721f * p[2];
        for (int c = 0; c < 3; ++c) {
          float v = lum + static_cast<float>(f.saturation) * (p[c] - lum);
          v += static_cast<float>(f.brightness) * 255.0f;
          v = (v - 127.5f) * static_cast<float>(f.contrast) + 127.5f;
          p[c] = std::clamp(v, 0.0f, 255.0f);
        }
      }
    } else if (f.name == "CIGaussianBlur" && f.radius > 0) {
      gaussianBlurApprox(px, w, h, f.radius);
    }
  }

  const double fx0 = std::min(x0, x1), fx1 = std::max(x0, x1);
  const double fy0 = std::min(y0, y1), fy1 = std::max(y0, y1);
  const double rad = std::min({cornerRadius, (fx1 - fx0) / 2, (fy1 - fy0) / 2});
  auto inside = [&](double cx, double cy) {
    if (rad <= 0) return true;
    const double nx = std::clamp(cx, fx0 + rad, fx1 - rad), ny = std::clamp(cy, fy0 + rad, fy1 - rad);
    return (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny) <= rad * rad;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!inside(left + x + 0.5, top + y + 0.5)) continue;
      const float* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const float a = std::clamp(p[3], 0.0f, 255.0f);
      const float premultiply = a / 255;
      const uint32_t v = (uint32_t(roundByte(a)) << 24) | (uint32_t(roundByte(p[0] * premultiply)) << 16) |
                         (uint32_t(roundByte(p[1] * premultiply)) << 8) | uint32_t(roundByte(p[2] * premultiply));
      std::memcpy(data + (top + y) * stride + (left + x) * 4, &v, 4);
    }
  cairo_surface_mark_dirty(surface_);
}

Image Canvas::snapshot() const {
  if (!ok()) return Image::failed(error());
  cairo_surface_flush(surface_);
  cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
  cairo_t* c = cairo_create(copy);
  cairo_set_source_surface(c, surface_, 0, 0);
  cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
  cairo_paint(c);
  const cairo_status_t st = cairo_status(c);
  cairo_destroy(c);
  auto owned = std::shared_ptr<cairo_surface_t>(copy, cairo_surface_destroy);
  if (st != CAIRO_STATUS_SUCCESS) return Image::failed(std::string("cannot copy a picture: ") + cairo_status_to_string(st));
  return Image(std::move(owned));
}

Result<void> Canvas::writePNG(const std::string& path) const {
  return snapshot().writePNG(path);
}

Color Canvas::pixel(int x, int yFromTop) const { return snapshot().pixel(x, yFromTop); }

}  // namespace platform

// The font configuration library keeps its parsed configuration and font patterns for the life of
// the process (Pango reaches it through its shared font map); the leak checker is told so, as
// these are not leaks of ours. Only the leak checker calls this.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
