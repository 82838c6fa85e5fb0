#pragma once
// Offscreen drawing with Cairo (shapes, images, gradients, pixel filters) and Pango (text).
// User space has its origin at the bottom left and y growing upwards, as the platform's views
// draw; pixel reads (Image::pixel) count rows from the top.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/color.h"
#include "platform/desktop/geometry.h"
#include "platform/desktop/image.h"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;

namespace platform {

struct Font {
  double size = 13;  // in points (one point is one pixel here)
  bool bold = false;
  static Font boldSystemFont(double size) { return {size, true}; }
  static Font systemFont(double size) { return {size, false}; }
};

enum class TextAlignment { Left = 0, Right = 1, Center = 2 };

struct GradientStop {
  double offset;
  Color color;
};

// One background filter of a layer, applied to the pixels behind it.
struct Filter {
  std::string name;                                           // "CIColorControls" or "CIGaussianBlur"
  double saturation = 1.0, brightness = 0.0, contrast = 1.0;  // CIColorControls
  double radius = 10.0;                                       // CIGaussianBlur
};

// The last filtering of an area: its pixels before and after. Given to Canvas::applyFilters, the
// same pixels under the same filters are not filtered again but copied (a panel redrawn while the
// backdrop behind it stays the same, its selection moving).
class FilterCache {
 public:
  FilterCache();
  ~FilterCache();
  FilterCache(const FilterCache&) = delete;
  FilterCache& operator=(const FilterCache&) = delete;

 private:
  friend class Canvas;
  struct Entry;
  std::unique_ptr<Entry> entry_;
};

// A length in points as a whole number of pixels for a canvas (one point is one pixel): rounded,
// never negative, and any value too large to draw (infinite included) comes out as a size the
// canvas refuses with an error, never as an undefined conversion.
int pixelsFor(double points);

class Canvas {
 public:
  // A canvas Cairo cannot make (too large, no memory) is not ok(): drawing on it does nothing and
  // its snapshot is an invalid image carrying the error.
  Canvas(int width, int height);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // False once the surface or the drawing state is in an error; error() says which.
  bool ok() const;
  std::string error() const;

  void save();
  void restore();
  void translate(double dx, double dy);
  void clipRect(const Rect& r);
  void clipRoundedRect(const Rect& r, double rx, double ry);

  void fillRect(const Rect& r, const Color& c);
  void fillRoundedRect(const Rect& r, double rx, double ry, const Color& c);
  void strokeRoundedRect(const Rect& r, double rx, double ry, const Color& c, double lineWidth);
  void fillOval(const Rect& r, const Color& c);
  void strokeOval(const Rect& r, const Color& c, double lineWidth);

  // Paths: arcs turn counter-clockwise (increasing angle) in this y-up space.
  void beginPath();
  void arc(double cx, double cy, double radius, double startAngle, double endAngle);
  void closePath();
  void fillPath(const Color& c);
  void strokePath(const Color& c, double lineWidth);
  void clipToPath();
  void drawLinearGradient(const std::vector<GradientStop>& stops, Point from, Point to);

  // Puts the picture's pixels in place of the canvas's from the top-left corner, as they are
  // (not blended with what was there); the canvas beyond the picture keeps its own.
  void setPixels(const Image& picture);
  // Draws the whole image scaled into dest with the given opacity (source-over).
  void drawImage(const Image& image, const Rect& dest, double alpha = 1.0, bool highQuality = true);

