// The X11 backend's connection: opening the display, the atoms, the event loop that reads the
// server's events and hands each to the facet it concerns (x11_screen_layout.cpp, x11_workspace.cpp,
// x11_window_server.cpp, x11_event_input.cpp, x11_hot_key_grabs.cpp, x11_own_windows.cpp,
// x11_screen_pictures.cpp), the delivery of the queued keys through the taps, and refreshing the whole.
#include "platform/desktop/x11/x11_session.h"

#include <cairo.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>
// The extension's header uses a C++ keyword as a member name.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "platform/desktop/x11/x11_compound_text.h"
#include "platform/desktop/x11/x11_session_internal.h"
#include "platform/desktop/x11/x11_shm.h"
#include "platform/desktop/x11/x11_switch_trace.h"
#include "platform/host/host_information.h"

namespace platform::x11 {

using namespace detail;

namespace {

const char* const kAtomNames[] = {"WM_STATE",        "WM_CHANGE_STATE",  "WM_PROTOCOLS",      "WM_DELETE_WINDOW",
                                  "UTF8_STRING",     "WM_CLIENT_LEADER", "WM_CLIENT_MACHINE", "_KESTRIX_TIME",
                                  "_MOTIF_WM_HINTS", "COMPOUND_TEXT"};

// The shared segment made at connection covers a screen up to this size; larger ones grow it on use.
constexpr size_t kMaxPreparedPixelBytes = size_t(32) << 20;

}  // namespace

// ----- Opening

Result<std::shared_ptr<Desktop>> X11Session::open(const std::string& display) {
  std::shared_ptr<X11Session> session(new X11Session());
  std::string error;
  if (!session->connect(display, error)) return Error("X11", 1, error);
  auto desktop = Desktop::create();
  session->desktop_ = desktop;
  desktop->setBackend(session);
  session->readScreens();
  session->noteActiveWindow();
  session->sync();
  // A panel is at most the screen's size: its pixels' way to the server is made ready now.
  const auto* screen = session->screen_;
  session->shm_->prepare(
      std::min<size_t>(size_t(screen->width_in_pixels) * screen->height_in_pixels * 4, kMaxPreparedPixelBytes));
  return desktop;
}

X11Session* X11Session::of(const Desktop& desktop) { return dynamic_cast<X11Session*>(&desktop.backend()); }

bool X11Session::connect(const std::string& display, std::string& error) {
  int screenNumber = 0;
  connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  const char* shown = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  const std::string name = shown ? shown : "(none)";
  if (xcb_connection_has_error(connection_)) {
    error = "cannot open the X display " + name;
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    error = "the X display " + name + " has no screen " + std::to_string(screenNumber);
    return false;
  }
  screen_ = it.data;
  screenNumber_ = screenNumber;
  root_ = screen_->root;
  for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen_->root_visual) rootVisual_ = v.data;
      if (d.data->depth == 32 && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && !argbVisual_) argbVisual_ = v.data;
    }

  // The shared-memory extension is looked up while the atoms are asked for.
  xcb_prefetch_extension_data(connection_, &xcb_shm_id);
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const char* n : kAtomNames) cookies.push_back(xcb_intern_atom(connection_, 0, uint16_t(std::strlen(n)), n));
  for (size_t i = 0; i < cookies.size(); ++i)
    if (auto* r = xcb_intern_atom_reply(connection_, cookies[i], nullptr)) {
      atoms_[kAtomNames[i]] = r->atom;
      std::free(r);
    }
  compoundText_ = std::make_unique<CompoundTextDecoder>(display);
  shm_ = std::make_unique<SharedPixels>(connection_);
  shm_->ask();
  ewmh_ = std::make_unique<Ewmh>();
  if (!xcb_ewmh_init_atoms_replies(&ewmh_->c, xcb_ewmh_init_atoms(connection_, &ewmh_->c), nullptr)) {
    error = "the X display " + name + " did not answer the window-manager atoms";
    return false;
  }
  ewmh_->ready = true;

  uint8_t xkbBase = 0;
  if (!xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbBase, nullptr) ||
      !keymap_.load(connection_)) {
    error = "the X display " + name + " has no usable keyboard extension (XKB)";
    return false;
  }
  xkbEventBase_ = xkbBase;
  const uint16_t xkbEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  xcb_xkb_select_events(connection_, XCB_XKB_ID_USE_CORE_KBD, xkbEvents, 0, xkbEvents, 0xFF, 0xFF, nullptr);
  // Held keys repeat as presses only, so a repeat never looks like a release.
  xcb_xkb_per_client_flags(connection_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                           XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0);
  if (const auto* randr = xcb_get_extension_data(connection_, &xcb_randr_id); randr && randr->present) {
    randrEventBase_ = randr->first_event;
    xcb_randr_select_input(connection_, root_, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
  }
  const uint32_t rootEvents = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &rootEvents);
  timeWindow_ = xcb_generate_id(connection_);
  const uint32_t timeEvents[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(connection_, 0, timeWindow_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, timeEvents);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  hostName_ = host;
  xcb_flush(connection_);
  // The launch is the user's last action with this process until another comes.
  lastTime_ = serverTime();
  return true;
}

