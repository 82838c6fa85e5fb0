// The X11 backend's own windows: WindowHost (ordered front, ordered out, a new frame) and the
// panels, override-redirect windows whose background is a pixmap drawn with Cairo. Every own window
// is drawn this way; the other kinds are made in x11_own_windows_other_kinds.cpp, and what lies
// behind a panel is read in x11_screen_pictures.cpp.
#include <cairo-xcb.h>
#include <cairo.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/desktop/window.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"
#include "platform/desktop/x11/x11_shm.h"
#include "platform/desktop/x11/x11_switch_trace.h"

namespace platform::x11 {

using namespace detail;

namespace {

// Puts the picture's pixels into the drawable as they are, when the server keeps pixels of this
// depth as Cairo does (32 bits each, in the machine's byte order): one copy on the server instead
// of an upload to a pixmap of its own and a composite from there. Through the shared segment when
// there is one, else over the socket. False when it cannot.
bool putPixels(xcb_connection_t* c, SharedPixels& shm, xcb_drawable_t drawable, uint8_t depth, const Image& picture,
               int w, int h) {
  cairo_surface_t* surface = picture.surface();
  if (!surface || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) return false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const bool littleEndian = std::endian::native == std::endian::little;
  if ((setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) != littleEndian) return false;
  int bitsPerPixel = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) bitsPerPixel = it.data->bits_per_pixel;
  w = std::min(w, cairo_image_surface_get_width(surface));
  h = std::min(h, cairo_image_surface_get_height(surface));
  const int stride = cairo_image_surface_get_stride(surface);
  if (bitsPerPixel != 32 || w <= 0 || h <= 0) return false;
  cairo_surface_flush(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, drawable, 0, nullptr);
  const bool shared = shm.write(drawable, gc, depth, data, stride, w, h);
  if (shared || stride != w * 4) {
    xcb_free_gc(c, gc);
    return shared;
  }
  // As many rows a request as the server takes (its limit counts 4-byte units, the header too).
  const size_t limit = size_t(xcb_get_maximum_request_length(c)) * 4;
  const int rows = int(std::max<size_t>(1, (limit > 64 ? limit - 64 : 0) / size_t(stride)));
  for (int y = 0; y < h; y += rows) {
    const int n = std::min(rows, h - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc, uint16_t(w), uint16_t(n), 0, int16_t(y), 0, depth,
                  uint32_t(n) * uint32_t(stride), data + size_t(y) * size_t(stride));
  }
  xcb_free_gc(c, gc);
  return true;
}

}  // namespace

// ----- This process's windows

