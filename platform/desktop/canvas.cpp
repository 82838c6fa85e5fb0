#include "platform/desktop/canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/desktop/pixel_memory.h"
#include "platform/desktop/text_layouts.h"

namespace platform {

const char* systemFontFamily() { return "DejaVu Sans"; }

namespace {

inline uint8_t clampByte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

int pixelsFor(double points) {
  // Beyond Cairo's largest image side; Cairo answers such a size with an "invalid size" error.
  constexpr double kTooLarge = 1 << 20;
  if (!(points > 0)) return 0;  // NaN included
  return static_cast<int>(std::min(std::round(points), kTooLarge));
}

Canvas::Canvas(int width, int height) : width_(width), height_(height) {
  surface_ = detail::createClearSurface(std::max(width, 1), std::max(height, 1));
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

void Canvas::save() {
  cairo_save(cr_);
  savedClipCounts_.push_back(roundedClips_.size());
}

void Canvas::restore() {
  cairo_restore(cr_);
  if (savedClipCounts_.empty()) return;  // unbalanced: Cairo reports the error itself
  roundedClips_.resize(savedClipCounts_.back());
  savedClipCounts_.pop_back();
}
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
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  rx = std::min(rx, r.width() / 2);
  ry = std::min(ry, r.height() / 2);
  // Only an axis-aligned rectangle with round corners is split into its box and its corners.
  if (rx <= 0 || ry <= 0 || m.xy != 0 || m.yx != 0) {
    roundedRectPath(r, rx, ry);
    cairo_clip(cr_);
    return;
  }
  RoundedClip clip = deviceBox(r, 0);
  clip.rx = rx * std::fabs(m.xx);
  clip.ry = ry * std::fabs(m.yy);
  roundedClips_.push_back(clip);
  // Cairo gets the whole pixels the rectangle touches, which it clips to without a mask either;
  // the pixels an edge covers in part are the curve's business too.
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  const double x0 = std::floor(clip.x0), y0 = std::floor(clip.y0);
  cairo_rectangle(cr_, x0, y0, std::ceil(clip.x1) - x0, std::ceil(clip.y1) - y0);
  cairo_set_matrix(cr_, &m);
  cairo_clip(cr_);
}

Canvas::RoundedClip Canvas::deviceBox(const Rect& r, double margin) const {
  double ax = r.minX(), ay = r.minY(), bx = r.maxX(), by = r.maxY();
  cairo_user_to_device(cr_, &ax, &ay);
  cairo_user_to_device(cr_, &bx, &by);
  return {std::min(ax, bx) - margin, std::min(ay, by) - margin, std::max(ax, bx) + margin, std::max(ay, by) + margin,
          0, 0};
}

int Canvas::cornersReached(const RoundedClip* box, const RoundedClip** first) const {
  auto overlaps = [&](double ax0, double ay0, double ax1, double ay1) {
    // One pixel more each way: the edge pixels a curve covers in part.
    return box->x0 < ax1 + 1 && ax0 - 1 < box->x1 && box->y0 < ay1 + 1 && ay0 - 1 < box->y1;
  };
  // An edge between pixel boundaries covers its pixels in part: a drawing reaching them needs it.
  auto partialEdge = [&](const RoundedClip& c) {
    return (c.x0 != std::floor(c.x0) && box->x0 < std::ceil(c.x0)) ||
           (c.y0 != std::floor(c.y0) && box->y0 < std::ceil(c.y0)) ||
           (c.x1 != std::floor(c.x1) && box->x1 > std::floor(c.x1)) ||
           (c.y1 != std::floor(c.y1) && box->y1 > std::floor(c.y1));
  };
  int reached = 0;
  for (const RoundedClip& c : roundedClips_)
    if (!box || overlaps(c.x0, c.y0, c.x0 + c.rx, c.y0 + c.ry) || overlaps(c.x1 - c.rx, c.y0, c.x1, c.y0 + c.ry) ||
        overlaps(c.x0, c.y1 - c.ry, c.x0 + c.rx, c.y1) || overlaps(c.x1 - c.rx, c.y1 - c.ry, c.x1, c.y1) ||
        partialEdge(c)) {
      if (reached++ == 0 && first) *first = &c;
    }
  return reached;
}

const Canvas::RoundedClip* Canvas::soleClipCovered(const RoundedClip& box) const {
  const RoundedClip* clip = nullptr;
  if (cornersReached(&box, &clip) != 1 || box.x0 > clip->x0 || box.y0 > clip->y0 || box.x1 < clip->x1 ||
      box.y1 < clip->y1)
    return nullptr;
  return clip;
}

void Canvas::fillClipShape(const RoundedClip& clip) {
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  cairo_identity_matrix(cr_);
  roundedRectPath(Rect(clip.x0, clip.y0, clip.x1 - clip.x0, clip.y1 - clip.y0), clip.rx, clip.ry);
  cairo_set_matrix(cr_, &m);
  cairo_fill(cr_);
}

bool Canvas::beginCorners(const RoundedClip* box) {
  if (cornersReached(box, nullptr) == 0) return false;
  // The drawing's own path, if it has one already, is kept across the clips.
  cairo_path_t* path = cairo_copy_path(cr_);
  cairo_save(cr_);
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  cairo_identity_matrix(cr_);
  for (const RoundedClip& c : roundedClips_) {
    roundedRectPath(Rect(c.x0, c.y0, c.x1 - c.x0, c.y1 - c.y0), c.rx, c.ry);
    cairo_clip(cr_);
  }
  cairo_set_matrix(cr_, &m);
  cairo_new_path(cr_);
  if (path->status == CAIRO_STATUS_SUCCESS) cairo_append_path(cr_, path);
  cairo_path_destroy(path);
  return true;
}

void Canvas::endCorners(bool began) {
  if (began) cairo_restore(cr_);
}

void Canvas::fillRect(const Rect& r, const Color& c) {
  if (c.alpha <= 0) return;  // drawn over what is there, a clear colour changes nothing
  const RoundedClip box = deviceBox(r, 0);
  setColor(c);
  // A fill over the whole of a rounded clip is its shape, drawn without a mask.
  if (const RoundedClip* shape = soleClipCovered(box)) {
    fillClipShape(*shape);
    return;
  }
  const bool corners = beginCorners(&box);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.minX(), r.minY(), r.width(), r.height());
  cairo_fill(cr_);
  endCorners(corners);
}

void Canvas::fillRoundedRect(const Rect& r, double rx, double ry, const Color& c) {
  if (c.alpha <= 0) return;  // drawn over what is there, a clear colour changes nothing
  const RoundedClip box = deviceBox(r, 0);
  const bool corners = beginCorners(&box);
  roundedRectPath(r, rx, ry);
  setColor(c);
  cairo_fill(cr_);
  endCorners(corners);
}

void Canvas::strokeRoundedRect(const Rect& r, double rx, double ry, const Color& c, double lw) {
  if (c.alpha <= 0) return;  // drawn over what is there, a clear colour changes nothing
  double sx = 1, sy = 1;
  cairo_user_to_device_distance(cr_, &sx, &sy);
  const RoundedClip box = deviceBox(r, std::fabs(lw) * std::max(std::fabs(sx), std::fabs(sy)));
  const bool corners = beginCorners(&box);
  roundedRectPath(r, rx, ry);
  setColor(c);
  cairo_set_line_width(cr_, lw);
  cairo_stroke(cr_);
  endCorners(corners);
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
// The path is not part of Cairo's saved state: it stays for the caller after the corners' state.
void Canvas::fillPath(const Color& c) {
  const bool corners = beginCorners(nullptr);
  setColor(c);
  cairo_fill_preserve(cr_);
  endCorners(corners);
}
void Canvas::strokePath(const Color& c, double lw) {
  const bool corners = beginCorners(nullptr);
  setColor(c);
  cairo_set_line_width(cr_, lw);
  cairo_stroke_preserve(cr_);
  endCorners(corners);
}
void Canvas::clipToPath() { cairo_clip(cr_); }

void Canvas::drawLinearGradient(const std::vector<GradientStop>& stops, Point from, Point to) {
  cairo_pattern_t* p = cairo_pattern_create_linear(from.x, from.y, to.x, to.y);
  for (const auto& s : stops)
    cairo_pattern_add_color_stop_rgba(p, s.offset, s.color.red, s.color.green, s.color.blue,
                                      s.color.alpha);
  // No extension: nothing is painted beyond the two end points.
  cairo_pattern_set_extend(p, CAIRO_EXTEND_NONE);
  const bool corners = beginCorners(nullptr);
  cairo_set_source(cr_, p);
  cairo_paint(cr_);
  endCorners(corners);
  cairo_pattern_destroy(p);
}

void Canvas::setPixels(const Image& picture) {
  if (!picture.isValid()) return;
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr_, picture.surface(), 0, 0);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, 0, 0, picture.pixelWidth(), picture.pixelHeight());
  cairo_fill(cr_);
  cairo_restore(cr_);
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
  const RoundedClip box = deviceBox(dest, 0);
  const RoundedClip* shape = alpha >= 1 ? soleClipCovered(box) : nullptr;
  if (!shape && drawImagePlaced(image, level, box, alpha, highQuality)) return;
  const bool corners = !shape && beginCorners(&box);
  cairo_save(cr_);
  // Image rows run top-down; flip them into the y-up space.
  cairo_translate(cr_, dest.minX(), dest.maxY());
  cairo_scale(cr_, dest.width() / w, -dest.height() / h);
  cairo_set_source_surface(cr_, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), highQuality ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_FAST);
  // An image over the whole of a rounded clip is filled into its shape, without a mask.
  if (shape) {
    fillClipShape(*shape);
    cairo_restore(cr_);
    return;
  }
  cairo_new_path(cr_);
  cairo_rectangle(cr_, 0, 0, w, h);
  cairo_clip(cr_);
  cairo_paint_with_alpha(cr_, alpha);
  cairo_restore(cr_);
  endCorners(corners);
}

