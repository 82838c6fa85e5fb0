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

#include "platform/desktop/window.h"
#include "platform/desktop/x11/x11_client_pid.h"
#include "platform/host/host_information.h"
#include "platform/desktop/x11/x11_compound_text.h"
#include "platform/desktop/x11/x11_properties.h"
#include "platform/desktop/x11/x11_session_internal.h"
#include "platform/desktop/x11/x11_shm.h"
#include "platform/desktop/x11/x11_switch_trace.h"

namespace platform::x11 {

using namespace detail;

namespace {

const char* const kAtomNames[] = {"WM_STATE",        "WM_CHANGE_STATE",  "WM_PROTOCOLS",      "WM_DELETE_WINDOW",
                                  "UTF8_STRING",     "WM_CLIENT_LEADER", "WM_CLIENT_MACHINE", "_KESTRIX_TIME",
                                  "_MOTIF_WM_HINTS", "COMPOUND_TEXT"};

// At most this many 32-bit words of an icon are read (a 512×512 icon and its smaller sizes).
constexpr uint32_t kIconWords = 512 * 512 + 256 * 256 + 64 * 64 + 8;
// The largest cell the switcher's panel draws an icon in, in device pixels (one a point on X): an
// application's icon is the smallest of its sizes at least this large, so it is only ever shrunk.
constexpr int kIconSize = 200;
// The shared segment made at connection covers a screen up to this size; larger ones grow it on use.
constexpr size_t kMaxPreparedPixelBytes = size_t(32) << 20;

// The session whose screens the machine's facts report (main thread only, as sessions are).
X11Session*& answersMainScreen() {
  static X11Session* session = nullptr;
  return session;
}

Color letterColour(const std::string& key) {
  const size_t h = std::hash<std::string>{}(key);
  return Color{0.25 + (h % 7) * 0.08, 0.3 + (h / 7 % 5) * 0.1, 0.45 + (h / 35 % 4) * 0.1, 1};
}

std::string firstLetter(const std::string& name) {
  if (name.empty()) return "?";
  size_t n = 1;
  const auto c = static_cast<unsigned char>(name[0]);
  if (c >= 0xF0)
    n = 4;
  else if (c >= 0xE0)
    n = 3;
  else if (c >= 0xC0)
    n = 2;
  std::string s = name.substr(0, n);
  if (n == 1) s[0] = static_cast<char>(std::toupper(c));
  return s;
}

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

// ----- Screens

double X11Session::originHeight() const { return originBottom_ > 0 ? originBottom_ : screen_->height_in_pixels; }

void X11Session::notePointer(int rootX, int rootY) {
  if (auto d = desktop_.lock()) d->setMouseLocation(Point{rootX - originLeft_, originBottom_ - rootY});
}

void X11Session::readScreens() {
  auto d = desktop_.lock();
  if (!d) return;
  struct Monitor {
    Rect rect;  // root coordinates
    bool primary;
  };
  std::vector<Monitor> monitors;
  if (randrEventBase_) {
    auto* r = xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root_, 1), nullptr);
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it))
        if (it.data->width > 0 && it.data->height > 0)
          monitors.push_back({Rect(it.data->x, it.data->y, it.data->width, it.data->height), it.data->primary != 0});
      std::free(r);
    }
  }
  if (monitors.empty()) monitors.push_back({Rect(0, 0, screen_->width_in_pixels, screen_->height_in_pixels), true});
  // The usable area: _NET_WORKAREA of the current desktop (each desktop has its own), clipped to
  // each monitor.
  Rect work(0, 0, screen_->width_in_pixels, screen_->height_in_pixels);
  const Property current = reply(connection_, request(connection_, root_, ewmh_->c._NET_CURRENT_DESKTOP, 1));
  currentDesktop_ = current.word(kAllDesktops);
  const uint32_t desktop = std::min<uint32_t>(current.word(), 1023);
  const Property area = reply(connection_, request(connection_, root_, ewmh_->c._NET_WORKAREA, 4 * (desktop + 1)));
  if (area.has(32) && area.count() >= 4) {
    const auto* v = area.data<uint32_t>() + (area.count() >= 4 * (desktop + 1) ? 4 * desktop : 0);
    work = Rect(v[0], v[1], v[2], v[3]);
  }
  // The origin screen is the monitor at the root's top-left corner. Monitors of different heights
  // may leave that corner empty; then it is the leftmost one (the highest of those), and every
  // coordinate is taken from its corner, so there is always a screen at the origin.
  size_t origin = 0;
  for (size_t i = 1; i < monitors.size(); ++i) {
    const Rect &m = monitors[i].rect, &o = monitors[origin].rect;
    if (m.minX() < o.minX() || (m.minX() == o.minX() && m.minY() < o.minY())) origin = i;
  }
  originLeft_ = monitors[origin].rect.minX();
  originTop_ = monitors[origin].rect.minY();
  originBottom_ = monitors[origin].rect.maxY();
  auto flip = [&](const Rect& r) {
    return Rect(r.minX() - originLeft_, originBottom_ - r.maxY(), r.width(), r.height());
  };
  std::vector<Screen> screens;
  size_t main = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Rect& m = monitors[i].rect;
    const double x0 = std::max(m.minX(), work.minX()), y0 = std::max(m.minY(), work.minY());
    const double x1 = std::min(m.maxX(), work.maxX()), y1 = std::min(m.maxY(), work.maxY());
    const Rect usable = x1 > x0 && y1 > y0 ? Rect(x0, y0, x1 - x0, y1 - y0) : m;
    screens.push_back(Screen{uint32_t(i + 1), flip(m), flip(usable)});
    if (monitors[i].primary) main = i;
  }
  // What the device record reports as the screen: the main one, in pixels (one a point here).
  const ScreenInfo mainScreen{screens[main].frame.width(), screens[main].frame.height(), 1};
  setMainScreenProvider([mainScreen] { return std::optional<ScreenInfo>(mainScreen); });
  answersMainScreen() = this;
  d->setScreens(std::move(screens));
  d->setMainScreenIndex(main);
  dirty_ = true;  // window bounds count from the origin screen, which may have moved
  // Where the pointer is, for the screen under it (key events bring it up to date from here on).
  if (auto* pointer = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr)) {
    notePointer(pointer->root_x, pointer->root_y);
    std::free(pointer);
  }
}

