#pragma once
// A bitmap image (the platform's image object). A cheap, shared handle: copies share pixels.
// Its logical size (what layout uses) may differ from its pixel size, as with the platform's
// images; drawing scales the pixels into whatever rectangle is asked for.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/data/result.h"
#include "platform/desktop/color.h"
#include "platform/desktop/geometry.h"

typedef struct _cairo_surface cairo_surface_t;

namespace platform {

class Image {
 public:
  Image() = default;  // an invalid image

  static constexpr size_t kMaxPNGFileBytes = 16u << 20;
  static constexpr uint32_t kMaxPNGSide = 4096;

  // Reads a PNG file (a regular file of at most kMaxPNGFileBytes, at most kMaxPNGSide pixels
  // on each side, and at most maxPixels pixels in all); an error naming why when it can't. The
  // sizes are checked from the file's header, before anything is decoded; passing maxPixels is
  // the data error OutOfRange.
  static Result<Image> fromPNGFile(const std::string& path, uint64_t maxPixels = uint64_t{kMaxPNGSide} * kMaxPNGSide);
  // A blank (fully transparent) image of the given pixel size.
  static Image blank(int width, int height);
  // An application-icon stand-in: a rounded square in the colour with a glyph in white.
  static Image generatedIcon(const Color& color, const std::string& glyph, int pixels = 128);

  // An invalid image that says why it could not be made (a drawing that failed).
  static Image failed(std::string error);

  bool isValid() const { return surface_ != nullptr; }
  // Why an invalid image is invalid; empty when nothing failed.
  const std::string& error() const { return error_; }
  Size size() const { return size_; }
  void setSize(Size s) { size_ = s; }
  int pixelWidth() const;
  int pixelHeight() const;

  // The pixel at (x, y), rows counted from the top, un-premultiplied; clear outside the image.
  Color pixel(int x, int y) const;
  Result<void> writePNG(const std::string& path) const;

  cairo_surface_t* surface() const { return surface_.get(); }
  // Takes the surface; one in an error state makes an invalid image carrying Cairo's error.
  explicit Image(std::shared_ptr<cairo_surface_t> surface);

  // The pixels of a rectangle of this image (rows counted from the top) as an image that shares
  // them, without a copy, and keeps them alive; invalid unless the rectangle lies inside.
  Image region(int x, int y, int width, int height) const;

  // The pixels at 1/2^level of their size (level 0: the image itself), made once and kept with
  // the pixels, so shrinking the same icon again costs nothing.
  cairo_surface_t* reduced(int level) const;

  // Where and how large the pixels (at a reduction level) are drawn: scaled, and moved by a
  // fraction of a pixel from whole pixels.
  struct Placement {
    int level = 0;
    double scaleX = 1, scaleY = 1;
    double offsetX = 0, offsetY = 0;  // in [0, 1)
    bool highQuality = true;          // bilinear, else nearest
    bool operator==(const Placement&) const = default;
  };
  // The pixels drawn so, clipped to their own extent, on a clear surface whose origin is the
  // whole pixel they start in. The last one asked for is kept with the pixels, so an icon drawn
  // in the same place again is a copy; null when Cairo cannot make it.
  std::shared_ptr<cairo_surface_t> placed(const Placement& placement) const;

 private:
  struct Reductions;
  std::shared_ptr<cairo_surface_t> surface_;
  std::shared_ptr<Reductions> reductions_;
  Size size_;
  std::string error_;
};

}  // namespace platform
