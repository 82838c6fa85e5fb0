/*
 * Wraps a shared cairo image surface as a picture, with error text when it could not be made, and
 * derives sub-views, halvings and scaled copies from it. Halved levels and the most recently
 * scaled copy are cached in a Reductions block behind a shared pointer and guarded by its mutex;
 * placed calls reduced before it takes that lock itself. Pixel reads flush the surface first so
 * they see pending drawing. A PNG file is read whole, its header dimensions are checked against
 * limits, and it is then decoded from memory.
 */
#include "platform/desktop/image.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/app/file_io.h"
#include "platform/desktop/canvas.h"
#include "platform/desktop/pixel_memory.h"

namespace platform {

namespace {
// The caller's surface reference passes to the shared_ptr, which destroys the surface when its
// last owner goes.
std::shared_ptr<cairo_surface_t> own(cairo_surface_t* s) {
  return std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy);
}
}  // namespace

// The mutex serialises building levels and replacing the single placed copy.
struct Image::Reductions {
  std::mutex mutex;
  std::vector<std::shared_ptr<cairo_surface_t>> levels;  // levels[k] is 1/2^(k+1)
  // Key of the cached copy; a different Placement replaces it.
  Placement placement;
  std::shared_ptr<cairo_surface_t> placed;
};

Image::Image(std::shared_ptr<cairo_surface_t> surface)
    : surface_(std::move(surface)), reductions_(std::make_shared<Reductions>()) {
  // A surface in an error state is dropped and its status kept as text, so the Image acts empty
  // with error_ set.
  if (surface_ && cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) {
    error_ = std::string("cannot make a picture: ") + cairo_status_to_string(cairo_surface_status(surface_.get()));
    surface_.reset();
  }
  // Size is counted in pixels; an empty image keeps the default size.
  if (surface_) size_ = Size{double(pixelWidth()), double(pixelHeight())};
}

Image Image::failed(std::string error) {
  Image image;
  image.error_ = std::move(error);
  return image;
}

Image Image::region(int x, int y, int width, int height) const {
  // Any rectangle not wholly inside gives an empty Image. The right-hand sides subtract from the
  // size rather than adding to x, so large ints cannot overflow; for example, with 100 pixels
  // wide, x 90 and width 11, 11 > 10 is refused.
  if (!surface_ || x < 0 || y < 0 || width <= 0 || height <= 0 || width > pixelWidth() - x ||
      height > pixelHeight() - y)
    return Image();
  const cairo_format_t format = cairo_image_surface_get_format(surface_.get());
  // Only these 4-byte-per-pixel formats match the x * 4 byte offset.
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return Image();
  cairo_surface_flush(surface_.get());
  const int stride = cairo_image_surface_get_stride(surface_.get());
  unsigned char* data =
      cairo_image_surface_get_data(surface_.get()) + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
  // The view shares the parent's pixels and stride from (x, y), so writes through it change the
  // parent.
  cairo_surface_t* view = cairo_image_surface_create_for_data(data, format, width, height, stride);
  static cairo_user_data_key_t ownerKey;
  // A heap copy of the parent's shared_ptr is attached to the view as cairo user data and deleted
  // when the view is destroyed, so the pixels outlive the parent Image; if attaching fails, the
  // copy is deleted at once.
  auto* owner = new std::shared_ptr<cairo_surface_t>(surface_);
  if (cairo_surface_set_user_data(view, &ownerKey, owner, [](void* p) {
        delete static_cast<std::shared_ptr<cairo_surface_t>*>(p);
      }) != CAIRO_STATUS_SUCCESS)
    delete owner;
  return Image(own(view));
}