X11Session::~X11Session() {
  // A later session answers for its own screens; without one there is no screen to tell of.
  if (answersMainScreen() == this) {
    setMainScreenProvider(nullptr);
    answersMainScreen() = nullptr;
  }
  for (auto* e : heldEvents_) std::free(e);
  if (connection_) {
    if (!xcb_connection_has_error(connection_)) releaseGrabs();
    shm_.reset();
    if (cairoDevice_) {
      cairo_device_finish(cairoDevice_);
      cairo_device_destroy(cairoDevice_);
    }
    ewmh_.reset();
    xcb_disconnect(connection_);
  }
}

xcb_atom_t X11Session::atom(const char* name) {
  auto it = atoms_.find(name);
  return it == atoms_.end() ? xcb_atom_t(XCB_ATOM_NONE) : it->second;
}

int X11Session::fd() const { return xcb_get_file_descriptor(connection_); }

bool X11Session::connectionLost() const { return lost_ || xcb_connection_has_error(connection_); }

// ----- Reading the session again

void X11Session::refresh() {
  readScreens();
  sync();
}

// ----- Requests to the window manager

void X11Session::sendClientMessage(xcb_window_t window, xcb_atom_t type, uint32_t d0, uint32_t d1, uint32_t d2,
                                   uint32_t d3, xcb_window_t to) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = window;
  e.type = type;
  e.data.data32[0] = d0;
  e.data.data32[1] = d1;
  e.data.data32[2] = d2;
  e.data.data32[3] = d3;
  if (to)
    xcb_send_event(connection_, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  else
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
}

// ----- Events

xcb_timestamp_t X11Session::timestamp() { return lastTime_; }

void X11Session::userAskedNow() {
  if (const xcb_timestamp_t now = serverTime(); now != XCB_CURRENT_TIME) lastTime_ = now;
}

xcb_timestamp_t X11Session::serverTime() {
  if (!timeWindow_ || connectionLost()) return XCB_CURRENT_TIME;
  // Appending nothing to a property changes nothing, but the server stamps the notice it sends.
  const xcb_atom_t property = atom("_KESTRIX_TIME");
  xcb_change_property(connection_, XCB_PROP_MODE_APPEND, timeWindow_, property, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(connection_);
  // Every other event read meanwhile is kept, in order, for processEvents().
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
    auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
    if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && p->window == timeWindow_) {
      const xcb_timestamp_t time = p->time;
      std::free(event);
      return time;
    }
    heldEvents_.push_back(event);
  }
  return XCB_CURRENT_TIME;
}

bool X11Session::eventsWaiting() {
  if (connectionLost()) return false;
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) heldEvents_.push_back(event);
  return !heldEvents_.empty();
}