// ----- Reading the clients

void X11Session::noteActiveWindow(bool onlyWhenChanged) {
  const Property p = reply(connection_, request(connection_, root_, ewmh_->c._NET_ACTIVE_WINDOW, 1));
  if (onlyWhenChanged && p.word() == activeWindow_) return;
  activeWindow_ = p.word();
  if (activeWindow_ && activeWindow_ != root_) noteActivated(activeWindow_);
  dirty_ = true;
}

void X11Session::noteActivated(xcb_window_t window) {
  activated_.erase(std::remove(activated_.begin(), activated_.end(), window), activated_.end());
  activated_.insert(activated_.begin(), window);
}

void X11Session::refresh() {
  readScreens();
  sync();
}

void X11Session::sync() {
  dirty_ = false;
  auto d = desktop_.lock();
  if (!d) return;
  xcb_connection_t* c = connection_;
  // Bottom to top; the client list itself is used when the stacking one is missing.
  Property stacking = reply(c, request(c, root_, ewmh_->c._NET_CLIENT_LIST_STACKING, 4096));
  if (!stacking.has(32)) stacking = reply(c, request(c, root_, ewmh_->c._NET_CLIENT_LIST, 4096));
  std::vector<xcb_window_t> windows;
  if (stacking.has(32)) windows.assign(stacking.data<uint32_t>(), stacking.data<uint32_t>() + stacking.count());
  std::reverse(windows.begin(), windows.end());
  // Front to back by this session's own record of activations (what the window manager made
  // active, and what was asked of it here), then the windows never seen active in stacking order.
  // Window managers keep the stacking order as they like: a dialog kept on top, or a list that
  // follows the activations one step late.
  activated_.erase(
      std::remove_if(activated_.begin(), activated_.end(),
                     [&](xcb_window_t w) { return std::find(windows.begin(), windows.end(), w) == windows.end(); }),
      activated_.end());
  std::stable_partition(windows.begin(), windows.end(), [&](xcb_window_t w) {
    return std::find(activated_.begin(), activated_.end(), w) != activated_.end();
  });
  std::sort(windows.begin(), windows.begin() + std::ptrdiff_t(activated_.size()), [&](xcb_window_t a, xcb_window_t b) {
    return std::find(activated_.begin(), activated_.end(), a) < std::find(activated_.begin(), activated_.end(), b);
  });

  struct Pending {
    xcb_window_t w;
    // Asked only for windows whose properties are not known, or changed since they were read.
    bool readFacts;
    xcb_get_property_cookie_t pid, cls, netName, name, type, state, machine, hints, leader, desktop, icon;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    unsigned serverPid;  // the X server's word on the client's pid, asked once a window
  };
  const bool serverKnowsPids = serverKnowsClientPids(c);
  std::vector<Pending> pending;
  pending.reserve(windows.size());
  for (xcb_window_t w : windows) {
    // Its property changes are asked for before its properties are read, so a change after the
    // read always comes as a notice (and a change before it is in what is read).
    // This process's own windows keep the events they chose when they were made.
    if (!ownWindowOf(w) && watched_.insert(w).second) {
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
    }
    // A window that vanishes before these requests answers with errors and is skipped.
    Pending p{};
    p.w = w;
    p.readFacts = !facts_.count(w) || !watched_.count(w);
    if (p.readFacts) {
      p.pid = request(c, w, ewmh_->c._NET_WM_PID, 1);
      p.cls = request(c, w, XCB_ATOM_WM_CLASS, 128);
      p.netName = request(c, w, ewmh_->c._NET_WM_NAME, 128);
      p.name = request(c, w, XCB_ATOM_WM_NAME, 128);
      p.type = request(c, w, ewmh_->c._NET_WM_WINDOW_TYPE, 16);
      p.state = request(c, w, ewmh_->c._NET_WM_STATE, 32);
      p.machine = request(c, w, atom("WM_CLIENT_MACHINE"), 64);
      p.hints = request(c, w, XCB_ATOM_WM_HINTS, 9);
      p.leader = request(c, w, atom("WM_CLIENT_LEADER"), 1);
      p.desktop = request(c, w, ewmh_->c._NET_WM_DESKTOP, 1);
    }
    // Icons are large: each window's is read once (again when it changes).
    p.icon = icons_.count(w) ? xcb_get_property_cookie_t{0} : request(c, w, ewmh_->c._NET_WM_ICON, kIconWords);
    // Where it is comes afresh each time: a window manager moves frames without a notice to the client.
    p.geometry = xcb_get_geometry(c, w);
    p.origin = xcb_translate_coordinates(c, w, root_, 0, 0);
    p.serverPid = serverPids_.count(w) ? 0u : askClientPid(c, w);
    pending.push_back(p);
  }

  struct Group {
    std::vector<size_t> clients;
    std::optional<Image> icon;
  };
  std::vector<Client> clients;
  std::unordered_map<pid_t, Group> groups;
  std::vector<pid_t> groupOrder;  // front to back
  for (auto& p : pending) {
    std::optional<WindowFacts> read;
    if (p.readFacts) {
      Property pid = reply(c, p.pid), cls = reply(c, p.cls), netName = reply(c, p.netName), name = reply(c, p.name),
               type = reply(c, p.type), state = reply(c, p.state), machine = reply(c, p.machine),
               hints = reply(c, p.hints), leader = reply(c, p.leader), desktop = reply(c, p.desktop);
      WindowFacts f;
      f.wmClass = parseWindowClass(textOf(cls));
      // _NET_WM_NAME is UTF-8; the old name is in whatever encoding its type names.
      f.title = windowText(textOf(netName.has(8) ? netName : name));
      if (state.has(32))
        for (size_t i = 0; i < state.count(); ++i) {
          const xcb_atom_t a = state.data<uint32_t>()[i];
          if (a == ewmh_->c._NET_WM_STATE_HIDDEN) f.minimized = true;
          if (a == ewmh_->c._NET_WM_STATE_SKIP_TASKBAR) f.skipped = true;
        }
      if (type.has(32)) {
        f.layer = layerOfType(type.data<uint32_t>()[0]);
        if (f.layer != 0) f.skipped = true;
      }
      // A window kept off the taskbar is not one to switch to either.
      if (f.skipped && f.layer == 0) f.layer = kCGFloatingWindowLevel;
      f.host = windowText(machine.bytes());
      f.processId = pid.word();
      if (hints.has(32) && hints.count() >= 9 && (hints.data<uint32_t>()[0] & XCB_ICCCM_WM_HINT_WINDOW_GROUP))
        f.group = hints.data<uint32_t>()[8];
      f.leader = leader.word();
      f.desktop = desktop.word(kAllDesktops);
      read = std::move(f);
    }
    if (p.serverPid) serverPids_[p.w] = clientPidReply(c, p.serverPid);
    if (p.icon.sequence) {
      const Property icon = reply(c, p.icon);
      if (icon.has(32) && icon.reply->bytes_after > 0)
        icons_[p.w] = readIconInPieces(p.w);  // larger than one read: its sizes one by one
      else
        icons_[p.w] = icon.has(32) ? iconFromNetWmIcon(icon.data<uint32_t>(), icon.count(), kIconSize) : std::nullopt;
    }
    auto* geometry = xcb_get_geometry_reply(c, p.geometry, nullptr);
    auto* origin = xcb_translate_coordinates_reply(c, p.origin, nullptr);
    if (!geometry || !origin) {
      // Gone between the list and these requests: nothing of it is kept, and no destroy event
      // may come to clear what was noted (it went before it was watched).
      std::free(geometry);
      std::free(origin);
      watched_.erase(p.w);
      icons_.erase(p.w);
      serverPids_.erase(p.w);
      facts_.erase(p.w);
      continue;
    }
    if (read) facts_[p.w] = std::move(*read);
    const WindowFacts& facts = facts_[p.w];
    Client client;
    client.window = p.w;
    client.bounds = Rect(origin->dst_x - originLeft_, origin->dst_y - originTop_, geometry->width, geometry->height);
    std::free(geometry);
    std::free(origin);
    client.wmClass = facts.wmClass;
    client.title = facts.title;
    client.minimized = facts.minimized;
    client.skipped = facts.skipped;
    client.layer = facts.layer;
    client.elsewhere = !onDesktop(facts.desktop, currentDesktop_);
    // The process counts only when it runs on this host; a pid from elsewhere names nothing here.
    const uint32_t processId = facts.processId;
    // Without WM_CLIENT_MACHINE nothing says which host the pid is from. _NET_WM_PID is only what
    // the client says: where the server can tell the pid of the client behind the window, the
    // two must agree, or a window could join (and be closed with) another application.
    bool local = processId > 0 && processId <= 0x3FFFFFFF && !facts.host.empty() && facts.host == hostName_;
    if (local && serverKnowsPids) {
      const auto known = serverPids_.find(p.w);
      local = known != serverPids_.end() && known->second == static_cast<pid_t>(processId);
    }
    if (local) {
      client.key = static_cast<pid_t>(processId);
      client.localProcess = true;
    } else {
      // Grouped by the client's own ties between its windows (window group, else client leader)
      // and its class, under a stand-in that names no process.
      xcb_window_t group = facts.group;
      if (!group) group = facts.leader;
      if (!group) group = p.w;
      const size_t h = std::hash<std::string>{}(client.wmClass.className + '\n' + std::to_string(group));
      client.key = -static_cast<pid_t>(h & 0x3FFFFFFF) - 1;
    }
    if (client.key == ::getpid()) continue;
    auto& g = groups[client.key];
    if (g.clients.empty()) groupOrder.push_back(client.key);
    if (!g.icon)
      if (auto it = icons_.find(p.w); it != icons_.end()) g.icon = it->second;
    g.clients.push_back(clients.size());
    clients.push_back(std::move(client));
  }

  // The model: applications that went away leave it, new ones join it, the rest keep their objects.
  for (const auto& app : d->workspace().runningApplications())
    if (!groups.count(app->processIdentifier())) d->removeApplication(app->processIdentifier());
  for (pid_t key : groupOrder) {
    const Group& g = groups[key];
    const Client& first = clients[g.clients.front()];
    bool allSkipped = true, allMinimized = true;
    for (size_t i : g.clients) {
      allSkipped = allSkipped && clients[i].skipped;
      allMinimized = allMinimized && clients[i].minimized;
    }
    if (auto existing = d->workspace().runningApplicationWithProcessIdentifier(key)) {
      d->setApplicationHidden(key, allMinimized);
      continue;
    }
    ApplicationInfo info;
    info.pid = key;
    const std::string classKey = first.wmClass.instance + '\n' + first.wmClass.className;
    auto found = entryCache_.find(classKey);
    if (found == entryCache_.end()) found = entryCache_.emplace(classKey, findDesktopEntry(first.wmClass)).first;
    const auto& entry = found->second;
    info.name = entry ? entry->name : !first.wmClass.className.empty() ? first.wmClass.className : first.title;
    if (info.name.empty()) info.name = "Window " + std::to_string(first.window);
    info.bundleIdentifier = entry ? entry->id : first.wmClass.className;
    std::optional<Image> icon = g.icon;
    if (!icon && entry) icon = themeIcon(entry->icon);
    info.icon = icon ? *icon : Image::generatedIcon(letterColour(info.name), firstLetter(info.name));
    info.hidden = allMinimized;
    info.activationPolicy = allSkipped ? ActivationPolicy::Accessory : ActivationPolicy::Regular;
    d->addApplication(std::move(info));
  }
  std::vector<WindowEntry> entries;
  for (const auto& cl : clients) {
    WindowEntry e;
    e.number = cl.window;
    e.owner = cl.key;
    e.title = cl.title;
    e.bounds = cl.bounds;
    e.minimized = cl.minimized;
    e.layer = cl.layer;
    // A window on another virtual desktop is not on the screen, as one in another space is not.
    e.onScreen = !cl.elsewhere;
    entries.push_back(std::move(e));
  }
  d->setWindows(std::move(entries));
  clients_ = std::move(clients);
  // What was known of windows no longer listed goes (a window listed again is read anew).
  for (auto it = facts_.begin(); it != facts_.end();)
    it = std::find(windows.begin(), windows.end(), it->first) == windows.end() ? facts_.erase(it) : std::next(it);

  // The applications in the order of their front windows: most recently activated first.
  d->setApplicationOrder(groupOrder);
}