  Size measureText(const std::string& text, const Font& font) const;
  // The size of the text laid out in lines no wider than `width` (as drawText lays it out).
  Size measureText(const std::string& text, const Font& font, double width) const;
  // How many characters of the text no installed font has a glyph for (they would show as boxes).
  int unknownGlyphCount(const std::string& text, const Font& font) const;
  // Draws text in the rectangle, vertically at its top, horizontally aligned; with truncateTail
  // the text is cut with an ellipsis to fit the width.
  void drawText(const std::string& text, const Rect& r, const Font& font, const Color& c, TextAlignment alignment,
                bool truncateTail);
  // Text of paragraphs (a message): each line break starts a new paragraph, a blank line leaves a
  // line's space between two; the lines no wider than `width`, drawn from the rectangle's top.
  // Other texts are one paragraph each, a line break in them shown as a symbol.
  Size measureParagraphs(const std::string& text, const Font& font, double width) const;
  void drawParagraphs(const std::string& text, const Rect& r, const Font& font, const Color& c,
                      TextAlignment alignment);
  // Draws text with its top-left corner at p (y-up: p is the top edge).
  void drawTextAt(const std::string& text, Point topLeft, const Font& font, const Color& c);

  // Layer opacity: everything drawn between the two calls is composited with alpha.
  void beginTransparencyLayer();
  void endTransparencyLayer(double alpha);

  // Replaces the pixels under r (user space) by their filtered form, in filter order; with a
  // corner radius only the pixels inside the rounded rectangle change.
  void applyFilters(const Rect& r, const std::vector<Filter>& filters, double cornerRadius = 0,
                    FilterCache* cache = nullptr);

  Image snapshot() const;  // a copy of the pixels
  // The pixels themselves, for a canvas that is done with: no copy, so drawing on the canvas after
  // this changes the picture too.
  Image finishedPicture() const;
  Result<void> writePNG(const std::string& path) const;
  Color pixel(int x, int yFromTop) const;

  cairo_t* context() const { return cr_; }

 private:
  // A rounded clip in device pixels. Cairo masks every drawing under a curved clip, which costs as
  // much as the drawing again; only the bounding rectangle is given to Cairo, and the curve is
  // applied to the drawings that reach one of the corners.
  struct RoundedClip {
    double x0, y0, x1, y1, rx, ry;
  };
  // The device-space box of r (user space) grown by margin on every side.
  RoundedClip deviceBox(const Rect& r, double margin) const;
  // Whether a drawing within the device box (everywhere: no box) needs the curved clips; when it
  // does, they are applied on a saved state that endCorners() restores.
  bool beginCorners(const RoundedClip* box);
  // How many rounded clips have a corner the device box (none: everywhere) reaches; the first.
  int cornersReached(const RoundedClip* box, const RoundedClip** first) const;
  // The one rounded clip whose corners the box reaches when the box covers it whole: a drawing
  // there is the clip's shape filled with its source, which Cairo draws without a mask.
  const RoundedClip* soleClipCovered(const RoundedClip& box) const;
  void fillClipShape(const RoundedClip& clip);
  void endCorners(bool began);
  // Draws the image into the device box from its kept resample; false (and nothing drawn) when
  // the transformation or the size is not one that is kept.
  bool drawImagePlaced(const Image& image, int level, const RoundedClip& box, double alpha, bool highQuality);
  // Whether the clip (Cairo's own, the rounded ones aside) covers every pixel whole or not at all.
  bool clipIsWholePixels() const;

  // Draws a laid-out text at the current point's origin of the current space.
  void showLayout(PangoLayout* layout, const Color& c);
  // The filters over the device-pixel area (left, top, w, h), only the columns of each row's run;
  // with before and after, the area's pixels as they were and became (rows w * 4 bytes apart).
  // When only the rows [firstChanged, endChanged) differ from `before`, `after` being its
  // filtering, only what they reach is filtered again.
  void applyFilterSteps(const std::vector<const Filter*>& steps, const std::vector<std::pair<int, int>>& runs, int left,
                        int top, int w, int h, unsigned char* before, unsigned char* after, int firstChanged,
                        int endChanged);
  void setColor(const Color& c);
  void roundedRectPath(const Rect& r, double rx, double ry);
  int width_, height_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
  std::vector<RoundedClip> roundedClips_;
  std::vector<size_t> savedClipCounts_;  // roundedClips_.size() at each save
};

// The font family that stands in for the system font.
const char* systemFontFamily();

}  // namespace platform