cairo_surface_t* Image::reduced(int level) const {
  // With level 0 or below, or with no surface, the answer is the surface itself.
  if (!surface_ || level <= 0) return surface_.get();
  std::lock_guard<std::mutex> lock(reductions_->mutex);
  auto& levels = reductions_->levels;
  // Builds each missing level from the previous one and never lets a side drop below 1; for
  // example, level 3 of 100 × 60 gives 50 × 30, then 25 × 15, then 12 × 7.
  while (static_cast<int>(levels.size()) < level) {
    cairo_surface_t* src = levels.empty() ? surface_.get() : levels.back().get();
    const int w = cairo_image_surface_get_width(src), h = cairo_image_surface_get_height(src);
    const int hw = std::max(1, w / 2), hh = std::max(1, h / 2);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, hw, hh);
    cairo_t* c = cairo_create(out);
    // Bilinear sampling at exactly one half averages each 2 × 2 block.
    cairo_scale(c, double(hw) / w, double(hh) / h);
    cairo_set_source_surface(c, src, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_BILINEAR);
    cairo_paint(c);
    cairo_destroy(c);
    levels.push_back(own(out));
  }
  // levels is only appended to, so entry level - 1 is the picture at 1/2^level.
  return levels[static_cast<size_t>(level) - 1].get();
}

std::shared_ptr<cairo_surface_t> Image::placed(const Placement& p) const {
  // Writing the test as !(scale > 0) also refuses NaN.
  if (!surface_ || !(p.scaleX > 0) || !(p.scaleY > 0)) return nullptr;
  // reduced takes and releases the same non-recursive mutex, so it must run before the lock below.
  cairo_surface_t* src = reduced(p.level);
  std::lock_guard<std::mutex> lock(reductions_->mutex);
  // Only one copy is cached: repeating the last placement returns it, and any other placement
  // rebuilds it.
  if (reductions_->placed && reductions_->placement == p) return reductions_->placed;
  const int w = cairo_image_surface_get_width(src), h = cairo_image_surface_get_height(src);
  // The output holds the offset plus the scaled source, rounded up; for example, offset 0.5 with
  // 10 pixels at scale 1.5 gives ceil(15.5) = 16.
  const int pw = static_cast<int>(std::ceil(p.offsetX + w * p.scaleX));
  const int ph = static_cast<int>(std::ceil(p.offsetY + h * p.scaleY));
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(pw, 1), std::max(ph, 1));
  cairo_t* c = cairo_create(out);
  cairo_translate(c, p.offsetX, p.offsetY);
  cairo_scale(c, p.scaleX, p.scaleY);
  cairo_set_source_surface(c, src, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(c), p.highQuality ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_FAST);
  // Painting is limited to the source's own rectangle in scaled space.
  cairo_rectangle(c, 0, 0, w, h);
  cairo_clip(c);
  cairo_paint(c);
  const bool drawn = cairo_status(c) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(c);
  auto kept = own(out);
  // A failed drawing is neither cached nor returned, and kept destroys the surface.
  if (!drawn || cairo_surface_status(out) != CAIRO_STATUS_SUCCESS) return nullptr;
  reductions_->placement = p;
  reductions_->placed = kept;
  return kept;
}

Result<Image> Image::fromPNGFile(const std::string& path, uint64_t maxPixels) {
  // Reads at most kMaxPNGFileBytes, following a final link; a read error is passed on unchanged.
  const auto read = readRegularFile(path, kMaxPNGFileBytes, FinalLink::Followed);
  if (!read) return read.error();  // "PATH: problem"
  const std::string bytes(read->begin(), read->end());
  // The pixel size comes from the header (signature, then the IHDR chunk with width and height,
  // big-endian); the decoder would allocate whatever it says, so it is checked first.
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto be32 = [&](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  };
  // Twenty-four bytes cover the signature, the IHDR length and type, and the width and height at
  // offsets 16 and 20.
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSignature, 8) != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return dataError("not a PNG image");
  if (be32(16) > kMaxPNGSide || be32(20) > kMaxPNGSide)
    return dataError("an image is at most " + std::to_string(kMaxPNGSide) + " pixels wide and high");
  // Widening to 64 bits keeps the product of two sides from overflowing before the comparison.
  if (uint64_t{be32(16)} * be32(20) > maxPixels)
    return dataError("an image of " + std::to_string(be32(16)) + "x" + std::to_string(be32(20)) +
                         " pixels is more than the " + std::to_string(maxPixels) + " pixels left for it",
                     DataErrorCode::OutOfRange);
  // Reader walks the in-memory bytes for cairo's stream callback.
  struct Reader {
    const std::string* bytes;
    size_t at = 0;
  } reader{&bytes};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // Asking for more than remains fails the read; at never passes size, so the subtraction
        // cannot wrap.
        if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    // The status text is taken before the failed surface is destroyed.
    Error error =
        dataError(std::string("not a readable PNG image (") + cairo_status_to_string(cairo_surface_status(s)) + ")");
    cairo_surface_destroy(s);
    return error;
  }
  return Image(own(s));
}