// An image drawn small and upright, as icons are, is resampled once into whole pixels and kept
// with the image: drawing it again at the same scale and the same fraction of a pixel is a copy.
bool Canvas::drawImagePlaced(const Image& image, int level, const RoundedClip& box, double alpha, bool highQuality) {
  constexpr double kLargestKept = 256;  // pixels a side; larger pictures are drawn as they come
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  if (m.xy != 0 || m.yx != 0 || m.xx <= 0 || m.yy >= 0) return false;
  const double boxW = box.x1 - box.x0, boxH = box.y1 - box.y0;
  if (boxW > kLargestKept || boxH > kLargestKept) return false;
  cairo_surface_t* source = image.reduced(level);
  const double left = std::floor(box.x0), top = std::floor(box.y0);
  const Image::Placement placement{level,
                                   boxW / cairo_image_surface_get_width(source),
                                   boxH / cairo_image_surface_get_height(source),
                                   box.x0 - left,
                                   box.y0 - top,
                                   highQuality};
  // At its own size on whole pixels the drawing is a copy already.
  if (placement.scaleX == 1 && placement.scaleY == 1 && placement.offsetX == 0 && placement.offsetY == 0) return false;
  // The resample carries the antialiasing of the image's own edges; a clip that cuts pixels in
  // part would antialias an edge it shares a second time, where Cairo covers such pixels once.
  if (cornersReached(&box, nullptr) != 0 || !clipIsWholePixels()) return false;
  const auto placed = image.placed(placement);
  if (!placed) return false;
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_set_source_surface(cr_, placed.get(), left, top);
  cairo_paint_with_alpha(cr_, alpha);
  cairo_restore(cr_);
  return true;
}

