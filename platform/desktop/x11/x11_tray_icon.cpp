#include "platform/desktop/x11/x11_tray_icon.h"

#include <poll.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/exec/executor.h"
#include "platform/exec/run_loop.h"

namespace platform::x11 {

namespace {
constexpr uint32_t kSystemTrayRequestDock = 0;
constexpr uint32_t kXembedMapped = 1;
constexpr int kDefaultSide = 22;
}  // namespace

struct TrayIcon::Source {
  FdSource fd;
  WaitObserver queued;
  ~Source() {
    fd.remove();
    queued.remove();
  }
};

Result<std::unique_ptr<TrayIcon>> TrayIcon::open(const std::string& display, Image icon, Events events, bool dock) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  int screenNumber = 0;
  tray->connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  if (xcb_connection_has_error(tray->connection_))
    return Error("StatusItem", 1, "the tray icon cannot reach the X display");
  auto it = xcb_setup_roots_iterator(xcb_get_setup(tray->connection_));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  tray->screen_ = it.data;
  tray->selection_ = tray->atom(("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber)).c_str());
  tray->icon_ = std::move(icon);
  tray->events_ = std::move(events);
  // A tray that starts says so to every client on the root (a MANAGER message).
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(tray->connection_, tray->screen_->root, XCB_CW_EVENT_MASK, &mask);
  TrayIcon* self = tray.get();
  tray->source_ = std::make_unique<Source>();
  tray->source_->fd = Executor::shared().addFdSource(xcb_get_file_descriptor(tray->connection_), POLLIN,
                                                     [self](short) { self->processEvents(); });
  // Events read while this connection waited for a reply (an atom, the tray's owner) wait in xcb's
  // queue, where the descriptor no longer shows them.
  tray->source_->queued = Executor::shared().addBeforeWaitObserver([self]() -> RunLoop::WaitLimit {
    self->processQueuedEvents();
    return std::nullopt;
  });
  if (dock) tray->dock();
  xcb_flush(tray->connection_);
  return tray;
}

TrayIcon::~TrayIcon() {
  source_.reset();
  if (connection_) {
    if (!lost_) destroyWindow();
    xcb_disconnect(connection_);
  }
}

xcb_atom_t TrayIcon::atom(const char* name) {
  auto* reply =
      xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

std::optional<bool> TrayIcon::upright() {
  if (!manager_) return std::nullopt;
  auto* r = xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 0, manager_, atom("_NET_SYSTEM_TRAY_ORIENTATION"), XCB_ATOM_CARDINAL, 0, 1),
      nullptr);
  std::optional<bool> upright;
  // 0: the icons run across, 1: down.
  if (r && r->format == 32 && r->value_len == 1)
    upright = *static_cast<const uint32_t*>(xcb_get_property_value(r)) == 1;
  std::free(r);
  return upright;
}

bool TrayIcon::trayPresent() {
  auto* owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
  const bool present = owner && owner->owner != XCB_NONE;
  std::free(owner);
  // Waiting for the reply reads whatever came before it (the tray embedding and mapping the icon
  // just asked in) into the connection's queue, where no readable socket would ever announce it.
  processQueuedEvents();
  return present;
}

void TrayIcon::createWindow() {
  window_ = xcb_generate_id(connection_);
  const uint32_t values[] = {screen_->black_pixel, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                       XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(connection_, screen_->root_depth, window_, screen_->root, 0, 0, kDefaultSide, kDefaultSide, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const uint32_t info[] = {0, kXembedMapped};  // XEmbed version 0; map it once docked
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_XEMBED_INFO"), atom("_XEMBED_INFO"), 32, 2,
                      info);
  static constexpr char kClass[] = "kestrix\0Kestrix";
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass,
                      kClass);
  // Trays that size each icon by what it asks for (trayer's "request" width, GTK's socket) read
  // its normal hints; without them the icon gets one pixel of width and cannot be seen.
  xcb_size_hints_t hints{};
  xcb_icccm_size_hints_set_min_size(&hints, kDefaultSide, kDefaultSide);
  xcb_icccm_size_hints_set_base_size(&hints, kDefaultSide, kDefaultSide);
  xcb_icccm_set_wm_normal_hints(connection_, window_, &hints);
  static constexpr char kName[] = "Kestrix";
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      sizeof kName - 1, kName);
  draw(kDefaultSide, kDefaultSide);
}

void TrayIcon::destroyWindow() {
  if (pixmap_) xcb_free_pixmap(connection_, pixmap_);
  if (window_) xcb_destroy_window(connection_, window_);
  pixmap_ = window_ = 0;
  embedded_ = false;
  xcb_flush(connection_);
}