// If the created surface is in an error state, the constructor empties the Image and keeps the
// status as text.
Image Image::blank(int width, int height) { return Image(own(detail::createClearSurface(width, height))); }

Image Image::generatedIcon(const Color& color, const std::string& glyph, int pixels) {
  Canvas canvas(pixels, pixels);
  const double p = pixels;
  // For 64 pixels, this is a body inset 3.84 with sides of 56.32, and the corner radius is 12.8.
  const Rect body(p * 0.06, p * 0.06, p * 0.88, p * 0.88);
  canvas.fillRoundedRect(body, p * 0.2, p * 0.2, color);
  // A lighter top half gives the stand-in some depth.
  canvas.save();
  canvas.clipRoundedRect(body, p * 0.2, p * 0.2);
  canvas.drawLinearGradient({{0, Color{1, 1, 1, 0}}, {1, Color{1, 1, 1, 0.25}}}, {0, body.minY()}, {0, body.maxY()});
  canvas.restore();
  const Font font = Font::boldSystemFont(p * 0.5);
  const Size ts = canvas.measureText(glyph, font);
  // x centres the measured width; y is half the icon's size plus half the text's height.
  canvas.drawTextAt(glyph, {(p - ts.width) / 2, (p + ts.height) / 2}, font, Color::white());
  return canvas.snapshot();
}

int Image::pixelWidth() const { return surface_ ? cairo_image_surface_get_width(surface_.get()) : 0; }
int Image::pixelHeight() const { return surface_ ? cairo_image_surface_get_height(surface_.get()) : 0; }

Color Image::pixel(int x, int y) const {
  // An empty image or a point outside the pixels gives clear.
  if (!surface_ || x < 0 || y < 0 || x >= pixelWidth() || y >= pixelHeight()) return Color::clear();
  cairo_surface_flush(surface_.get());
  const unsigned char* data = cairo_image_surface_get_data(surface_.get());
  const int stride = cairo_image_surface_get_stride(surface_.get());
  uint32_t v;
  // Reads one native-endian 32-bit pixel: cairo keeps alpha in the top byte and stores colour
  // premultiplied by it.
  std::memcpy(&v, data + y * stride + x * 4, 4);
  const double a = ((v >> 24) & 0xff) / 255.0;
  // Fully transparent pixels give clear, which also avoids dividing by zero.
  if (a == 0) return Color::clear();
  // Divides out the premultiplied alpha; for example, a stored red of 64 at alpha 128 gives red
  // 0.5 at alpha about 0.5.
  return Color{((v >> 16) & 0xff) / 255.0 / a, ((v >> 8) & 0xff) / 255.0 / a, (v & 0xff) / 255.0 / a, a};
}

Result<void> Image::writePNG(const std::string& path) const {
  // An empty image fails with its own error text when it has one.
  if (!surface_) return dataError(error_.empty() ? "no image to write" : error_, DataErrorCode::Unencodable);
  const cairo_status_t st = cairo_surface_write_to_png(surface_.get(), path.c_str());
  // A cairo failure becomes a file-domain error with code 0 and cairo's status text.
  if (st != CAIRO_STATUS_SUCCESS) return Error(kFileErrorDomain, 0, cairo_status_to_string(st));
  return {};
}

}  // namespace platform