bool Canvas::clipIsWholePixels() const {
  // Cairo lists a clip as rectangles only when it is made of whole pixels.
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr_);
  const bool whole = list->status == CAIRO_STATUS_SUCCESS;
  cairo_rectangle_list_destroy(list);
  return whole;
}

Size Canvas::measureText(const std::string& text, const Font& font) const {
  PangoLayout* layout = detail::layoutFor(cr_, {text, font});
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  return Size{double(logical.width), double(logical.height)};
}

void Canvas::drawText(const std::string& text, const Rect& r, const Font& font, const Color& c,
                      TextAlignment alignment, bool truncateTail) {
  if (text.empty()) return;
  cairo_save(cr_);
  cairo_translate(cr_, r.minX(), r.maxY());
  cairo_scale(cr_, 1, -1);  // Pango lays out top-down
  // Pango takes the width as an int of 1/1024 points: keep it in range (no line is that long).
  const int width = static_cast<int>(std::min(r.width(), 1e6) * PANGO_SCALE);
  showLayout(detail::layoutFor(cr_, {text, font, width, alignment, truncateTail}), c);
  cairo_restore(cr_);
}

void Canvas::drawTextAt(const std::string& text, Point topLeft, const Font& font, const Color& c) {
  cairo_save(cr_);
  cairo_translate(cr_, topLeft.x, topLeft.y);
  cairo_scale(cr_, 1, -1);
  showLayout(detail::layoutFor(cr_, {text, font}), c);
  cairo_restore(cr_);
}