std::string X11Session::textOf(const Property& property) {
  const std::string_view bytes = property.bytes();
  if (bytes.empty()) return {};
  const xcb_atom_t type = property.reply->type;
  if (type == XCB_ATOM_STRING) return stringPropertyText(bytes);
  if (type == atom("COMPOUND_TEXT")) {
    // Never the raw escapes: what cannot be read is left out.
    if (auto text = compoundText_->decode(bytes)) return *text;
    return {};
  }
  return std::string(bytes);
}

bool X11Session::readsProperty(xcb_atom_t property) {
  const auto& a = ewmh_->c;
  return property == a._NET_WM_STATE || property == a._NET_WM_NAME || property == XCB_ATOM_WM_NAME ||
         property == a._NET_WM_PID || property == XCB_ATOM_WM_CLASS || property == a._NET_WM_WINDOW_TYPE ||
         property == XCB_ATOM_WM_HINTS || property == atom("WM_CLIENT_MACHINE") ||
         property == atom("WM_CLIENT_LEADER") || property == a._NET_WM_DESKTOP;
}

int X11Session::layerOfType(xcb_atom_t type) const {
  const auto& a = ewmh_->c;
  if (type == a._NET_WM_WINDOW_TYPE_NORMAL || type == a._NET_WM_WINDOW_TYPE_DIALOG) return 0;
  if (type == a._NET_WM_WINDOW_TYPE_DESKTOP) return kCGDesktopWindowLevel;
  if (type == a._NET_WM_WINDOW_TYPE_DOCK) return kCGDockWindowLevel;
  if (type == a._NET_WM_WINDOW_TYPE_UTILITY) return kCGUtilityWindowLevel;
  if (type == a._NET_WM_WINDOW_TYPE_NOTIFICATION) return kCGStatusWindowLevel;
  if (type == a._NET_WM_WINDOW_TYPE_DROPDOWN_MENU || type == a._NET_WM_WINDOW_TYPE_POPUP_MENU ||
      type == a._NET_WM_WINDOW_TYPE_TOOLTIP || type == a._NET_WM_WINDOW_TYPE_COMBO || type == a._NET_WM_WINDOW_TYPE_DND)
    return kCGPopUpMenuWindowLevel;
  // Toolbars, torn-off menus, splash screens and types this session does not know.
  return kCGFloatingWindowLevel;
}