void TrayIcon::draw(int width, int height) {
  // A tray may give the icon any size, up to 65535 pixels a side: what is drawn is never larger
  // than the screen, where no more of it can be seen.
  width = std::min(width, int(screen_->width_in_pixels));
  height = std::min(height, int(screen_->height_in_pixels));
  if (width <= 0 || height <= 0 || (width == width_ && height == height_ && pixmap_)) return;
  width_ = width, height_ = height;
  if (pixmap_) xcb_free_pixmap(connection_, pixmap_);
  pixmap_ = xcb_generate_id(connection_);
  xcb_create_pixmap(connection_, screen_->root_depth, pixmap_, window_, uint16_t(width), uint16_t(height));
  // The icon scaled to the slot the tray gives (nearest pixel), over a dark ground: trays draw
  // their own background behind only those icons that ask for a 32-bit visual.
  std::vector<uint32_t> pixels(size_t(width) * size_t(height), 0xFF303030u);
  const int iw = icon_.isValid() ? icon_.pixelWidth() : 0, ih = icon_.isValid() ? icon_.pixelHeight() : 0;
  if (iw > 0 && ih > 0)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Color c = icon_.pixel(x * iw / width, y * ih / height);
        const double a = std::clamp(c.alpha, 0.0, 1.0);
        auto mix = [&](double v) {
          return uint32_t((std::clamp(v, 0.0, 1.0) * a + (0x30 / 255.0) * (1 - a)) * 255 + 0.5);
        };
        pixels[size_t(y) * size_t(width) + size_t(x)] =
            0xFF000000u | mix(c.red) << 16 | mix(c.green) << 8 | mix(c.blue);
      }
  const xcb_gcontext_t gc = xcb_generate_id(connection_);
  xcb_create_gc(connection_, gc, pixmap_, 0, nullptr);
  // One row band at a time, each well within a request's size.
  const int rowsPerPut = std::max(1, 16384 / std::max(1, width));
  for (int y = 0; y < height; y += rowsPerPut) {
    const int rows = std::min(rowsPerPut, height - y);
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc, uint16_t(width), uint16_t(rows), 0, int16_t(y),
                  0, screen_->root_depth, uint32_t(size_t(width) * size_t(rows) * 4),
                  reinterpret_cast<const uint8_t*>(pixels.data() + size_t(y) * size_t(width)));
  }
  xcb_free_gc(connection_, gc);
  xcb_change_window_attributes(connection_, window_, XCB_CW_BACK_PIXMAP, &pixmap_);
  xcb_clear_area(connection_, 0, window_, 0, 0, 0, 0);
}

bool TrayIcon::dock() {
  wanted_ = true;
  if (lost_) return false;
  auto* owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
  const xcb_window_t manager = owner ? owner->owner : XCB_NONE;
  std::free(owner);
  if (manager == XCB_NONE) return false;
  if (manager == manager_ && docked_) return true;
  // A window the last tray had is not asked into the new one: it starts afresh.
  destroyWindow();
  width_ = height_ = 0;
  createWindow();
  manager_ = manager;
  // Its end (the tray quitting or dying) is seen as the window's destruction.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection_, manager_, XCB_CW_EVENT_MASK, &mask);
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = manager_;
  m.type = atom("_NET_SYSTEM_TRAY_OPCODE");
  m.data.data32[0] = XCB_CURRENT_TIME;
  m.data.data32[1] = kSystemTrayRequestDock;
  m.data.data32[2] = window_;
  xcb_send_event(connection_, 0, manager_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  xcb_flush(connection_);
  return true;
}

void TrayIcon::undock() {
  wanted_ = false;
  if (!lost_) destroyWindow();
  manager_ = 0;
  setDocked(false);
}

void TrayIcon::setDocked(bool docked) {
  if (docked == docked_) return;
  docked_ = docked;
  if (events_.dockChanged) events_.dockChanged(docked);
}

bool TrayIcon::processEvents() {
  if (lost_) return false;
  while (auto* event = xcb_poll_for_event(connection_)) {
    handle(event);
    std::free(event);
  }
  if (xcb_connection_has_error(connection_)) {
    lost_ = true;
    source_.reset();
    setDocked(false);
    return false;
  }
  xcb_flush(connection_);
  return true;
}

void TrayIcon::processQueuedEvents() {
  if (lost_) return;
  xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_);
  if (!event) return;
  handle(event);
  std::free(event);
  processEvents();  // the rest, and whatever handling it read in turn
}

void TrayIcon::handle(xcb_generic_event_t* event) {
  switch (event->response_type & 0x7F) {
    case XCB_CLIENT_MESSAGE: {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
      // A tray took the selection (anew): the icon goes into it.
      if (m->window == screen_->root && m->format == 32 && m->data.data32[1] == selection_ &&
          m->type == atom("MANAGER") && wanted_)
        dock();
      break;
    }
    case XCB_REPARENT_NOTIFY: {
      auto* r = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
      if (r->window != window_) break;
      embedded_ = r->parent != screen_->root;
      if (!embedded_) {
        // Back on the root: the tray went and its save-set put the icon there; no one wants it there.
        xcb_unmap_window(connection_, window_);
        setDocked(false);
      }
      break;
    }
    case XCB_MAP_NOTIFY: {
      // The tray maps the icon once it has embedded and placed it: it shows from then on.
      if (reinterpret_cast<xcb_map_notify_event_t*>(event)->window == window_ && embedded_) setDocked(true);
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(event);
      // The size is the server's own word only: any client may send a made-up notice (XSendEvent
      // sets the top bit of its type), and a window manager's sent one tells a place, not a size.
      if (c->window == window_ && !(event->response_type & 0x80)) draw(c->width, c->height);
      break;
    }
    case XCB_DESTROY_NOTIFY: {
      auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
      if (d->window == manager_ && manager_) {
        manager_ = 0;
        setDocked(false);
        // Another tray may already hold the selection.
        if (wanted_) dock();
      }
      break;
    }
    case XCB_BUTTON_RELEASE: {
      auto* b = reinterpret_cast<xcb_button_release_event_t*>(event);
      // A click another client made up (XSendEvent) is no one's click.
      if (b->response_type & 0x80) break;
      if (b->event != window_ || b->detail < 1 || b->detail > 3 || !events_.clicked) break;
      // Where the icon lies on the root: the event's root point less its point in the icon
      // (no round trip, and right however deep the tray nests it).
      events_.clicked(b->root_x - b->event_x, b->root_y - b->event_y, width_ > 0 ? width_ : kDefaultSide,
                      height_ > 0 ? height_ : kDefaultSide);
      break;
    }
    default: break;
  }
}

}  // namespace platform::x11