void Canvas::showLayout(PangoLayout* layout, const Color& c) {
  // What the text inks, in the layout's space (the current one), with a pixel to spare.
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  const double x0 = std::min(ink.x, logical.x), y0 = std::min(ink.y, logical.y);
  const double x1 = std::max(ink.x + ink.width, logical.x + logical.width);
  const double y1 = std::max(ink.y + ink.height, logical.y + logical.height);
  const RoundedClip box = deviceBox(Rect(x0, y0, x1 - x0, y1 - y0), 2);
  const bool corners = beginCorners(&box);
  setColor(c);
  cairo_move_to(cr_, 0, 0);
  pango_cairo_show_layout(cr_, layout);
  endCorners(corners);
}

void Canvas::beginTransparencyLayer() {
  cairo_push_group(cr_);
  savedClipCounts_.push_back(roundedClips_.size());
}

void Canvas::endTransparencyLayer(double alpha) {
  cairo_pop_group_to_source(cr_);
  if (!savedClipCounts_.empty()) {
    roundedClips_.resize(savedClipCounts_.back());
    savedClipCounts_.pop_back();
  }
  const bool corners = beginCorners(nullptr);
  cairo_paint_with_alpha(cr_, alpha);
  endCorners(corners);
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

bool isColorControls(const Filter& f) { return f.name == "CIColorControls"; }
bool isBlur(const Filter& f) { return f.name == "CIGaussianBlur" && f.radius > 0; }

// Four floats, one pixel's channels, as one vector: the per-pixel steps below run on all four at
// once (the compiler's vector extension; plain SSE on x86-64, NEON on ARM).
typedef float Pixel4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

inline Pixel4 loadPixel4(const float* p) {
  Pixel4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storePixel4(float* p, Pixel4 v) { std::memcpy(p, &v, sizeof v); }
inline Pixel4 clamp4(Pixel4 v, float lo, float hi) {
  const Pixel4 l = {lo, lo, lo, lo}, h = {hi, hi, hi, hi};
  v = v < l ? l : v;
  return v > h ? h : v;
}

// Saturation, brightness and contrast on `count` un-premultiplied pixels; alpha stays.
void colorControls(const Filter& f, float* p, size_t count) {
  const float saturation = static_cast<float>(f.saturation);
  const float brightness = static_cast<float>(f.brightness) * 255.0f;
  const float contrast = static_cast<float>(f.contrast);
  for (size_t i = 0; i < count; ++i, p += 4) {
    const Pixel4 in = loadPixel4(p);
    const float lum = 0.2125f * in[0] + 0.7154f * in[1] + 0.0721f * in[2];
    Pixel4 v = lum + saturation * (in - lum);
    v += brightness;
    v = (v - 127.5f) * contrast + 127.5f;
    v = clamp4(v, 0.0f, 255.0f);
    v[3] = in[3];
    storePixel4(p, v);
  }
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

// The blur's row passes over one row in place; `line` is scratch of the row's length.
void blurRowInPlace(float* row, float* line, int w, const std::array<int, 3>& radii) {
  float* src = row;
  float* dst = line;
  for (int r : radii) {
    if (r <= 0) continue;
    boxBlurRow(src, dst, w, r);
    std::swap(src, dst);
  }
  if (src != row) std::copy(src, src + static_cast<size_t>(w) * 4, row);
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

// The column passes run on narrow strips, so the three passes over a strip stay in cache instead
// of streaming the whole area three times.
class ColumnBlur {
 public:
  static constexpr int kStripPixels = 16;
  explicit ColumnBlur(int h) : h_(h), a_(size_t(kStripPixels) * 4 * h), b_(a_.size()), acc_(size_t(kStripPixels) * 4) {}
  // Blurs the columns [x0, x0 + n) of the w-wide area px; the result, rows of n pixels, is what
  // this returns, valid until the next call.
  const float* blur(const float* px, int w, int x0, int n, const std::array<int, 3>& radii) {
    const size_t len = static_cast<size_t>(n) * 4;
    for (int y = 0; y < h_; ++y) {
      const float* row = px + (static_cast<size_t>(y) * w + x0) * 4;
      std::copy(row, row + len, a_.begin() + y * len);
    }
    float* src = a_.data();
    float* dst = b_.data();
    for (int r : radii) {
      if (r <= 0) continue;
      boxBlurColumns(src, dst, acc_.data(), len, h_, r);
      std::swap(src, dst);
    }
    return src;
  }

 private:
  int h_;
  std::vector<float> a_, b_, acc_;
};

// Un-premultiplied floating-point RGBA from Cairo's premultiplied ARGB; a table holds the factor
// for each alpha, so no pixel divides.
void loadPixels(const unsigned char* in, float* out, int count, const std::array<float, 256>& unpremultiply) {
  for (int x = 0; x < count; ++x, in += 4, out += 4) {
    uint32_t v;
    std::memcpy(&v, in, 4);
    const uint32_t a = v >> 24;
    const Int4 channels = {int32_t((v >> 16) & 0xff), int32_t((v >> 8) & 0xff), int32_t(v & 0xff), int32_t(a)};
    const float k = unpremultiply[a];
    const Pixel4 factor = {k, k, k, 1.0f};
    storePixel4(out, __builtin_convertvector(channels, Pixel4) * factor);
  }
}

// Back to premultiplied ARGB, each channel rounded to the nearest byte: after the clamp the value
// is non-negative, so adding a half and truncating rounds as lround does.
void storePixels(const float* in, unsigned char* out, int count) {
  for (int x = 0; x < count; ++x, in += 4, out += 4) {
    const Pixel4 p = loadPixel4(in);
    const float a = std::clamp(p[3], 0.0f, 255.0f);
    const float premultiply = a / 255;
    Pixel4 v = p * premultiply;
    v[3] = a;
    const Int4 bytes = __builtin_convertvector(clamp4(v, 0.0f, 255.0f) + 0.5f, Int4);
    const uint32_t packed = (uint32_t(bytes[3]) << 24) | (uint32_t(bytes[0]) << 16) | (uint32_t(bytes[1]) << 8) |
                            uint32_t(bytes[2]);
    std::memcpy(out, &packed, 4);
  }
}

// Blurs wide enough to hide detail at a coarser grid are computed on one k times coarser and
// scaled back up bilinearly: the cost falls by k squared and the look stays, as the coarse blur
// is narrowed by what the block average and the bilinear scale-up add themselves.
int reductionFor(const std::vector<const Filter*>& steps) {
  double narrowest = 0;
  for (const Filter* f : steps)
    if (isBlur(*f)) narrowest = narrowest == 0 ? f->radius : std::min(narrowest, f->radius);
  return narrowest >= 8 ? 4 : narrowest >= 2 ? 2 : 1;
}

// The sigma on the k-times coarser grid whose result, averaged down and scaled back up, has the
// variance of the requested blur: a k-wide block average adds (k^2 - 1) / 12 and the bilinear
// scale-up (a triangle k wide each way) k^2 / 6.
double reducedSigma(double sigma, int k) {
  const double added = (k * k - 1) / 12.0 + k * k / 6.0;
  return std::sqrt(std::max(sigma * sigma - added, 0.0)) / k;
}

// Runs body(begin, end) over slices of [0, count) at once, on up to four threads when the work
// (count times perItem pixels) pays for starting them; the calling thread runs a slice too, and
// whatever no thread could be started for.
void inSlices(int count, size_t perItem, const std::function<void(int, int)>& body) {
  constexpr size_t kPixelsPerThread = 1 << 14;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const int slices = static_cast<int>(std::min<size_t>(
      {std::max<size_t>(static_cast<size_t>(count) * perItem / kPixelsPerThread, 1), std::min<size_t>(cores, 4),
       static_cast<size_t>(std::max(count, 1))}));
  auto bound = [&](int i) { return static_cast<int>(static_cast<long long>(count) * i / slices); };
  std::vector<std::thread> helpers;
  int started = 1;
  try {
    for (; started < slices; ++started) helpers.emplace_back(body, bound(started), bound(started + 1));
  } catch (const std::system_error&) {
    body(bound(started), count);  // no more threads to be had
  }
  body(0, bound(1));
  for (auto& t : helpers) t.join();
}

// The filters over a w x h area read a row at a time by loadRow (un-premultiplied RGBA floats;
// called from several threads at once), written premultiplied to `out` (rows `stride` bytes
// apart), in each row only the columns of its run. Each row is read, put through the colour
// controls before the first blur and that blur's row passes while it is in cache; the column
// passes run on narrow strips, the last blur's going out through the colour controls after it.
// `sigma` is each blur's sigma on this grid (none at 0).
void filterArea(int w, int h, const std::vector<const Filter*>& allSteps,
                const std::function<double(const Filter&)>& sigma, const std::function<void(int, float*)>& loadRow,
                unsigned char* out, int stride, const std::vector<std::pair<int, int>>& runs) {
  std::vector<const Filter*> steps;
  for (const Filter* f : allSteps)
    if (!isBlur(*f) || sigma(*f) > 0) steps.push_back(f);
  size_t firstBlur = steps.size(), lastBlur = steps.size();
  for (size_t i = 0; i < steps.size(); ++i)
    if (isBlur(*steps[i])) {
      if (firstBlur == steps.size()) firstBlur = i;
      lastBlur = i;
    }
  auto pixelAt = [&](int x, int y) { return out + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4; };
  const size_t rowFloats = static_cast<size_t>(w) * 4;
  std::vector<float> px(rowFloats * h);
  auto rowAt = [&](int y) { return &px[static_cast<size_t>(y) * rowFloats]; };
  const std::array<int, 3> firstRadii =
      firstBlur < steps.size() ? boxRadiiForGaussian(sigma(*steps[firstBlur])) : std::array<int, 3>{};
  inSlices(h, static_cast<size_t>(w), [&](int y0, int y1) {
    std::vector<float> line(rowFloats);
    for (int y = y0; y < y1; ++y) {
      loadRow(y, rowAt(y));
      for (size_t i = 0; i < firstBlur; ++i) colorControls(*steps[i], rowAt(y), static_cast<size_t>(w));
      if (firstBlur < steps.size()) blurRowInPlace(rowAt(y), line.data(), w, firstRadii);
      if (firstBlur == steps.size()) {
        const auto [a, b] = runs[static_cast<size_t>(y)];
        storePixels(rowAt(y) + static_cast<size_t>(a) * 4, pixelAt(a, y), b - a);
      }
    }
  });
  if (firstBlur == steps.size()) return;
  const int strips = (w + ColumnBlur::kStripPixels - 1) / ColumnBlur::kStripPixels;
  for (size_t i = firstBlur; i <= lastBlur; ++i) {
    const Filter& f = *steps[i];
    if (!isBlur(f)) {
      inSlices(h, static_cast<size_t>(w), [&](int y0, int y1) {
        colorControls(f, rowAt(y0), static_cast<size_t>(w) * (y1 - y0));
      });
      continue;
    }
    const std::array<int, 3> radii = boxRadiiForGaussian(sigma(f));
    if (i != firstBlur)
      inSlices(h, static_cast<size_t>(w), [&](int y0, int y1) {
        std::vector<float> line(rowFloats);
        for (int y = y0; y < y1; ++y) blurRowInPlace(rowAt(y), line.data(), w, radii);
      });
    inSlices(strips, static_cast<size_t>(ColumnBlur::kStripPixels) * h, [&](int s0, int s1) {
      ColumnBlur columns(h);
      std::vector<float> run(static_cast<size_t>(ColumnBlur::kStripPixels) * 4);
      for (int sx = s0 * ColumnBlur::kStripPixels; sx < std::min(w, s1 * ColumnBlur::kStripPixels);
           sx += ColumnBlur::kStripPixels) {
        const int n = std::min(ColumnBlur::kStripPixels, w - sx);
        const float* strip = columns.blur(px.data(), w, sx, n, radii);
        for (int y = 0; y < h; ++y) {
          const float* from = strip + static_cast<size_t>(y) * n * 4;
          if (i != lastBlur) {
            std::copy(from, from + static_cast<size_t>(n) * 4, rowAt(y) + static_cast<size_t>(sx) * 4);
            continue;
          }
          const int a = std::max(runs[static_cast<size_t>(y)].first, sx);
          const int b = std::min(runs[static_cast<size_t>(y)].second, sx + n);
          if (a >= b) continue;
          std::copy(from + (a - sx) * 4, from + (b - sx) * 4, run.data());
          for (size_t k = lastBlur + 1; k < steps.size(); ++k)
            colorControls(*steps[k], run.data(), static_cast<size_t>(b - a));
          storePixels(run.data(), pixelAt(a, y), b - a);
        }
      }
    });
  }
}

// One row of the k-times coarser grid over a w x h area of premultiplied pixels (rows `stride`
// bytes apart): each k x k block averaged as the full-resolution filters see the pixels, colour
// un-premultiplied and alpha each on their own; a block the area's edge cuts averages the pixels
// it has. A block of opaque pixels (a screen's, always) averages its bytes as they are.
void reduceRow(const unsigned char* data, int stride, int w, int h, int k, int ry, float* out,
               const std::array<float, 256>& unpremultiply) {
  typedef uint8_t Bytes4 __attribute__((vector_size(4)));
  const int rw = (w + k - 1) / k;
  std::vector<Int4> sums(static_cast<size_t>(rw), Int4{0, 0, 0, 0});
  const int y0 = ry * k, y1 = std::min(y0 + k, h);
  for (int y = y0; y < y1; ++y) {
    const unsigned char* p = data + static_cast<size_t>(y) * stride;
    for (int rx = 0; rx < rw; ++rx) {
      Int4 block = {0, 0, 0, 0};
      for (int x = rx * k, end = std::min(x + k, w); x < end; ++x, p += 4) {
        Bytes4 bytes;  // in memory order, reordered once per block below
        std::memcpy(&bytes, p, 4);
        block += __builtin_convertvector(bytes, Int4);
      }
      sums[static_cast<size_t>(rx)] += block;
    }
  }
  for (int rx = 0; rx < rw; ++rx, out += 4) {
    // A pixel is a native-endian ARGB word: B, G, R, A in memory on a little-endian machine.
    const Int4 inMemory = sums[static_cast<size_t>(rx)];
    const Int4 sum = std::endian::native == std::endian::little ? Int4{inMemory[2], inMemory[1], inMemory[0], inMemory[3]}
                                                                : Int4{inMemory[1], inMemory[2], inMemory[3], inMemory[0]};
    const int x0 = rx * k, x1 = std::min(x0 + k, w);
    const int count = (y1 - y0) * (x1 - x0);
    if (sum[3] == 255 * count) {
      storePixel4(out, __builtin_convertvector(sum, Pixel4) / static_cast<float>(count));
      continue;
    }
    Pixel4 total = {0, 0, 0, 0};
    std::vector<float> row(static_cast<size_t>(x1 - x0) * 4);
    for (int y = y0; y < y1; ++y) {
      loadPixels(data + static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * 4, row.data(), x1 - x0,
                 unpremultiply);
      for (int x = 0; x < x1 - x0; ++x) total += loadPixel4(&row[static_cast<size_t>(x) * 4]);
    }
    storePixel4(out, total / static_cast<float>(count));
  }
}

}  // namespace

struct FilterCache::Entry {
  int left = 0, top = 0, width = 0, height = 0;
  double cornerRadius = 0;
  std::vector<Filter> filters;
  std::vector<unsigned char> before, after;  // the area's rows, packed

  bool sameFiltering(int l, int t, int w, int h, double radius, const std::vector<Filter>& fs) const {
    auto same = [](const Filter& a, const Filter& b) {
      return a.name == b.name && a.saturation == b.saturation && a.brightness == b.brightness &&
             a.contrast == b.contrast && a.radius == b.radius;
    };
    return l == left && t == top && w == width && h == height && radius == cornerRadius &&
           fs.size() == filters.size() && std::equal(fs.begin(), fs.end(), filters.begin(), same);
  }
};

FilterCache::FilterCache() = default;
FilterCache::~FilterCache() = default;

namespace {

// The w x h pixels at `area` (rows `stride` bytes apart) into or out of a packed copy, or compared.
void copyArea(const unsigned char* area, int stride, int w, int h, std::vector<unsigned char>& to) {
  const size_t row = static_cast<size_t>(w) * 4;
  to.resize(row * h);
  for (int y = 0; y < h; ++y) std::memcpy(&to[row * y], area + static_cast<size_t>(y) * stride, row);
}
void pasteArea(const std::vector<unsigned char>& from, unsigned char* area, int stride, int w, int h) {
  const size_t row = static_cast<size_t>(w) * 4;
  for (int y = 0; y < h; ++y) std::memcpy(area + static_cast<size_t>(y) * stride, &from[row * y], row);
}
bool sameArea(const unsigned char* area, int stride, int w, int h, const std::vector<unsigned char>& as) {
  const size_t row = static_cast<size_t>(w) * 4;
  if (as.size() != row * h) return false;
  for (int y = 0; y < h; ++y)
    if (std::memcmp(area + static_cast<size_t>(y) * stride, &as[row * y], row) != 0) return false;
  return true;
}

}  // namespace

void Canvas::applyFilters(const Rect& r, const std::vector<Filter>& filters, double cornerRadius, FilterCache* cache) {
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

  std::vector<const Filter*> steps;
  for (const Filter& f : filters)
    if (isColorControls(f) || isBlur(f)) steps.push_back(&f);
  if (steps.empty()) return;

  // With a corner radius only the pixels whose centres lie inside the rounded rectangle change:
  // one run of columns per row, as the shape is convex.
  const double fx0 = std::min(x0, x1), fx1 = std::max(x0, x1);
  const double fy0 = std::min(y0, y1), fy1 = std::max(y0, y1);
  const double rad = std::min({cornerRadius, (fx1 - fx0) / 2, (fy1 - fy0) / 2});
  auto inside = [&](double cx, double cy) {
    if (rad <= 0) return true;
    const double nx = std::clamp(cx, fx0 + rad, fx1 - rad), ny = std::clamp(cy, fy0 + rad, fy1 - rad);
    return (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny) <= rad * rad;
  };
  std::vector<std::pair<int, int>> runs(static_cast<size_t>(h));  // [first, last) column per row
  for (int y = 0; y < h; ++y) {
    const double cy = top + y + 0.5;
    int a = 0, b = w;
    while (a < b && !inside(left + a + 0.5, cy)) ++a;
    while (b > a && !inside(left + b - 0.5, cy)) --b;
    runs[static_cast<size_t>(y)] = {a, b};
  }

  cairo_surface_flush(surface_);
  unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  unsigned char* area = data + static_cast<size_t>(top) * stride + static_cast<size_t>(left) * 4;
  if (cache) {
    auto& entry = cache->entry_;
    if (entry && entry->sameFiltering(left, top, w, h, cornerRadius, filters) &&
        sameArea(area, stride, w, h, entry->before)) {
      pasteArea(entry->after, area, stride, w, h);
      cairo_surface_mark_dirty(surface_);
      return;
    }
    if (!entry) entry = std::make_unique<FilterCache::Entry>();
    *entry = FilterCache::Entry{left, top, w, h, cornerRadius, filters, {}, {}};
    copyArea(area, stride, w, h, entry->before);
  }
  applyFilterSteps(steps, runs, left, top, w, h);
  if (cache) {
    cairo_surface_flush(surface_);
    copyArea(area, stride, w, h, cache->entry_->after);
  }
}

void Canvas::applyFilterSteps(const std::vector<const Filter*>& steps, const std::vector<std::pair<int, int>>& runs,
                              int left, int top, int w, int h) {
  unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  unsigned char* area = data + static_cast<size_t>(top) * stride + static_cast<size_t>(left) * 4;
  const int k = reductionFor(steps);
  std::array<float, 256> unpremultiply{};
  for (int a = 1; a < 256; ++a) unpremultiply[static_cast<size_t>(a)] = 255.0f / static_cast<float>(a);
  if (k == 1) {
    filterArea(
        w, h, steps, [](const Filter& f) { return f.radius; },
        [&](int y, float* row) { loadPixels(area + static_cast<size_t>(y) * stride, row, w, unpremultiply); }, area,
        stride, runs);
    cairo_surface_mark_dirty(surface_);
    return;
  }

  // On the coarser grid, into a picture of its own, painted back scaled up with bilinear filtering
  // (edges padded, as the blur clamps them) over the pixels each row's run covers; the rows with
  // the same run make one rectangle of the clip, pixel-aligned, so no edge blends.
  const int rw = (w + k - 1) / k, rh = (h + k - 1) / k;
  cairo_surface_t* small = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, rw, rh);
  if (cairo_surface_status(small) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(small);
    return;
  }
  filterArea(
      rw, rh, steps, [k](const Filter& f) { return reducedSigma(f.radius, k); },
      [&](int y, float* row) { reduceRow(area, stride, w, h, k, y, row, unpremultiply); }, cairo_image_surface_get_data(small),
      cairo_image_surface_get_stride(small), std::vector<std::pair<int, int>>(static_cast<size_t>(rh), {0, rw}));
  cairo_surface_mark_dirty(small);
  // Straight onto the canvas's pixels, as at full resolution, whatever the drawing state (clip,
  // a transparency layer) is.
  cairo_t* cr = cairo_create(surface_);
  cairo_new_path(cr);
  for (int y = 0; y < h;) {
    int end = y + 1;
    while (end < h && runs[static_cast<size_t>(end)] == runs[static_cast<size_t>(y)]) ++end;
    const auto [a, b] = runs[static_cast<size_t>(y)];
    if (b > a) cairo_rectangle(cr, left + a, top + y, b - a, end - y);
    y = end;
  }
  cairo_clip(cr);
  cairo_translate(cr, left, top);
  cairo_scale(cr, k, k);
  cairo_set_source_surface(cr, small, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(small);
}

Image Canvas::snapshot() const {
  if (!ok()) return Image::failed(error());
  cairo_surface_flush(surface_);
  cairo_surface_t* copy = detail::createClearSurface(width_, height_);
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

Image Canvas::finishedPicture() const {
  if (!ok()) return Image::failed(error());
  cairo_surface_flush(surface_);
  return Image(std::shared_ptr<cairo_surface_t>(cairo_surface_reference(surface_), cairo_surface_destroy));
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