std::optional<Image> X11Session::readIconInPieces(xcb_window_t window) {
  // Each size's width and height, its pixels skipped; then only the pixels of the size chosen for
  // the cell. A size that claims more than the property holds ends the walk, as it ends a parse.
  xcb_connection_t* c = connection_;
  const xcb_atom_t property = ewmh_->c._NET_WM_ICON;
  uint64_t at = 0, bestAt = 0;
  uint32_t bestSide = 0;
  for (int sizes = 0; sizes < 64 && at <= 0xFFFFFFFFu; ++sizes) {
    const Property head = reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, uint32_t(at), 2));
    if (!head.has(32) || head.count() < 2) break;
    const uint32_t w = head.data<uint32_t>()[0], h = head.data<uint32_t>()[1];
    if (w == 0 || h == 0 || w > kMaxIconSide || h > kMaxIconSide) break;
    const uint64_t pixels = uint64_t(w) * h, after = head.reply->bytes_after / 4;
    if (pixels > after) break;
    if (betterIconSide(std::max(w, h), bestSide, kIconSize)) bestAt = at, bestSide = std::max(w, h);
    at += 2 + pixels;
    if (pixels == after) break;  // the last size
  }
  if (bestSide == 0) return std::nullopt;
  const Property head = reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, uint32_t(bestAt), 2));
  if (!head.has(32) || head.count() < 2) return std::nullopt;
  const uint64_t words = 2 + uint64_t(head.data<uint32_t>()[0]) * head.data<uint32_t>()[1];
  const Property chosen =
      reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, uint32_t(bestAt), uint32_t(words)));
  if (!chosen.has(32)) return std::nullopt;
  return iconFromNetWmIcon(chosen.data<uint32_t>(), chosen.count(), kIconSize);
}

