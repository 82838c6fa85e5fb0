// The X11 backend's screen pictures: ScreenSource (the screen's pixels read from the root window),
// the whole screen for tests, whether a compositing manager runs, and the backdrops: what lies
// behind a panel, read through shared memory (MIT-SHM) when the server offers it into a
// screen-sized picture kept from switch to switch.
#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include "platform/desktop/window.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"
#include "platform/desktop/x11/x11_shm.h"

namespace platform::x11 {

using namespace detail;

// ----- Compositing

bool X11Session::composited() { return compositedReply(askComposited()); }

xcb_get_selection_owner_cookie_t X11Session::askComposited() {
  // Without a 32-bit visual the panel cannot be translucent, whoever composites.
  if (!argbVisual_) return {0};
  if (screenNumber_ < 0 || screenNumber_ >= ewmh_->c.nb_screens) return {0};
  return xcb_get_selection_owner(connection_, ewmh_->c._NET_WM_CM_Sn[screenNumber_]);
}

bool X11Session::compositedReply(xcb_get_selection_owner_cookie_t cookie) {
  if (!cookie.sequence) return false;
  auto* owner = xcb_get_selection_owner_reply(connection_, cookie, nullptr);
  const bool yes = owner && owner->owner != XCB_NONE;
  std::free(owner);
  return yes;
}

// ----- Reading the screen

namespace {
// Copies rows of root pixels into the picture, opaque (a depth-24 root leaves the top byte unset).
void copyOpaque(const uint32_t* in, int rowWords, int w, int h, Image& into, int intoX, int intoY) {
  cairo_surface_t* surface = into.surface();
  cairo_surface_flush(surface);
  unsigned char* out = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int row = 0; row < h; ++row) {
    auto* dst = reinterpret_cast<uint32_t*>(out + (intoY + row) * stride) + intoX;
    for (int col = 0; col < w; ++col) dst[col] = in[row * rowWords + col] | 0xFF000000u;
  }
  cairo_surface_mark_dirty(surface);
}
}  // namespace

bool X11Session::readRoot(int x, int y, int w, int h, Image& into, int intoX, int intoY) {
  if (const uint32_t* shared = shm_->read(root_, x, y, w, h)) {
    copyOpaque(shared, w, w, h, into, intoX, intoY);
    return true;
  }
  auto* r = xcb_get_image_reply(connection_,
                                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, int16_t(x), int16_t(y),
                                              uint16_t(w), uint16_t(h), ~0u),
                                nullptr);
  if (!r) return false;
  const int length = xcb_get_image_data_length(r);
  if ((r->depth != 24 && r->depth != 32) || length < w * h * 4) {
    std::free(r);
    return false;
  }
  copyOpaque(reinterpret_cast<const uint32_t*>(xcb_get_image_data(r)), length / (4 * h), w, h, into, intoX, intoY);
  std::free(r);
  return true;
}

void X11Session::captureBackdrop(const Screen& screen, int x, int y, int w, int h) {
  const int sw = int(screen.frame.width()), sh = int(screen.frame.height());
  const int sx = rootX(screen.frame.minX()), sy = rootY(screen.frame.maxY());
  if (switchComposited_) {
    backdrops_[screen.displayID] = Image::blank(sw, sh);
    return;
  }
  // The region within this screen, in root coordinates.
  const int x0 = std::max(x, sx), y0 = std::max(y, sy);
  const int x1 = std::min(x + w, sx + sw), y1 = std::min(y + h, sy + sh);
  if (x1 <= x0 || y1 <= y0) return;
  Image& kept = backdropPictures_[screen.displayID];
  if (!kept.isValid() || kept.pixelWidth() != sw || kept.pixelHeight() != sh) {
    kept = Image::blank(sw, sh);
    ++backdropPicturesMade_;
  }
  if (aheadPixels_ && aheadArea_.covers(x0, y0, x1 - x0, y1 - y0)) {
    const uint32_t* from = aheadPixels_ + size_t(y0 - aheadArea_.y) * size_t(aheadArea_.w) + size_t(x0 - aheadArea_.x);
    copyOpaque(from, aheadArea_.w, x1 - x0, y1 - y0, kept, x0 - sx, y0 - sy);
    backdrops_[screen.displayID] = kept;
    return;
  }
  if (readRoot(x0, y0, x1 - x0, y1 - y0, kept, x0 - sx, y0 - sy)) backdrops_[screen.displayID] = kept;
}

void X11Session::extendBackdrop(int oldX, int oldY, int oldW, int oldH, int x, int y, int w, int h) {
  auto d = desktop_.lock();
  if (!d) return;
  // The panel covers its old area on the server now: only what lies outside it is read, in up to
  // four strips (above, below, left and right of the old area).
  const int top = std::max(y, oldY), bottom = std::min(y + h, oldY + oldH);
  struct Strip {
    int x, y, w, h;
  };
  const Strip strips[] = {{x, y, w, std::min(h, oldY - y)},
                          {x, std::max(y, oldY + oldH), w, y + h - std::max(y, oldY + oldH)},
                          {x, top, std::min(w, oldX - x), bottom - top},
                          {std::max(x, oldX + oldW), top, x + w - std::max(x, oldX + oldW), bottom - top}};
  for (const auto& s : d->screenLayout().screens())
    for (const Strip& strip : strips)
      if (strip.w > 0 && strip.h > 0) captureBackdrop(s, strip.x, strip.y, strip.w, strip.h);
}

// ----- ScreenSource

std::optional<Image> X11Session::screenPixels(const Screen& screen) {
  if (auto it = backdrops_.find(screen.displayID); it != backdrops_.end()) return it->second;
  const int w = int(screen.frame.width()), h = int(screen.frame.height());
  // A compositing manager shows what is behind through the panel's own transparency.
  if (composited()) return Image::blank(w, h);
  Image picture = Image::blank(w, h);
  if (!readRoot(rootX(screen.frame.minX()), rootY(screen.frame.maxY()), w, h, picture, 0, 0)) return std::nullopt;
  return picture;
}

bool X11Session::sharesMemory() { return shm_ && shm_->usable(); }

void X11Session::drawAheadOfFirstPanel(const std::function<void()>& draw) {
  auto d = desktop_.lock();
  // Under a compositing manager a switch reads nothing behind its panel; while one is up, its
  // pictures are in use.
  if (!d || anyPanelUp() || composited()) return draw();
  // The whole screen is read, so every page of the picture is touched here; the first switch reads
  // the area behind its panel anew all the same.
  const bool switchWasComposited = std::exchange(switchComposited_, false);
  backdrops_.clear();
  for (const auto& s : d->screenLayout().screens()) {
    const int sx = rootX(s.frame.minX()), sy = rootY(s.frame.maxY());
    captureBackdrop(s, sx, sy, int(s.frame.width()), int(s.frame.height()));
  }
  draw();
  // What other windows (a menu) draw behind them until the first panel is read when they are drawn.
  backdrops_.clear();
  switchComposited_ = switchWasComposited;
}

std::optional<Image> X11Session::screenshot() {
  Screen whole{0,
               Rect(-originLeft_, originHeight() - screen_->height_in_pixels, screen_->width_in_pixels,
                    screen_->height_in_pixels),
               {}};
  const auto saved = std::move(backdrops_);
  backdrops_.clear();
  auto picture = screenPixels(whole);
  backdrops_ = saved;
  return picture;
}

}  // namespace platform::x11