void X11Session::windowOrderedFront(Window& window) {
  if (window.kind() != WindowKind::Panel) return orderOwnWindowFront(window);
  auto d = desktop_.lock();
  if (!d) return;
  switch_trace::mark("orderFront");
  const Rect f = window.frame();
  const int x = rootX(f.minX()), y = rootY(f.maxY());
  const int w = std::max(1, int(f.width() + 0.5)), h = std::max(1, int(f.height() + 0.5));
  // The keyboard is ours while a panel that takes keys is up (a preview only shows). The grab is
  // asked first, so its answers come with the backdrop's and are taken once the panel is placed.
  const auto grab = window.canBecomeKeyWindow() ? askKeyboardGrab() : std::nullopt;
  if (!anyPanelUp()) {
    // What lies behind the panel, read before it is up. Only the panel's area is read from the
    // server (the backdrop filters clamp at its edge and read nothing beyond), into a screen-sized
    // picture kept from switch to switch. A panel laid out larger later in the same switch shows
    // the pixels last read there beyond its first area.
    // Whether a compositing manager runs is asked once a switch (a round trip to the server),
    // with the active window when a key brought the panel up.
    // The key that brought the panel up asked both ahead; the pixels it asked for serve when they
    // cover the panel (the same switch laid out as the last one).
    switchComposited_ = compositedAtKey_ ? compositedReply(*compositedAtKey_) : composited();
    compositedAtKey_.reset();
    if (backdropAtKey_ && backdropAtKey_->covers(x, y, w, h) && !switchComposited_) {
      aheadPixels_ = shm_->takeRead();
      aheadArea_ = *backdropAtKey_;
    }
    backdropAtKey_.reset();
    backdrops_.clear();
    for (const auto& s : d->screenLayout().screens()) captureBackdrop(s, x, y, w, h);
    aheadPixels_ = nullptr;
    lastPanelArea_ = Area{x, y, w, h};
    switch_trace::mark("backdrop");
  }
  // The trigger's grab was asked in the same trip as the backdrop: its answer is here by now.
  takeGrabAtKey();
  auto& panel = panels_[&window];
  if (panel && (panel->width != w || panel->height != h)) {
    destroyPanel(*panel);
    panel.reset();
  }
  const uint8_t wantedDepth = switchComposited_ ? 32 : screen_->root_depth;
  if (!panel && sparePanel_ && sparePanel_->depth == wantedDepth) {
    panel = std::move(sparePanel_);
    if (panel->width != w || panel->height != h) {
      dropPanelPicture(*panel);
      panel->width = w, panel->height = h;
      const uint32_t size[] = {uint32_t(w), uint32_t(h)};
      xcb_configure_window(connection_, panel->window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    }
    setPanelTitle(window, *panel);
  }
  if (!panel) {
    panel = std::make_unique<Panel>();
    panel->width = w, panel->height = h;
    panel->window = xcb_generate_id(connection_);
    const bool composited = switchComposited_;
    uint8_t depth = screen_->root_depth;
    xcb_visualid_t visual = screen_->root_visual;
    xcb_colormap_t colormap = screen_->default_colormap;
    if (composited) {
      depth = 32;
      visual = argbVisual_->visual_id;
      panel->colormap = colormap = xcb_generate_id(connection_);
      xcb_create_colormap(connection_, XCB_COLORMAP_ALLOC_NONE, colormap, root_, visual);
    }
    panel->depth = depth;
    const uint32_t values[] = {0, 0, 1, XCB_EVENT_MASK_NO_EVENT, colormap};
    xcb_create_window(
        connection_, depth, panel->window, root_, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
        values);
    setPanelTitle(window, *panel);
  }
  panel->x = x, panel->y = y;
  const uint32_t place[] = {uint32_t(x), uint32_t(y), XCB_STACK_MODE_ABOVE};
  xcb_configure_window(connection_, panel->window,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_STACK_MODE, place);
  panel->needsDraw = true;
  // Inside a delivery the panel is drawn and mapped once the taps are done with the event, so it
  // shows up with the selection the event made; otherwise now.
  if (!dispatching_) showPanels();
  if (grab) takeKeyboardGrab(*grab);
  xcb_flush(connection_);
}

void X11Session::windowOrderedOut(Window& window) {
  auto it = panels_.find(&window);
  if (it != panels_.end()) {
    if (it->second->window == menuGrab_) {
      xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
      xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
      menuGrab_ = 0;
      holdKeyboardAgain();
    }
    // The server let the grab go with the window.
    if (it->second->window == keyboardHold_) keyboardHold_ = 0;
    Panel& panel = *it->second;
    // The dialogs kept above this window are kept above another of ours that is up, or none.
    if (panel.kind == WindowKind::Ordinary) {
      xcb_window_t other = 0;
      for (const auto& [w, p] : panels_)
        if (p.get() != &panel && p->kind == WindowKind::Ordinary && p->mapped) other = p->window;
      moveStandaloneDialogs(panel.window, other);
    }
    if (panel.kind == WindowKind::Panel) {
      xcb_unmap_window(connection_, panel.window);
      panel.mapped = false;
      if (sparePanel_) destroyPanel(*sparePanel_);
      sparePanel_ = std::move(it->second);
    } else {
      destroyPanel(panel);
    }
    panels_.erase(it);
  }
  // The keyboard is ours while a panel is up or a switch goes on (a panel may be rebuilt within
  // one); the switch's end lets it go when it comes after the panel's. Other windows never hold it.
  if (!anyPanelUp()) {
    const auto d = desktop_.lock();
    if (!(d && d->input().switchInProgress())) ungrabKeyboard();
    backdrops_.clear();
  }
  xcb_flush(connection_);
}

void X11Session::windowFrameChanged(Window& window) {
  auto it = panels_.find(&window);
  if (it == panels_.end()) return;
  Panel& shown = *it->second;
  const Rect f = window.frame();
  int x = rootX(f.minX()), y = rootY(f.maxY());
  const int w = std::max(1, int(f.width() + 0.5)), h = std::max(1, int(f.height() + 0.5));
  // A window whose place is ours stays inside the usable area, its frame included: one made
  // taller moves up rather than past the area's bottom.
  if (placedByUs(shown)) {
    // What the frame adds may be on the server already, its notice not yet read.
    if (!shown.frameExtents) readFrameExtents(shown);
    keepInsideWorkArea(shown, w, h, x, y);
    shown.placedX = x, shown.placedY = y;
  }
  // The owner hears where it went, once the server was asked.
  const bool moved = x != rootX(f.minX()) || y != rootY(f.maxY());
  if (x == shown.x && y == shown.y && w == shown.width && h == shown.height) {
    // Limits set since it was shown reach the window manager all the same.
    if (shown.kind == WindowKind::Ordinary || shown.kind == WindowKind::Dialog) {
      setSizeHints(window, shown);
      xcb_flush(connection_);
    }
    if (moved) tellMovedTo(window, x, y);
    return;
  }
  if (shown.kind == WindowKind::Panel && !switchComposited_)
    extendBackdrop(shown.x, shown.y, shown.width, shown.height, x, y, w, h);
  if (w != shown.width || h != shown.height) {
    dropPanelPicture(shown);
    shown.width = w, shown.height = h;
    if (shown.kind == WindowKind::Ordinary || shown.kind == WindowKind::Dialog) setSizeHints(window, shown);
  }
  shown.x = x, shown.y = y;
  const uint32_t place[] = {uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h)};
  xcb_configure_window(connection_, shown.window,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       place);
  shown.needsDraw = true;
  if (!dispatching_) showPanels();
  xcb_flush(connection_);
  if (moved) tellMovedTo(window, x, y);
}