std::vector<xcb_window_t> X11Session::windowsOf(pid_t pid) const {
  std::vector<xcb_window_t> out;
  for (const auto& c : clients_)
    if (c.key == pid) out.push_back(c.window);
  return out;
}

xcb_window_t X11Session::topWindowOf(pid_t pid) const {
  // The desktop's own order: a window raised a moment ago is in front there before the window
  // manager says so.
  // Its windows on the current desktop come first, then those on others, then minimised ones.
  if (auto d = desktop_.lock()) {
    xcb_window_t elsewhere = 0, hidden = 0;
    const auto owner = d->workspace().runningApplicationWithProcessIdentifier(pid);
    for (const auto& w : d->windowServer().windowEntries()) {
      if (w.owner != pid) continue;
      if (w.minimized || (owner && owner->isHidden())) {
        if (!hidden) hidden = w.number;
        continue;
      }
      const auto facts = facts_.find(w.number);
      if (facts == facts_.end() || onDesktop(facts->second.desktop, currentDesktop_)) return w.number;
      if (!elsewhere) elsewhere = w.number;
    }
    if (elsewhere) return elsewhere;
    if (hidden) return hidden;
  }
  for (const auto& c : clients_)
    if (c.key == pid) return c.window;
  return 0;
}

// ----- Events

