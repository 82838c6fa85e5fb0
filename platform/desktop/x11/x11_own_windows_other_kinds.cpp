// The X11 backend's own windows other than panels: ordinary windows and dialogs as top-level windows
// the window manager frames, places, moves and closes (they never take the whole keyboard),
// pop-up menus as override-redirect windows that hold the pointer and keyboard while open, and
// tool tips as override-redirect windows that take no input. They are drawn as the panels are
// (x11_own_windows.cpp); their pointer and key events go to the window. A dialog of a window is left
// to the window manager (it is transient for that window); one of no window of ours goes to the
// middle of the screen with the pointer.
#include <unistd.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/desktop/event_monitor.h"
#include "platform/desktop/view.h"
#include "platform/desktop/window.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"

namespace platform::x11 {

using namespace detail;

namespace {

constexpr uint32_t kOwnWindowEvents =
    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
    XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_FOCUS_CHANGE;

// The ICCCM hints: whether the window takes the keyboard from the window manager, and that it
// opens as a normal window. No WM_TAKE_FOCUS is offered, so without input it is never focused.
void writeWmHints(xcb_connection_t* connection, xcb_window_t window, bool input) {
  xcb_icccm_wm_hints_t hints{};
  xcb_icccm_wm_hints_set_input(&hints, input ? 1 : 0);
  xcb_icccm_wm_hints_set_normal(&hints);
  xcb_icccm_set_wm_hints(connection, window, &hints);
}

// _NET_WM_ICON: width, height, then the rows as ARGB words (not premultiplied).
std::vector<uint32_t> iconWords(const Image& icon) {
  const int w = icon.pixelWidth(), h = icon.pixelHeight();
  if (!icon.isValid() || w <= 0 || h <= 0 || w > 512 || h > 512) return {};
  std::vector<uint32_t> words{uint32_t(w), uint32_t(h)};
  words.reserve(2 + size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Color c = icon.pixel(x, y);
      auto byte = [](double v) { return uint32_t(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
      words.push_back(byte(c.alpha) << 24 | byte(c.red) << 16 | byte(c.green) << 8 | byte(c.blue));
    }
  return words;
}

}  // namespace

MouseEvent X11Session::mouseEventIn(const Window& window, int x, int y, uint16_t state) const {
  // X counts down from the window's top; the window's base space counts up from its bottom.
  MouseEvent e;
  e.locationInWindow = {double(x), window.frame().height() - double(y)};
  e.modifierFlags = flagsOfXState(state);
  return e;
}

void X11Session::orderOwnWindowFront(Window& window) {
  const Rect f = window.frame();
  int x = rootX(f.minX()), y = rootY(f.maxY());
  const int w = std::max(1, int(f.width() + 0.5)), h = std::max(1, int(f.height() + 0.5));
  auto& shown = panels_[&window];
  bool moved = false;  // kept inside the usable area: the owner hears of it at the end
  if (!shown) {
    shown = std::make_unique<Panel>();
    shown->kind = window.kind();
    shown->unasked = window.comesUnasked();
    shown->width = w, shown->height = h;
    shown->window = xcb_generate_id(connection_);
    const bool menu = window.kind() == WindowKind::Menu, tip = window.kind() == WindowKind::ToolTip;
    if (!menu && !tip) chooseDesktop(window, *shown);
    // A dialog of no window of ours (or of one the user is not on the desktop of) is centred in the
    // main screen's usable area; one of a window is left to the window manager, which puts it over
    // that window.
    shown->standalone = window.kind() == WindowKind::Dialog && !shown->transientFor;
    if (shown->standalone) placeStandaloneDialog(w, h, x, y);
    if (shown->kind == WindowKind::Ordinary) openOnPointerScreen(w, h, x, y);
    const int askedX = x, askedY = y;
    if (placedByUs(*shown)) keepInsideWorkArea(*shown, w, h, x, y);
    // A tool tip takes no input: the pointer's events go on to the window below it. A window the
    // window manager frames hears what the frame adds around it (a property the manager sets).
    const bool managed = !menu && !tip;
    const uint32_t values[] = {screen_->white_pixel, 0, menu || tip ? 1u : 0u,
                               tip ? uint32_t(XCB_EVENT_MASK_EXPOSURE)
                                   : kOwnWindowEvents | (managed ? uint32_t(XCB_EVENT_MASK_PROPERTY_CHANGE) : 0u)};
    xcb_create_window(connection_, screen_->root_depth, shown->window, root_, int16_t(x), int16_t(y), uint16_t(w),
                      uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    shown->depth = screen_->root_depth;
    shown->x = shown->placedX = x, shown->y = shown->placedY = y;
    setOwnWindowProperties(window, *shown);
    if (managed) askFrameExtents(shown->window);
    moved = x != askedX || y != askedY;
  } else if (shown->mapped) {
    // Already up: brought to the front and given the focus, as the user asked for it again.
    if (shown->kind == WindowKind::Menu || shown->kind == WindowKind::ToolTip) {
      const uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(connection_, shown->window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    } else {
      askActivation(shown->window, {}, true);
      if (shown->kind == WindowKind::Ordinary) keepDialogsInFront(*shown);
    }
  }
  shown->needsDraw = true;
  if (!dispatching_) showPanels();
  if (shown->kind == WindowKind::Menu) grabForMenu(*shown);
  xcb_flush(connection_);
  if (moved) tellMovedTo(window, x, y);
}

void X11Session::letTakeInput(xcb_window_t xWindow) {
  Window* window = ownWindowOf(xWindow);
  if (!window) return;
  Panel& shown = *panels_.at(window);
  if (!shown.inputWithheld || shown.destroyed) return;
  shown.inputWithheld = false;
  writeWmHints(connection_, shown.window, true);
}

void X11Session::ownWindowGone(Window& window) {
  const auto it = panels_.find(&window);
  if (it == panels_.end() || it->second->destroyed) return;
  Panel& gone = *it->second;
  gone.destroyed = true;
  // The server let go of the grabs on it with it.
  if (gone.window == menuGrab_) menuGrab_ = 0;
  if (gone.window == keyboardHold_) keyboardHold_ = 0;
  // Its owner hears of it as of a close (the preferences keep what was typed, an alert is
  // cancelled), and so it is shown anew when it is asked for next.
  if ((gone.kind == WindowKind::Ordinary || gone.kind == WindowKind::Dialog) && window.isVisible())
    window.performClose();
  // Still up for the core: what was known of the X window goes, and a new one is made.
  const auto still = panels_.find(&window);
  if (still == panels_.end() || !still->second->destroyed) return;
  destroyPanel(*still->second);
  panels_.erase(still);
  if (window.isVisible()) windowOrderedFront(window);
  xcb_flush(connection_);
}

void X11Session::keepDialogsInFront(const Panel& shown) {
  // A window manager puts a window that comes up, or is asked for, above the rest: what's new
  // coming up on its timer would hide the update alert that waits for its answer. Not every
  // window manager keeps a dialog above the other windows of its program (fluxbox does not), so
  // the dialogs are asked to the front again, after the request that brought the window. That
  // holds for this once; what brings the window up later (a click on its title bar, a taskbar's
  // request) goes to the window manager alone, which keeps a dialog above the window it is
  // transient for: a dialog of no window of ours is made so for this one, as one of a window is
  // for its own.
  moveStandaloneDialogs(0, shown.window);
  for (const auto& [window, panel] : panels_)
    if (panel.get() != &shown && panel->kind == WindowKind::Dialog && panel->mapped)
      askActivation(panel->window, {}, true);
}

void X11Session::moveStandaloneDialogs(xcb_window_t from, xcb_window_t to) {
  for (const auto& [window, panel] : panels_) {
    if (!panel->standalone || panel->window == to || (from && panel->transientFor != from)) continue;
    if (panel->transientFor == to) continue;
    panel->transientFor = to;
    if (to)
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, panel->window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW,
                          32, 1, &to);
    else
      xcb_delete_property(connection_, panel->window, XCB_ATOM_WM_TRANSIENT_FOR);
  }
}

void X11Session::chooseDesktop(const Window& window, Panel& shown) {
  const xcb_window_t parent = window.kind() == WindowKind::Dialog && window.parentWindow()
                                  ? xWindowOf(*window.parentWindow())
                                  : xcb_window_t(XCB_WINDOW_NONE);
  // Asked in one trip: the user may have gone to another desktop since any notice came.
  const auto currentCookie = request(connection_, root_, ewmh_->c._NET_CURRENT_DESKTOP, 1);
  const auto countCookie = request(connection_, root_, ewmh_->c._NET_NUMBER_OF_DESKTOPS, 1);
  const auto parentCookie =
      parent ? request(connection_, parent, ewmh_->c._NET_WM_DESKTOP, 1) : xcb_get_property_cookie_t{};
  const Property current = reply(connection_, currentCookie), count = reply(connection_, countCookie);
  const uint32_t parentDesktop = parent ? reply(connection_, parentCookie).word(kAllDesktops) : kAllDesktops;
  const auto desktop = existingDesktop(current, count);
  if (!desktop) {
    // No desktops kept (every window is where the user is), or a number no desktop has: the
    // window manager knows where the user is, and puts the window there.
    shown.transientFor = parent;
    return;
  }
  shown.desktop = *desktop;
  // A dialog of a window on another desktop is not about what the user looks at: it opens on its
  // own rather than over that window, since a window manager keeps a dialog on the desktop of the
  // window it is transient for (and leaves the focus where it is when that window is elsewhere).
  shown.transientFor = onDesktop(parentDesktop, *shown.desktop) ? parent : xcb_window_t(XCB_WINDOW_NONE);
}

std::optional<Screen> X11Session::pointerScreen() {
  // The user looks where the pointer is: its screen is asked now, not taken from the last key.
  if (auto* p = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr)) {
    if (p->same_screen) notePointer(p->root_x, p->root_y);
    std::free(p);
  }
  auto d = desktop_.lock();
  if (!d) return std::nullopt;
  std::optional<Screen> screen = d->screenLayout().mainScreen();
  for (const auto& s : d->screenLayout().screens())
    if (s.frame.contains(d->screenLayout().mouseLocation())) screen = s;
  return screen;
}

void X11Session::placeStandaloneDialog(int w, int h, int& x, int& y) {
  const auto screen = pointerScreen();
  if (!screen) return;
  const Rect v = screen->visibleFrame;
  x = rootX(v.minX() + (v.width() - w) / 2), y = rootY(v.maxY() - (v.height() - h) / 2);
}

void X11Session::setOwnWindowProperties(const Window& window, Panel& shown) {
  const xcb_window_t xw = shown.window;
  const xcb_atom_t utf8 = atom("UTF8_STRING");
  const std::string title = window.title();
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, ewmh_->c._NET_WM_NAME, utf8, 8, uint32_t(title.size()),
                      title.data());
  // The old name property is Latin-1: a title that is not plain ASCII is left to the one above.
  if (std::all_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(title.size()), title.data());
  static constexpr char kClass[] = "kestrix\0Kestrix";  // instance, then class, each ended by a NUL
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass,
                      kClass);
  const uint32_t pid = uint32_t(::getpid());
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, ewmh_->c._NET_WM_PID, XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, atom("WM_CLIENT_MACHINE"), XCB_ATOM_STRING, 8,
                      uint32_t(hostName_.size()), hostName_.data());
  xcb_atom_t type = ewmh_->c._NET_WM_WINDOW_TYPE_NORMAL;
  if (shown.kind == WindowKind::Dialog) type = ewmh_->c._NET_WM_WINDOW_TYPE_DIALOG;
  if (shown.kind == WindowKind::Menu) type = ewmh_->c._NET_WM_WINDOW_TYPE_POPUP_MENU;
  if (shown.kind == WindowKind::ToolTip) type = ewmh_->c._NET_WM_WINDOW_TYPE_TOOLTIP;
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, ewmh_->c._NET_WM_WINDOW_TYPE, XCB_ATOM_ATOM, 32, 1,
                      &type);
  if (shown.kind == WindowKind::Menu || shown.kind == WindowKind::ToolTip) return;  // no window manager sees it

  // A window nobody asked for at this moment leaves the focus where it is: a user time of 0 tells
  // the window manager the user has not acted in it. Without one, it would take the keys the user
  // types into another window (and a space meant there would press its default button).
  if (shown.unasked) {
    const uint32_t never = 0;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, ewmh_->c._NET_WM_USER_TIME, XCB_ATOM_CARDINAL, 32, 1,
                        &never);
  }

  // It opens on the desktop the user is on now. Left unsaid, a window manager puts a window where
  // it likes: a dialog on the desktop of the window it is transient for, which the user may have left.
  if (shown.desktop)
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, ewmh_->c._NET_WM_DESKTOP, XCB_ATOM_CARDINAL, 32, 1,
                        &*shown.desktop);

  // The close button asks us (and the window's own close path decides) rather than killing us.
  const xcb_atom_t protocols[] = {atom("WM_DELETE_WINDOW")};
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1, protocols);
  // A window manager that focuses every new window (fluxbox by default, which weighs no user time)
  // leaves one that takes no input where it is: an unasked window opens so, and takes input again
  // once the window manager has mapped it (handleOwnWindowEvent), so a click into it gives it the keys.
  shown.inputWithheld = shown.unasked;
  writeWmHints(connection_, xw, !shown.inputWithheld);
  setSizeHints(window, shown);
  if (shown.kind == WindowKind::Dialog && shown.transientFor)
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                        &shown.transientFor);
  const auto icon = iconWords(window.icon());
  if (!icon.empty())
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, xw, ewmh_->c._NET_WM_ICON, XCB_ATOM_CARDINAL, 32,
                        uint32_t(icon.size()), icon.data());
}

