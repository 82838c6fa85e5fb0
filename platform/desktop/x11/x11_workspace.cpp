// The X11 backend's workspace: the client windows of _NET_CLIENT_LIST read and grouped by process
// into the running applications (their pids checked against the server's word, their names and
// icons from desktop entries and _NET_WM_ICON), the same read giving the window list
// (x11_window_server.cpp keeps the requests on single windows), virtual desktops as they concern an
// application's windows, and ApplicationControl: activate, hide, unhide and terminate.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/desktop/x11/x11_client_pid.h"
#include "platform/desktop/x11/x11_compound_text.h"
#include "platform/desktop/x11/x11_properties.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_session_internal.h"

namespace platform::x11 {

using namespace detail;

namespace {

// At most this many 32-bit words of an icon are read (a 512×512 icon and its smaller sizes).
constexpr uint32_t kIconWords = 512 * 512 + 256 * 256 + 64 * 64 + 8;
// The largest cell the switcher's panel draws an icon in, in device pixels (one a point on X): an
// application's icon is the smallest of its sizes at least this large, so it is only ever shrunk.
constexpr int kIconSize = 200;
// How long, on the server's clock, after a desktop change this process asked for (or its arrival)
// the focus the window manager hands out there is taken as its own rather than the user's.
constexpr int32_t kArrivalFocusMillis = 2000;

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

bool ownedByThisUser(pid_t pid) {
  struct stat st {};
  const std::string path = "/proc/" + std::to_string(pid);
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

}  // namespace

// ----- Reading the clients

void X11Session::noteActiveWindow(bool onlyWhenChanged, xcb_timestamp_t time) {
  const Property p = reply(connection_, request(connection_, root_, ewmh_->c._NET_ACTIVE_WINDOW, 1));
  if (onlyWhenChanged && p.word() == activeWindow_) return;
  activeWindow_ = p.word();
  dirty_ = true;
  if (!activeWindow_ || activeWindow_ == root_) return;
  if (arrival_ && time) {
    const auto after = int32_t(time - arrival_->since);  // the server's clock wraps
    if (activeWindow_ == arrival_->window) {
      arrival_.reset();
    } else if (after >= 0 && after <= kArrivalFocusMillis) {
      return;  // the window manager's own choice on arrival, before the window asked for
    } else if (after > kArrivalFocusMillis) {
      arrival_.reset();
    }
  }
  noteActivated(activeWindow_);
}

void X11Session::noteActivated(xcb_window_t window) {
  activated_.erase(std::remove(activated_.begin(), activated_.end(), window), activated_.end());
  activated_.insert(activated_.begin(), window);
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

// ----- Activation: a window on another virtual desktop is off the screen (sync marks it so), and
// activating it takes the user there first.

bool X11Session::bringDesktopOf(xcb_window_t window) {
  // Both asked in one trip: the window may have moved, or the user gone elsewhere, since the list
  // was read.
  const auto windowCookie = request(connection_, window, ewmh_->c._NET_WM_DESKTOP, 1);
  const auto currentCookie = request(connection_, root_, ewmh_->c._NET_CURRENT_DESKTOP, 1);
  const uint32_t desktop = reply(connection_, windowCookie).word(kAllDesktops);
  const Property current = reply(connection_, currentCookie);
  if (!current.has(32) || onDesktop(desktop, current.word())) return false;
  // The root message a pager sends: the desktop, then the time of the user's request.
  sendClientMessage(root_, ewmh_->c._NET_CURRENT_DESKTOP, desktop, timestamp());
  // Asked for: the windows there count as on the screen from now on, before the notice comes.
  currentDesktop_ = desktop;
  return true;
}

void X11Session::bringToCurrentDesktop(xcb_window_t window) {
  const auto windowCookie = request(connection_, window, ewmh_->c._NET_WM_DESKTOP, 1);
  const auto currentCookie = request(connection_, root_, ewmh_->c._NET_CURRENT_DESKTOP, 1);
  const auto countCookie = request(connection_, root_, ewmh_->c._NET_NUMBER_OF_DESKTOPS, 1);
  const uint32_t desktop = reply(connection_, windowCookie).word(kAllDesktops);
  const Property current = reply(connection_, currentCookie), count = reply(connection_, countCookie);
  // A number no desktop has names no place to move to: the window stays where it is.
  const auto userDesktop = existingDesktop(current, count);
  if (!userDesktop || onDesktop(desktop, *userDesktop)) return;
  // The desktop, then the source: the window's own application. Sent before the activation, so
  // the window manager finds the window here by then and has no desktop to switch to.
  sendClientMessage(window, ewmh_->c._NET_WM_DESKTOP, *userDesktop, 1);
}

void X11Session::askActivation(xcb_window_t front, const std::vector<xcb_window_t>& behind, bool ownWindow) {
  const xcb_timestamp_t time = timestamp();
  if (!ownWindow && lastAsked_ && lastAsked_->front == front && lastAsked_->behind == behind &&
      lastAsked_->time == time) {
    // The same user action asks again (the window switcher raises the window, then brings its
    // application forward): the window manager has the request unless it made another window
    // active since, which the server says now. No window at all is the moment between the two
    // (openbox names none as the focus leaves the old window), not another choice.
    const xcb_window_t now = reply(connection_, request(connection_, root_, ewmh_->c._NET_ACTIVE_WINDOW, 1)).word();
    if (now == front || now == lastAsked_->activeBefore || now == XCB_WINDOW_NONE) return;
  }
  lastAsked_ = AskedActivation{front, behind, time, activeWindow_};
  if (ownWindow) {
    // Asked to the front before its map was heard here, a window that opened taking no input
    // takes it now: the window manager refuses the focus to one that takes none, for good.
    for (const xcb_window_t w : behind) letTakeInput(w);
    letTakeInput(front);
    bringToCurrentDesktop(front);
  } else if (bringDesktopOf(front))
    arrival_ = Arrival{front, currentDesktop_, serverTime()};
  // A client asks for its own window as the application (1); for another's, this process is the
  // user's pager (2) and names the window the user leaves.
  const uint32_t source = ownWindow ? 1 : 2;
  const xcb_window_t leaving = ownWindow ? 0 : activeWindow_;
  // Back to front, so they keep their order and `front` ends up in front.
  for (auto it = behind.rbegin(); it != behind.rend(); ++it)
    sendClientMessage(*it, ewmh_->c._NET_ACTIVE_WINDOW, source, time, leaving);
  sendClientMessage(front, ewmh_->c._NET_ACTIVE_WINDOW, source, time, leaving);
  for (auto it = behind.rbegin(); it != behind.rend(); ++it) noteActivated(*it);
  noteActivated(front);
  dirty_ = true;
  xcb_flush(connection_);
}

void X11Session::noteDesktopChanged(xcb_timestamp_t time) {
  // A notice from before the request says nothing about it.
  if (!arrival_ || int32_t(time - arrival_->since) < 0) return;
  if (currentDesktop_ == arrival_->desktop)
    arrival_->since = time;  // arrived: the window manager hands out focus from here
  else
    arrival_.reset();  // the user went on elsewhere
}

void X11Session::askMinimized(xcb_window_t window, bool minimized) {
  // ICCCM's request, and the EWMH state: openbox takes only the latter for a window on another
  // desktop (whose WM_STATE it keeps Iconic while the user is elsewhere, minimised or not).
  if (minimized) sendClientMessage(window, atom("WM_CHANGE_STATE"), XCB_ICCCM_WM_STATE_ICONIC);
  sendClientMessage(window, ewmh_->c._NET_WM_STATE, minimized ? 1 : 0, ewmh_->c._NET_WM_STATE_HIDDEN, 0, 2);
}

// ----- ApplicationControl

bool X11Session::activate(pid_t pid, bool allWindows) {
  const auto windows = stillThere(connection_, windowsOf(pid));
  if (windows.empty()) return false;
  xcb_window_t top = topWindowOf(pid);
  if (std::find(windows.begin(), windows.end(), top) == windows.end()) top = windows.front();
  std::vector<xcb_window_t> behind;
  if (allWindows) {
    // Those on other desktops than the top one's stay there (asked to come, they would only want
    // attention).
    const auto topFacts = facts_.find(top);
    const uint32_t desktop = topFacts == facts_.end() ? kAllDesktops : topFacts->second.desktop;
    for (xcb_window_t w : windows) {
      const auto facts = facts_.find(w);
      if (w != top && (facts == facts_.end() || onDesktop(facts->second.desktop, desktop))) behind.push_back(w);
    }
  }
  askActivation(top, behind);
  return true;
}

bool X11Session::hide(pid_t pid) {
  const auto windows = stillThere(connection_, windowsOf(pid));
  for (xcb_window_t w : windows) askMinimized(w, true);
  xcb_flush(connection_);
  return !windows.empty();
}

bool X11Session::unhide(pid_t pid) {
  const auto windows = stillThere(connection_, windowsOf(pid));
  if (windows.empty()) return false;
  // Every window comes back, on whichever desktop it is; those by the top one come to the front.
  for (xcb_window_t w : windows) {
    xcb_map_window(connection_, w);
    askMinimized(w, false);
  }
  return activate(pid, true);
}

bool X11Session::terminate(pid_t pid, bool force) {
  // Once every window is gone the process has gone too, or its pid may name another one by now.
  const auto windows = stillThere(connection_, windowsOf(pid));
  if (windows.empty()) return false;
  if (!force) {
    for (xcb_window_t w : windows) sendClientMessage(w, ewmh_->c._NET_CLOSE_WINDOW, timestamp(), 2);
    xcb_flush(connection_);
    return true;
  }
  // A kill only ever reaches a process of this user on this host, and never this process.
  bool local = false;
  for (const auto& c : clients_)
    if (c.key == pid) local = c.localProcess;
  if (!local || pid <= 0 || pid == ::getpid() || !ownedByThisUser(pid)) return false;
  // _NET_WM_PID is only what the client says; where the server knows better, it must agree.
  for (xcb_window_t w : windows)
    if (auto known = clientPidReply(connection_, askClientPid(connection_, w)); known && *known != pid) return false;
  return ::kill(pid, SIGKILL) == 0;
}

}  // namespace platform::x11