xcb_timestamp_t X11Session::timestamp() {
  if (lastTime_ != XCB_CURRENT_TIME || !timeWindow_ || connectionLost()) return lastTime_;
  // Appending nothing to a property changes nothing, but the server stamps the notice it sends.
  const xcb_atom_t property = atom("_KESTRIX_TIME");
  xcb_change_property(connection_, XCB_PROP_MODE_APPEND, timeWindow_, property, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(connection_);
  // Every other event read meanwhile is kept, in order, for processEvents().
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
    auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
    if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && p->window == timeWindow_) {
      lastTime_ = p->time;
      std::free(event);
      break;
    }
    heldEvents_.push_back(event);
  }
  return lastTime_;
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
        if (p->atom == ewmh_->c._NET_ACTIVE_WINDOW)
          noteActiveWindow();
        else if (p->atom == ewmh_->c._NET_WORKAREA || p->atom == ewmh_->c._NET_CURRENT_DESKTOP)
          readScreens();
        else if (p->atom == ewmh_->c._NET_CLIENT_LIST || p->atom == ewmh_->c._NET_CLIENT_LIST_STACKING)
          dirty_ = true;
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

void X11Session::handleKey(bool press, xcb_keycode_t keycode, uint16_t state, xcb_timestamp_t time) {
  auto d = desktop_.lock();
  if (!d) return;
  // A grabbed key can start a switch, which begins from the application in front. The window
  // manager's notice of its last activation may still be on its way (or was read while the
  // property still held the window before), so the active window is asked for afresh.
  if (press && watchingRaw_ && isTrigger(keycode, state)) {
    // The trigger reaches this process: nothing takes it first.
    watchTriggerDelivery(false);
  }
  // The grab a key before this one asked holds first: its answer tells which modifiers were down
  // before this key.
  takeGrabAtKey();
  if (press && !keyboardGrabbed_) {
    // The trigger starts a switch, and the switch owns the keyboard from here to its end, panel
    // or not: without it the modifier's release would go to another client and the switch would
    // never end. A panel this key brings up asks whether a compositing manager runs, and reads
    // what lies behind it. All of them are only sent here; their answers are taken when the panel
    // is placed, so their one trip to the server overlaps building the switch. The active window
    // needs no question: the window manager's notices of it come before the key's own event.
    if (isTrigger(keycode, state)) grabAtKey_ = askKeyboardGrab();
    forgetAskedAtKey();
    if (!anyPanelUp()) {
      compositedAtKey_ = askComposited();
      // Under a compositing manager the panel shows what is behind through its own transparency.
      if (lastPanelArea_ && !switchComposited_ &&
          shm_->askRead(root_, lastPanelArea_->x, lastPanelArea_->y, lastPanelArea_->w, lastPanelArea_->h))
        backdropAtKey_ = lastPanelArea_;
    }
    xcb_flush(connection_);
    switch_trace::mark("asked");
  }
  if (dirty_) {
    sync();
    switch_trace::mark("keySync");
  }
  lastTime_ = time;
  const uint32_t keysym = keymap_.keysymOf(keycode);
  const CGEventFlags modifier = modifierFlagOfKeysym(keysym);
  lockFlags_ = (state & kXLock) ? kCGEventFlagMaskAlphaShift : 0;
  CGEvent event;
  // By the key's place: the panel's keys are where they are on a US keyboard, whatever the layout.
  const auto key = keymap_.virtualKeyOf(keycode);
  if (modifier && modifier != kCGEventFlagMaskAlphaShift) {
    // Left and right keys of a modifier both count: it is held while either is down.
    if (press)
      keysDown_.insert(keycode);
    else
      keysDown_.erase(keycode);
    CGEventFlags flags = lockFlags_;
    for (xcb_keycode_t k : keysDown_) flags |= modifierFlagOfKeysym(keymap_.keysymOf(k));
    event = CGEvent::flagsChanged(flags, key.value_or(0));
  } else {
    if (!key) {
      // A key the interface has no code for: nobody here can want it.
      lastKey_ = {keycode, state, press};
      takeGrabAtKey();
      passKeyOn(CGEvent::keyboard(0xFFFF, press, flagsOfXState(state)));
      return;
    }
    event = CGEvent::keyboard(*key, press, flagsOfXState(state));
    // The modifiers of a grabbed key were pressed while other clients had the keyboard: the taps
    // hear of them first, as they would have had they seen them go down.
    if (event.flags() != reportedFlags_) {
      reportedFlags_ = event.flags();
      d->input().postEvent(CGEvent::flagsChanged(reportedFlags_));
    }
  }
  if (event.type() == kCGEventFlagsChanged) reportedFlags_ = event.flags();
  lastKey_ = {keycode, state, press};
  d->input().postEvent(event);
  // The modifiers as the grab found them come after the key (posted when its answer is taken): a
  // modifier let go before the grab held (its release went to another client) ends the switch
  // this key starts, before its panel is ever mapped.
}