bool X11Session::processEvents() {
  // Waiting for a reply (reading the clients, grabbing, drawing) reads the events that came
  // meanwhile into xcb's own queue, where the descriptor no longer shows them. They are taken here
  // too, pass after pass, so a key released during that work is never left waiting for the next
  // event. The passes are bounded: under a stream of events the descriptor stays readable anyway.
  for (int pass = 0; pass < 64; ++pass) {
    if (connectionLost()) return false;
    bool any = false;
    while (!heldEvents_.empty()) {
      xcb_generic_event_t* event = heldEvents_.front();
      heldEvents_.pop_front();
      handle(event);
      std::free(event);
      any = true;
    }
    while (xcb_generic_event_t* event =
               pass == 0 ? xcb_poll_for_event(connection_) : xcb_poll_for_queued_event(connection_)) {
      handle(event);
      std::free(event);
      any = true;
    }
    // Events the taps posted while they ran (the modifiers as a new grab found them) count too.
    const auto d = desktop_.lock();
    if (pass > 0 && !any && !(d && d->input().pendingEventCount() > 0)) break;
    if (xcb_connection_has_error(connection_)) {
      lost_ = true;
      // Nothing can be inspected or grabbed any more.
      if (d) d->setProcessTrusted(false);
      return false;
    }
    if (dirty_) {
      sync();
      switch_trace::mark("passSync");
    }
    if (d && d->input().pendingEventCount() > 0) {
      switch_trace::mark("dispatch");
      const auto start = Clock::now();
      dispatching_ = true;
      d->input().dispatchPendingEvents();
      dispatching_ = false;
      lastDeliveryMicros_ = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      switch_trace::mark("dispatched");
      takeGrabAtKey();
      // A trigger that started no switch (no tap, or the taps let it pass) leaves the keyboard
      // with nobody to give it back: it goes back now.
      if (keyboardGrabbed_ && !anyPanelUp() && !d->input().switchInProgress()) ungrabKeyboard();
    }
    takeGrabAtKey();
    // What the keys of this pass asked holds for the panels they brought up, not for later ones.
    forgetAskedAtKey();
    // Events the taps or the grab's answer posted meanwhile (a modifier let go before the grab
    // held) change the panels first: a panel the next pass orders out is never mapped.
    if (d && d->input().pendingEventCount() > 0) continue;
    showPanels();
    xcb_flush(connection_);
  }
  showPanels();
  xcb_flush(connection_);
  return !connectionLost();
}

void X11Session::handle(xcb_generic_event_t* event) {
  if (!panels_.empty() && handleOwnWindowEvent(event)) return;
  const uint8_t type = event->response_type & 0x7F;
  switch (type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
      // The pointer as the key went down: the switcher shows on the screen under it.
      if (k->same_screen) notePointer(k->root_x, k->root_y);
      if (type == XCB_KEY_PRESS && !anyPanelUp()) switch_trace::begin();
      handleKey(type == XCB_KEY_PRESS, k->detail, k->state, k->time);
      return;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (p->window == root_) {
        if (p->atom == ewmh_->c._NET_ACTIVE_WINDOW) {
          noteActiveWindow(false, p->time);
        } else if (p->atom == ewmh_->c._NET_WORKAREA || p->atom == ewmh_->c._NET_CURRENT_DESKTOP) {
          readScreens();
          if (p->atom == ewmh_->c._NET_CURRENT_DESKTOP) noteDesktopChanged(p->time);
        } else if (p->atom == ewmh_->c._NET_CLIENT_LIST || p->atom == ewmh_->c._NET_CLIENT_LIST_STACKING) {
          dirty_ = true;
        }
      } else if (readsProperty(p->atom)) {
        // Only this window's properties are read again.
        facts_.erase(p->window);
        dirty_ = true;
      } else if (p->atom == ewmh_->c._NET_WM_ICON) {
        icons_.erase(p->window);
      }
      return;
    }
    case XCB_DESTROY_NOTIFY:
      facts_.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
      watched_.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
      icons_.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
      serverPids_.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
      dirty_ = true;
      return;
    case XCB_UNMAP_NOTIFY:
    case XCB_MAP_NOTIFY:  // back from the iconified state: where it is now counts
    case XCB_CONFIGURE_NOTIFY:
      if (reinterpret_cast<xcb_configure_notify_event_t*>(event)->window == root_) readScreens();
      dirty_ = true;
      return;
    case XCB_MAPPING_NOTIFY: keymapChanged(); return;
    default: break;
  }
  if (handleRawKey(event)) return;
  if (xkbEventBase_ && type == xkbEventBase_) {
    keymapChanged();
  } else if (randrEventBase_ && type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    readScreens();
  }
}

// ----- Letting go

void X11Session::releaseGrabs() {
  watchTriggerDelivery(false);
  for (const auto& g : triggerGrabs_) ungrabKey(g);
  triggerGrabs_.clear();
  for (const auto& [combination, g] : hotKeyGrabs_) ungrabKey(g);
  hotKeyGrabs_.clear();
  for (auto& [window, panel] : panels_) destroyPanel(*panel);
  panels_.clear();
  if (sparePanel_) destroyPanel(*sparePanel_);
  sparePanel_.reset();
  keyboardHold_ = 0;  // its window went with the panels
  ungrabKeyboard();
  xcb_flush(connection_);
}

}  // namespace platform::x11
