#include "platform/desktop/canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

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
  return std::string("cannot draw a ") + std::to_string(width_) + "x" + std::to_string(height_) +
         " picture: " + cairo_status_to_string(st);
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
  return {
      std::min(ax, bx) - margin, std::min(ay, by) - margin, std::max(ax, bx) + margin, std::max(ay, by) + margin, 0, 0};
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

void Canvas::fillOval(const Rect& r, const Color& c) { fillRoundedRect(r, r.width() / 2, r.height() / 2, c); }

void Canvas::strokeOval(const Rect& r, const Color& c, double lw) {
  strokeRoundedRect(r, r.width() / 2, r.height() / 2, c, lw);
}

void Canvas::beginPath() { cairo_new_path(cr_); }
void Canvas::arc(double cx, double cy, double radius, double a0, double a1) { cairo_arc(cr_, cx, cy, radius, a0, a1); }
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
    cairo_pattern_add_color_stop_rgba(p, s.offset, s.color.red, s.color.green, s.color.blue, s.color.alpha);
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

Size Canvas::measureText(const std::string& text, const Font& font, double width) const {
  const int units = static_cast<int>(std::clamp(width, 1.0, 1e6) * PANGO_SCALE);
  PangoLayout* layout = detail::layoutFor(cr_, {text, font, units});
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  return Size{double(logical.width), double(logical.height)};
}

Size Canvas::measureParagraphs(const std::string& text, const Font& font, double width) const {
  const int units = static_cast<int>(std::clamp(width, 1.0, 1e6) * PANGO_SCALE);
  detail::TextLayoutRequest request{text, font, units};
  request.paragraphs = true;
  PangoRectangle logical;
  pango_layout_get_pixel_extents(detail::layoutFor(cr_, request), nullptr, &logical);
  return Size{double(logical.width), double(logical.height)};
}

int Canvas::unknownGlyphCount(const std::string& text, const Font& font) const {
  return pango_layout_get_unknown_glyphs_count(detail::layoutFor(cr_, {text, font}));
}

void Canvas::drawText(const std::string& text, const Rect& r, const Font& font, const Color& c, TextAlignment alignment,
                      bool truncateTail) {
  if (text.empty()) return;
  cairo_save(cr_);
  cairo_translate(cr_, r.minX(), r.maxY());
  cairo_scale(cr_, 1, -1);  // Pango lays out top-down
  // Pango takes the width as an int of 1/1024 points: keep it in range (no line is that long).
  const int width = static_cast<int>(std::min(r.width(), 1e6) * PANGO_SCALE);
  showLayout(detail::layoutFor(cr_, {text, font, width, alignment, truncateTail}), c);
  cairo_restore(cr_);
}

void Canvas::drawParagraphs(const std::string& text, const Rect& r, const Font& font, const Color& c,
                            TextAlignment alignment) {
  if (text.empty()) return;
  cairo_save(cr_);
  cairo_translate(cr_, r.minX(), r.maxY());
  cairo_scale(cr_, 1, -1);
  detail::TextLayoutRequest request{text, font, static_cast<int>(std::clamp(r.width(), 1.0, 1e6) * PANGO_SCALE),
                                    alignment};
  request.paragraphs = true;
  showLayout(detail::layoutFor(cr_, request), c);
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
  if (st != CAIRO_STATUS_SUCCESS)
    return Image::failed(std::string("cannot copy a picture: ") + cairo_status_to_string(st));
  return Image(std::move(owned));
}

Image Canvas::finishedPicture() const {
  if (!ok()) return Image::failed(error());
  cairo_surface_flush(surface_);
  return Image(std::shared_ptr<cairo_surface_t>(cairo_surface_reference(surface_), cairo_surface_destroy));
}

Result<void> Canvas::writePNG(const std::string& path) const { return snapshot().writePNG(path); }

// Read in place: a copy of the whole canvas for each pixel read made tests that read many pixels
// spend their time allocating and clearing pictures (most of all under the address sanitizer).
Color Canvas::pixel(int x, int yFromTop) const { return finishedPicture().pixel(x, yFromTop); }

}  // namespace platform

// The font configuration library keeps its parsed configuration and font patterns for the life of
// the process (Pango reaches it through its shared font map); the leak checker is told so, as
// these are not leaks of ours. Only the leak checker calls this.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