void X11Session::setPanelTitle(const Window& window, const Panel& panel) {
  const std::string title = window.title();
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, panel.window, ewmh_->c._NET_WM_NAME, atom("UTF8_STRING"), 8,
                      uint32_t(title.size()), title.data());
}

void X11Session::dropPanelPicture(Panel& panel) {
  // The picture is made again at the new size on the next drawing.
  if (!panel.pixmap) return;
  const uint32_t none = XCB_BACK_PIXMAP_NONE;
  xcb_change_window_attributes(connection_, panel.window, XCB_CW_BACK_PIXMAP, &none);
  xcb_free_pixmap(connection_, panel.pixmap);
  panel.pixmap = 0;
}

void X11Session::destroyPanel(Panel& panel) {
  if (!panel.destroyed) xcb_destroy_window(connection_, panel.window);
  if (panel.pixmap) xcb_free_pixmap(connection_, panel.pixmap);
  if (panel.colormap) xcb_free_colormap(connection_, panel.colormap);
}

bool X11Session::anyPanelUp() const {
  for (const auto& [window, shown] : panels_)
    if (shown->kind == WindowKind::Panel) return true;
  return false;
}

xcb_window_t X11Session::xWindowOf(const Window& window) const {
  auto it = panels_.find(&window);
  return it == panels_.end() ? 0 : it->second->window;
}

Window* X11Session::ownWindowOf(xcb_window_t xWindow) const {
  for (const auto& [window, shown] : panels_)
    if (shown->window == xWindow) return const_cast<Window*>(window);
  return nullptr;
}

namespace {
bool treeNeedsDisplay(const View& view) {
  if (view.needsDisplay()) return true;
  for (const auto& sub : view.subviews())
    if (sub && treeNeedsDisplay(*sub)) return true;
  return false;
}
// What the views showed is on the server now. Only here: a picture of the window taken for
// anything else (a screenshot) leaves the views waiting for the server.
void treeDrawn(View& view) {
  view.setNeedsDisplay(false);
  for (const auto& sub : view.subviews())
    if (sub) treeDrawn(*sub);
}
}  // namespace