// ----- Grabs

void X11Session::keymapChanged() {
  keymap_.load(connection_);
  // Keys are grabbed by place, which a new layout keeps; a new keyboard (or a keymap without the
  // usual names) may put them elsewhere, and only then are the grabs made again. A grab that
  // another program took meanwhile is said, not lost in silence.
  auto follow = [&](Grab& g, const std::string& remedy) {
    auto keycodes = keymap_.keycodesOf(g.key);
    if (keycodes == g.keycodes) return;
    ungrabKey(g);
    g.keycodes = std::move(keycodes);
    if (!grabKey(g))
      notices_.push_back(g.keycodes.empty() ? "the keyboard has no key for " + describeXCombination(g.modifiers, g.key)
                                            : takenMessage(g.key, flagsOfXState(g.modifiers), remedy));
  };
  for (auto& g : triggerGrabs_) follow(g, "choose another switcher key");
  for (auto& [combination, g] : hotKeyGrabs_) follow(g, "choose another shortcut");
}

bool X11Session::isTrigger(xcb_keycode_t keycode, uint16_t state) const {
  const uint16_t mods = state & uint16_t(~(kXLock | kXNumLock)) & 0xFF;
  for (const auto& g : triggerGrabs_)
    if (g.modifiers == mods && std::find(g.keycodes.begin(), g.keycodes.end(), keycode) != g.keycodes.end())
      return true;
  return false;
}

void X11Session::switchInProgressChanged(bool inProgress) {
  if (connectionLost()) return;
  if (inProgress) {
    // Started by other means than the trigger's own key (which took the keyboard as it came).
    if (auto grab = askKeyboardGrab()) takeKeyboardGrab(*grab);
  } else if (!anyPanelUp()) {
    ungrabKeyboard();
  }
}