void X11Session::setSizeHints(const Window& window, const Panel& shown) {
  xcb_size_hints_t hints{};
  // Where the window asks to be is where it is (its own top-left corner, not its frame's): so a
  // position remembered from one showing puts it back at the same place the next.
  const bool placedByManager = shown.kind == WindowKind::Dialog && !shown.standalone;
  if (!placedByManager) xcb_icccm_size_hints_set_position(&hints, 1, shown.x, shown.y);
  xcb_icccm_size_hints_set_size(&hints, 1, shown.width, shown.height);
  // A window whose content follows a resize has its limits; any other keeps its one size.
  auto pixels = [](double v) { return int32_t(std::clamp(v, 1.0, 32767.0) + 0.5); };
  if (const auto min = window.minSize()) {
    xcb_icccm_size_hints_set_min_size(&hints, pixels(min->width), pixels(min->height));
    const Size max = window.maxSize().value_or(Size{32767, 32767});
    xcb_icccm_size_hints_set_max_size(&hints, pixels(max.width), pixels(max.height));
  } else {
    xcb_icccm_size_hints_set_min_size(&hints, shown.width, shown.height);
    xcb_icccm_size_hints_set_max_size(&hints, shown.width, shown.height);
  }
  xcb_icccm_size_hints_set_win_gravity(&hints, XCB_GRAVITY_STATIC);
  xcb_icccm_set_wm_normal_hints(connection_, shown.window, &hints);
  // Equal limits alone do not keep every window manager from offering to maximise (openbox still
  // does): the Motif hints name the functions a window of one size has (move, minimise, close),
  // and leave its decorations to the window manager.
  enum : uint32_t { kFunctionsGiven = 1, kResize = 2, kMove = 4, kMinimize = 8, kMaximize = 16, kClose = 32 };
  const bool fixed = !window.minSize() || (window.maxSize() && window.maxSize()->width <= window.minSize()->width &&
                                           window.maxSize()->height <= window.minSize()->height);
  const uint32_t functions = fixed ? (kMove | kMinimize | kClose) : (kResize | kMove | kMinimize | kMaximize | kClose);
  const uint32_t motif[5] = {kFunctionsGiven, functions, 0, 0, 0};  // flags, functions, decorations, input, status
  const xcb_atom_t motifAtom = atom("_MOTIF_WM_HINTS");
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, shown.window, motifAtom, motifAtom, 32, 5, motif);
}