void X11Session::drawPanel(Panel& panel) {
  const Window* owner = nullptr;
  for (const auto& [w, p] : panels_)
    if (p.get() == &panel) owner = w;
  if (!owner) return;
  switch_trace::mark("draw");
  // A window larger than every screen together (another client may make it so) is drawn only as
  // far as it can be seen: the picture and the pixmap behind it stay within the screens.
  const Size largest = largestVisibleSize();
  const int w = std::min(panel.width, std::max(1, int(largest.width))),
            h = std::min(panel.height, std::max(1, int(largest.height)));
  const Image picture = owner->render(largest);
  if (const auto content = owner->contentView()) treeDrawn(*content);
  switch_trace::mark("rendered");
  xcb_visualtype_t* visual = panel.colormap ? argbVisual_ : rootVisual_;
  if (!panel.pixmap) {
    panel.pixmap = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, panel.depth, panel.pixmap, panel.window, uint16_t(w), uint16_t(h));
  }
  if (!putPixels(connection_, *shm_, panel.pixmap, panel.depth, picture, w, h)) {
    cairo_surface_t* surface = cairo_xcb_surface_create(connection_, panel.pixmap, visual, w, h);
    if (!cairoDevice_)
      if (cairo_device_t* device = cairo_surface_get_device(surface)) cairoDevice_ = cairo_device_reference(device);
    cairo_t* cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, picture.surface(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
  }
  xcb_change_window_attributes(connection_, panel.window, XCB_CW_BACK_PIXMAP, &panel.pixmap);
  xcb_clear_area(connection_, 0, panel.window, 0, 0, 0, 0);
  panel.needsDraw = false;
  switch_trace::mark("uploaded");
}

void X11Session::showPanels() {
  // Drawing a panel costs milliseconds: only a new panel or one whose views changed is drawn.
  bool any = false, mappedNow = false;
  const Panel* ordinaryMapped = nullptr;
  std::vector<const Panel*> opened;
  for (auto& [window, panel] : panels_) {
    if (panel->needsDraw || (window->contentView() && treeNeedsDisplay(*window->contentView()))) drawPanel(*panel);
    any = true;
    if (!panel->mapped) {
      xcb_map_window(connection_, panel->window);
      panel->mapped = true;
      mappedNow = true;
      if (panel->unasked) {
        // Shown where the user is, the keys left where they go; an alert that waits stays above it:
        // kept above it from now on, and raised now without the focus.
        if (panel->kind == WindowKind::Ordinary) {
          moveStandaloneDialogs(0, panel->window);
          for (const auto& [other, dialog] : panels_)
            if (dialog->kind == WindowKind::Dialog && dialog->mapped && dialog->transientFor == panel->window) {
              const uint32_t above = XCB_STACK_MODE_ABOVE;
              xcb_configure_window(connection_, dialog->window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            }
        }
        continue;
      }
      if (panel->kind == WindowKind::Ordinary) ordinaryMapped = panel.get();
      if (panel->kind == WindowKind::Ordinary || panel->kind == WindowKind::Dialog) opened.push_back(panel.get());
    }
  }
  // A window that opens is one the user asked for (or one that waits for their answer), unless it
  // says otherwise: it comes to the front with the focus, whatever the window manager does with a new window by itself
  // (fluxbox may leave the focus where it is; openbox does for a dialog whose window has not got
  // it, so that window is asked for first). Asked after the map, which the window manager takes
  // first.
  for (const Panel* p : opened)
    askActivation(p->window,
                  p->kind == WindowKind::Dialog && !p->standalone && p->transientFor
                      ? std::vector<xcb_window_t>{p->transientFor}
                      : std::vector<xcb_window_t>{},
                  true);
  if (ordinaryMapped) keepDialogsInFront(*ordinaryMapped);
  if (any) xcb_flush(connection_);
  if (mappedNow) switch_trace::end();
}

}  // namespace platform::x11