bool X11Session::grabKey(const Grab& grab) {
  static constexpr uint16_t kLockVariants[] = {0, kXLock, kXNumLock, kXLock | kXNumLock};
  std::vector<xcb_void_cookie_t> cookies;
  for (xcb_keycode_t kc : grab.keycodes)
    for (uint16_t lock : kLockVariants)
      cookies.push_back(xcb_grab_key_checked(connection_, 0, root_, grab.modifiers | lock, kc, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
  bool ok = !grab.keycodes.empty();
  for (auto cookie : cookies)
    if (xcb_generic_error_t* e = xcb_request_check(connection_, cookie)) {
      ok = false;
      std::free(e);
    }
  if (!ok) ungrabKey(grab);
  return ok;
}

void X11Session::ungrabKey(const Grab& grab) {
  static constexpr uint16_t kLockVariants[] = {0, kXLock, kXNumLock, kXLock | kXNumLock};
  for (xcb_keycode_t kc : grab.keycodes)
    for (uint16_t lock : kLockVariants) xcb_ungrab_key(connection_, kc, root_, grab.modifiers | lock);
  xcb_flush(connection_);
}

void X11Session::releaseTrigger() {
  watchTriggerDelivery(false);
  const auto released = std::exchange(triggerGrabs_, {});
  for (const auto& g : released) ungrabKey(g);
  // One grab a combination on the server: a hot key that shares one with the trigger is taken
  // again.
  for (const auto& [combination, hot] : hotKeyGrabs_)
    for (const auto& g : released)
      if (g.modifiers == hot.modifiers && g.keycodes == hot.keycodes) grabKey(hot);
}

std::optional<std::string> X11Session::hotKeyRefusal(uint32_t keyCode, uint32_t modifiers) {
  const auto key = static_cast<CGKeyCode>(keyCode);
  const Grab probe{keymap_.keycodesOf(key), xStateOfHotKeyModifiers(modifiers), key};
  if (probe.keycodes.empty()) return "the keyboard has no key for " + describeXCombination(probe.modifiers, key);
  // Ungrabbing a combination this process holds would let its own grab go.
  for (const auto& g : triggerGrabs_)
    if (g.modifiers == probe.modifiers && g.keycodes == probe.keycodes) return std::nullopt;
  for (const auto& [combination, g] : hotKeyGrabs_)
    if (g.modifiers == probe.modifiers && g.keycodes == probe.keycodes) return std::nullopt;
  if (!grabKey(probe)) return takenMessage(key, flagsOfXState(probe.modifiers), "choose another combination");
  ungrabKey(probe);
  return std::nullopt;
}

Result<void> X11Session::grabTrigger(CGKeyCode key, CGEventFlags modifiers) {
  releaseTrigger();
  const uint16_t mods = xStateOfFlags(modifiers);
  for (uint16_t extra : {uint16_t(0), kXShift}) {
    Grab g{keymap_.keycodesOf(key), uint16_t(mods | extra), key};
    if (g.keycodes.empty()) return Error("X11", 2, "the keyboard has no key for " + describeXCombination(mods, key));
    if (!grabKey(g)) {
      for (const auto& held : triggerGrabs_) ungrabKey(held);
      triggerGrabs_.clear();
      return Error("X11", 3, takenMessage(key, flagsOfXState(g.modifiers), "choose another switcher key"));
    }
    triggerGrabs_.push_back(std::move(g));
  }
  // Granted, yet a window manager may still take the keyboard before the trigger fires.
  watchTriggerDelivery(true);
  return {};
}

int32_t X11Session::grabHotKey(uint32_t keyCode, uint32_t modifiers) {
  Grab g{keymap_.keycodesOf(static_cast<CGKeyCode>(keyCode)), xStateOfHotKeyModifiers(modifiers),
         static_cast<CGKeyCode>(keyCode)};
  if (g.keycodes.empty()) return -9879;  // eventHotKeyInvalidErr: no key gives it on this keyboard
  if (!grabKey(g)) return -9878;         // eventHotKeyExistsErr
  hotKeyGrabs_[{keyCode, modifiers}] = std::move(g);
  return 0;
}

void X11Session::releaseHotKey(uint32_t keyCode, uint32_t modifiers) {
  auto it = hotKeyGrabs_.find({keyCode, modifiers});
  if (it == hotKeyGrabs_.end()) return;
  ungrabKey(it->second);
  hotKeyGrabs_.erase(it);
}

std::optional<X11Session::KeyboardGrab> X11Session::askKeyboardGrab() {
  if (keyboardGrabbed_ || grabAtKey_) return std::nullopt;
  // The modifiers as they are once the grab holds (the server answers in order): a fast tap may
  // have released them before. Both questions go in one trip.
  return KeyboardGrab{
      xcb_grab_keyboard(connection_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      xcb_query_keymap(connection_)};
}

void X11Session::takeKeyboardGrab(const KeyboardGrab& asked) {
  auto* r = xcb_grab_keyboard_reply(connection_, asked.grab, nullptr);
  keyboardGrabbed_ = r && r->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(r);
  auto* keys = xcb_query_keymap_reply(connection_, asked.keymap, nullptr);
  if (!keys) return;
  uint8_t down[32];
  std::memcpy(down, keys->keys, sizeof down);
  std::free(keys);
  keysDown_.clear();
  for (unsigned kc = 8; kc < 256; ++kc)
    if ((down[kc / 8] & (1u << (kc % 8))) && modifierFlagOfKeysym(keymap_.keysymOf(uint8_t(kc))) &&
        modifierFlagOfKeysym(keymap_.keysymOf(uint8_t(kc))) != kCGEventFlagMaskAlphaShift)
      keysDown_.insert(uint8_t(kc));
  constexpr CGEventFlags held = kCGEventFlagMaskCommand | kCGEventFlagMaskAlternate | kCGEventFlagMaskControl;
  const CGEventFlags now = keymap_.flagsOfKeysDown(down);
  if ((now & held) != (reportedFlags_ & held)) {
    reportedFlags_ = now | lockFlags_;
    if (auto d = desktop_.lock()) d->input().postEvent(CGEvent::flagsChanged(reportedFlags_));
  }
}

void X11Session::takeGrabAtKey() {
  if (!grabAtKey_) return;
  const KeyboardGrab asked = *grabAtKey_;
  grabAtKey_.reset();
  takeKeyboardGrab(asked);
}

void X11Session::forgetAskedAtKey() {
  if (compositedAtKey_ && compositedAtKey_->sequence) xcb_discard_reply(connection_, compositedAtKey_->sequence);
  compositedAtKey_.reset();
  // The pixels stay asked in the shared segment, whose next use waits for them.
  backdropAtKey_.reset();
}

void X11Session::ungrabKeyboard() {
  takeGrabAtKey();
  if (!keyboardGrabbed_) return;
  xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
  keyboardGrabbed_ = false;
  keysDown_.clear();
  xcb_flush(connection_);
}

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
  ungrabKeyboard();
  xcb_flush(connection_);
}

}  // namespace platform::x11