void X11Session::grabForMenu(const Panel& menu) {
  if (menuGrab_ == menu.window) return;
  // The menu is mapped (showPanels) before its grabs: a grab on an unmapped window fails.
  const auto pointer =
      xcb_grab_pointer(connection_, 1, menu.window,
                       XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
  const auto keyboard =
      xcb_grab_keyboard(connection_, 1, menu.window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  auto* p = xcb_grab_pointer_reply(connection_, pointer, nullptr);
  auto* k = xcb_grab_keyboard_reply(connection_, keyboard, nullptr);
  if ((p && p->status == XCB_GRAB_STATUS_SUCCESS) || (k && k->status == XCB_GRAB_STATUS_SUCCESS))
    menuGrab_ = menu.window;
  std::free(p);
  std::free(k);
}

void X11Session::windowHoldsKeyboard(Window& window, bool hold) {
  const auto it = panels_.find(&window);
  const xcb_window_t xWindow = it == panels_.end() ? 0 : it->second->window;
  if (hold) {
    keyboardHold_ = xWindow;
    holdKeyboardAgain();
  } else if (xWindow == keyboardHold_) {
    keyboardHold_ = 0;
    // A menu or a switch that has the keyboard keeps it.
    if (!menuGrab_ && !keyboardGrabbed_) xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
  }
  xcb_flush(connection_);
}

void X11Session::holdKeyboardAgain() {
  if (!keyboardHold_ || menuGrab_ || keyboardGrabbed_) return;
  // Events for this process's other windows (an alert, a menu) still reach them (owner events).
  // Refused (another client holds the keyboard now, the window is not viewable yet): the window
  // hears what is not taken elsewhere, as any window does.
  std::free(xcb_grab_keyboard_reply(
      connection_,
      xcb_grab_keyboard(connection_, 1, keyboardHold_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr));
}

// Keys, buttons and pointer motion that another client made up (XSendEvent, which sets the top
// bit of the event's type) come from no device: any program on the display could answer our
// alerts or choose in our menus with them. Such events for our windows are not theirs to take.
bool X11Session::isSentInputForOwnWindow(const xcb_generic_event_t* event) const {
  if (!(event->response_type & 0x80)) return false;
  switch (event->response_type & 0x7F) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
    case XCB_MOTION_NOTIFY:
      // The five share one layout: the window the event is for sits in the same place.
      return ownWindowOf(reinterpret_cast<const xcb_key_press_event_t*>(event)->event) != nullptr;
    default: return false;
  }
}

bool X11Session::handleOwnWindowEvent(xcb_generic_event_t* event) {
  const uint8_t type = event->response_type & 0x7F;
  if (isSentInputForOwnWindow(event)) return true;  // dropped: no one pressed anything
  switch (type) {
    case XCB_CLIENT_MESSAGE: {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
      Window* window = ownWindowOf(m->window);
      if (!window || m->type != atom("WM_PROTOCOLS") || m->format != 32) return false;
      if (m->data.data32[0] == atom("WM_DELETE_WINDOW")) window->performClose();
      return true;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
      Window* window = ownWindowOf(p->window);
      if (!window) return false;
      if (p->atom == ewmh_->c._NET_FRAME_EXTENTS && p->state == XCB_PROPERTY_NEW_VALUE)
        frameExtentsChanged(*window, *panels_.at(window));
      return true;
    }
    case XCB_CONFIGURE_NOTIFY: {
      auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(event);
      Window* window = ownWindowOf(c->window);
      if (!window) return false;
      Panel& shown = *panels_.at(window);
      if (shown.kind != WindowKind::Ordinary && shown.kind != WindowKind::Dialog) return true;
      // The window manager's frame holds the window: where it lies on the root is asked.
      auto* t = xcb_translate_coordinates_reply(
          connection_, xcb_translate_coordinates(connection_, c->window, root_, 0, 0), nullptr);
      if (!t) return true;
      const int x = t->dst_x, y = t->dst_y;
      std::free(t);
      if (ownWindowOf(c->window) != window) return true;  // it went while we asked
      // The size is the server's own word only. A notice another client made up (XSendEvent sets
      // the top bit of its type) may carry any size; the window manager sends one of its own when
      // it moves a window without resizing it (ICCCM), and its place is the one asked above.
      const bool sent = event->response_type & 0x80;
      const int width = sent ? shown.width : c->width, height = sent ? shown.height : c->height;
      const bool resized = width != shown.width || height != shown.height;
      if (x == shown.x && y == shown.y && !resized) return true;
      shown.x = x, shown.y = y;
      if (resized) {
        shown.width = width, shown.height = height;
        // The picture is made again at the new size (the old one would be cut or stretched).
        if (shown.pixmap) {
          const uint32_t none = XCB_BACK_PIXMAP_NONE;
          xcb_change_window_attributes(connection_, shown.window, XCB_CW_BACK_PIXMAP, &none);
          xcb_free_pixmap(connection_, shown.pixmap);
          shown.pixmap = 0;
        }
        shown.needsDraw = true;
      }
      // The window's own frame is no larger than the screens, whatever its size on the server:
      // its views are laid out, and its owner told (and it may keep it), for what can be seen.
      const Size largest = largestVisibleSize();
      const double w = std::min<double>(width, largest.width), h = std::min<double>(height, largest.height);
      window->frameChangedOnScreen(Rect(x - originLeft_, originHeight() - y - h, w, h));
      return true;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
      // An open menu takes every key: its grab still reports keys to the focused window when
      // that window is another of ours (the preferences under a colour chooser, say).
      Window* window = ownWindowOf(menuGrab_ ? menuGrab_ : k->event);
      if (!window) return false;
      const bool press = type == XCB_KEY_PRESS;
      const uint32_t keysym = keymap_.keysymOf(k->detail);
      const auto key = keymap_.virtualKeyOf(k->detail);
      std::optional<CGEvent> e;
      if (const CGEventFlags modifier = modifierFlagOfKeysym(keysym)) {
        // The state is the one before this key: the modifier joins it or leaves it.
        if (modifier == kCGEventFlagMaskAlphaShift) return true;
        const CGEventFlags before = flagsOfXState(k->state);
        e = CGEvent::flagsChanged(press ? (before | modifier) : (before & ~modifier), key.value_or(0));
      } else if (key) {
        e = CGEvent::keyboard(*key, press, flagsOfXState(k->state));
      }
      if (!e) return true;
      lastTime_ = k->time;
      // The process's own monitors hear the keys of its windows first.
      if (!runLocalEventMonitors(*e)) window->handleKeyEvent(*e);
      return true;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
      Window* window = ownWindowOf(b->event);
      if (!window) return false;
      lastTime_ = b->time;
      int x = b->event_x, y = b->event_y;
      // A press on another of our windows while a menu is open is a press outside the menu (the
      // grab reports it to that window): the menu hears it, and closes.
      if (Window* menu = menuGrab_ ? ownWindowOf(menuGrab_) : nullptr;
          menu && menu != window && window->kind() != WindowKind::Menu) {
        const Panel& open = *panels_.at(menu);
        window = menu, x = b->root_x - open.x, y = b->root_y - open.y;
      }
      MouseEvent e = mouseEventIn(*window, x, y, b->state);
      const bool press = type == XCB_BUTTON_PRESS;
      // Buttons 4 to 7 are the wheel's steps (up, down, left, right), each sent as a press.
      if (b->detail >= 4 && b->detail <= 7) {
        if (!press) return true;
        e.deltaY = b->detail == 4 ? 1 : b->detail == 5 ? -1 : 0;
        e.deltaX = b->detail == 6 ? -1 : b->detail == 7 ? 1 : 0;
        window->scrollWheel(e);
      } else if (b->detail == 1) {
        e.type = press ? kCGEventLeftMouseDown : kCGEventLeftMouseUp;
        if (press)
          window->mouseDown(e);
        else
          window->mouseUp(e);
      }
      return true;
    }
    case XCB_MOTION_NOTIFY: {
      auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(event);
      Window* window = ownWindowOf(m->event);
      if (!window) return false;
      MouseEvent e = mouseEventIn(*window, m->event_x, m->event_y, m->state);
      if (m->state & XCB_BUTTON_MASK_1) {
        e.type = kCGEventLeftMouseDragged;
        window->mouseDragged(e);
      } else {
        window->mouseMoved(e);
      }
      return true;
    }
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
      auto* c = reinterpret_cast<xcb_enter_notify_event_t*>(event);
      Window* window = ownWindowOf(c->event);
      if (!window) return false;
      const MouseEvent e = mouseEventIn(*window, c->event_x, c->event_y, c->state);
      if (type == XCB_ENTER_NOTIFY)
        window->mouseMoved(e);
      else
        window->mouseExited(e);
      return true;
    }
    case XCB_FOCUS_OUT: {
      auto* f = reinterpret_cast<xcb_focus_out_event_t*>(event);
      Window* window = ownWindowOf(f->event);
      if (!window) return false;
      // The focus went to another window for good (not for a passing grab, nor to a child); while
      // a grab holds the keyboard (ours, for a recorder) the focus moves all the same.
      if ((f->mode == XCB_NOTIFY_MODE_NORMAL || f->mode == XCB_NOTIFY_MODE_WHILE_GRABBED) &&
          f->detail != XCB_NOTIFY_DETAIL_INFERIOR && f->detail != XCB_NOTIFY_DETAIL_POINTER)
        window->resignKeyWindow();
      return true;
    }
    case XCB_DESTROY_NOTIFY: {
      // Ours are forgotten before this process destroys them: one still known went by another
      // client's hand.
      Window* window = ownWindowOf(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
      if (!window) return false;
      ownWindowGone(*window);
      return true;
    }
    case 0: {
      // An error about a window of ours that is no more: one that hears no structure events (a
      // panel, a tool tip) learns of its end only so.
      auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
      if (error->error_code != XCB_WINDOW && error->error_code != XCB_DRAWABLE) return false;
      Window* window = ownWindowOf(error->resource_id);
      if (!window) return false;
      ownWindowGone(*window);
      return true;
    }
    case XCB_MAP_NOTIFY: {
      // The window manager's own notice of this map came before any change made now, and it
      // focuses a new window (or not) as it handles that notice, with the hint it read before: an
      // unasked window may take input from here on.
      const xcb_window_t mapped = reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
      if (!ownWindowOf(mapped)) return false;
      letTakeInput(mapped);
      xcb_flush(connection_);
      return true;
    }
    case XCB_EXPOSE:
    case XCB_REPARENT_NOTIFY:
    case XCB_FOCUS_IN: {
      // Drawing is the background pixmap's: these are only kept from the code that follows
      // other clients' windows.
      xcb_window_t about = 0;
      if (type == XCB_EXPOSE)
        about = reinterpret_cast<xcb_expose_event_t*>(event)->window;
      else if (type == XCB_REPARENT_NOTIFY)
        about = reinterpret_cast<xcb_reparent_notify_event_t*>(event)->window;
      else
        about = reinterpret_cast<xcb_focus_in_event_t*>(event)->event;
      return ownWindowOf(about) != nullptr;
    }
    default: return false;
  }
}

}  // namespace platform::x11
