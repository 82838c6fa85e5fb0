/*
 * Publishes a tray icon with a menu on the user's session bus. One shared State serves the
 * StatusNotifierItem interface at one object path and the dbusmenu interface at another. connect
 * opens the bus, installs both vtables and a NameOwnerChanged match, and claims a per-process
 * name; it then hooks the bus descriptor and a before-wait observer into the shared executor, so
 * calls are served in bounded batches on the main loop. The menu is pulled from the model's
 * callback and compared with the copy last given to hosts, and any difference bumps the revision
 * that layouts carry and LayoutUpdated announces. Activations and chosen entries run later on the
 * main queue through weak pointers, and are dropped once the State is gone.
 */
#include "platform/desktop/x11/status_notifier.h"

#include <malloc.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "platform/exec/executor.h"
#include "platform/exec/run_loop.h"

namespace platform::x11 {

namespace {
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// dbusmenu labels mark their access key with '_': a title's own underscores are doubled.
std::string menuLabel(const std::string& title) {
  // Example: "Save_As" becomes "Save__As", which a host shows as Save_As.
  std::string label;
  for (char c : title) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

// The caller must close the container this opens, after appending its entries.
int openDict(sd_bus_message* m) { return sd_bus_message_open_container(m, 'a', "{sv}"); }

template <typename Fill>
int appendEntry(sd_bus_message* m, const char* key, const char* signature, Fill fill) {
  // Each step runs only while the previous one succeeded, and the first negative errno is
  // returned. fill must append exactly one value of `signature` inside the variant.
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', signature);
  if (r >= 0) r = fill();
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

bool wanted(const std::vector<std::string>& names, const char* name) {
  // An empty list asks for every property; otherwise only the listed names are kept.
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// One property of a menu entry as dbusmenu names it: its D-Bus type and how its value is written.
struct MenuProperty {
  const char* name;
  const char* signature;
  // Writes the bare value only; the caller opens the variant with `signature` around it.
  std::function<int(sd_bus_message*)> append;
};

MenuProperty textProperty(const char* name, std::string value) {
  return {name, "s",
          [value = std::move(value)](sd_bus_message* m) { return sd_bus_message_append_basic(m, 's', value.c_str()); }};
}
MenuProperty boolProperty(const char* name, bool value) {
  return {name, "b", [value](sd_bus_message* m) {
            // D-Bus booleans travel as a 32-bit int, so the bool is widened before append_basic
            // reads it.
            int b = value ? 1 : 0;
            return sd_bus_message_append_basic(m, 'b', &b);
          }};
}
MenuProperty intProperty(const char* name, int32_t value) {
  return {name, "i", [value](sd_bus_message* m) { return sd_bus_message_append_basic(m, 'i', &value); }};
}
MenuProperty shortcutProperty(std::vector<std::string> keys) {
  return {"shortcut", "aas", [keys = std::move(keys)](sd_bus_message* m) {
            // The value is one inner array for the whole key combination: keys {"Control","Q"}
            // give [["Control","Q"]], and no keys give an empty outer array, which is the default
            // defaultProperty reports.
            int q = sd_bus_message_open_container(m, 'a', "as");
            if (q >= 0 && !keys.empty()) {
              q = sd_bus_message_open_container(m, 'a', "s");
              for (const auto& key : keys)
                if (q >= 0) q = sd_bus_message_append_basic(m, 's', key.c_str());
              if (q >= 0) q = sd_bus_message_close_container(m);
            }
            if (q >= 0) q = sd_bus_message_close_container(m);
            return q;
          }};
}

// The properties of an entry (nullptr: the root) that a layout reports: those whose value is not
// dbusmenu's default.
std::vector<MenuProperty> reportedProperties(const StatusMenuEntry* e, bool hasChildren) {
  std::vector<MenuProperty> out;
  // Set from the children list actually passed, so a node trimmed by depth still says it has a
  // submenu.
  if (hasChildren) out.push_back(textProperty("children-display", "submenu"));
  if (e && e->separator) {
    // A separator reports only its type, never a label, state or shortcut.
    out.push_back(textProperty("type", "separator"));
  } else if (e) {
    out.push_back(textProperty("label", menuLabel(e->title)));
    // Only a disabled entry reports "enabled", because true is the default.
    if (!e->enabled) out.push_back(boolProperty("enabled", false));
    if (e->checkable) {
      out.push_back(textProperty("toggle-type", "checkmark"));
      // A checkable entry always reports 1 or 0, so the default of -1 in defaultProperty never
      // applies to it.
      out.push_back(intProperty("toggle-state", e->checked ? 1 : 0));
    }
    if (!e->keyNames.empty()) out.push_back(shortcutProperty(e->keyNames));
  }
  return out;
}

// A property a layout leaves out because it holds dbusmenu's default: that default, so a host
// that asks for it by name gets the value the layout implies.
std::optional<MenuProperty> defaultProperty(const std::string& name) {
  // Names outside this set give nullopt, and getProperty then answers InvalidArgs.
  if (name == "type") return textProperty("type", "standard");
  if (name == "label") return textProperty("label", "");
  if (name == "enabled") return boolProperty("enabled", true);
  if (name == "visible") return boolProperty("visible", true);
  if (name == "toggle-type") return textProperty("toggle-type", "");
  if (name == "toggle-state") return intProperty("toggle-state", -1);
  if (name == "children-display") return textProperty("children-display", "");
  if (name == "shortcut") return shortcutProperty({});
  return std::nullopt;
}

int appendProperties(sd_bus_message* m, const StatusMenuEntry* e, bool hasChildren,
                     const std::vector<std::string>& names) {
  // Only reported values go into the dict; defaults are never written here. A name filter that
  // matches nothing still yields an empty dict.
  int r = openDict(m);
  for (const auto& p : reportedProperties(e, hasChildren))
    if (r >= 0 && wanted(names, p.name)) r = appendEntry(m, p.name, p.signature, [&] { return p.append(m); });
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// One node of the layout, (ia{sv}av), with its children down to `depth` levels (-1: all).
int appendLayout(sd_bus_message* m, int id, const StatusMenuEntry* e, const std::vector<StatusMenuEntry>& children,
                 int depth, const std::vector<std::string>& names) {
  // Depth counts down per level and -1 stays -1. Example: depth 1 from the root appends its
  // children with depth 0, so their own child arrays are empty while their properties still mark
  // them as submenus.
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  int32_t id32 = id;
  if (r >= 0) r = sd_bus_message_append_basic(m, 'i', &id32);
  if (r >= 0) r = appendProperties(m, e, !children.empty(), names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (depth != 0)
    for (const auto& child : children) {
      // The children array has signature av, so each child node is wrapped in a variant.
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendLayout(m, child.id, &child, child.submenu, depth < 0 ? -1 : depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// read_basic returns 0 at the end of the array; each string is copied because the pointer it gives
// points into the message.
int readStrings(sd_bus_message* m, std::vector<std::string>& into) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* s = nullptr;
  while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0) into.emplace_back(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readInts(sd_bus_message* m, std::vector<int32_t>& into) {
  int r = sd_bus_message_enter_container(m, 'a', "i");
  if (r < 0) return r;
  int32_t v = 0;
  while ((r = sd_bus_message_read_basic(m, 'i', &v)) > 0) into.push_back(v);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Order matters: the same entries in another order count as a different menu and cause a new
// revision.
bool sameMenu(const std::vector<StatusMenuEntry>& a, const std::vector<StatusMenuEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.id != y.id || x.title != y.title || x.separator != y.separator || x.enabled != y.enabled ||
        x.checkable != y.checkable || x.checked != y.checked || x.keyNames != y.keyNames ||
        !sameMenu(x.submenu, y.submenu))
      return false;
  }
  return true;
}

// Shared by every notifier in the process so each gets its own name suffix; atomic, so concurrent
// connect calls never get the same number.
std::atomic<int> itemCount{0};

// How many messages one turn of the main loop serves (for each time the loop calls serve()).
constexpr int kMessagesPerTurn = 32;
// How many events of one EventGroup are handled: a host sends a few at once (a submenu opened, an
// entry clicked); the rest of a longer group is answered as not handled.
constexpr size_t kEventsPerGroup = 16;
}  // namespace

// Each bus callback gets a raw State* as userdata, so the State must outlive its registrations;
// the destructor removes them before the bus goes. shared_from_this lets serve keep itself alive
// and lets queued tasks hold weak references.
struct StatusNotifier::State : std::enable_shared_from_this<State> {
  StatusItemModel model;
  Events events;
  sd_bus* bus = nullptr;
  // The pending RegisterStatusNotifierItem call. Dropping the slot cancels the call, so its reply
  // callback never runs.
  sd_bus_slot* registerCall = nullptr;
  FdSource source;
  WaitObserver beforeWait;
  std::string name;
  bool registered = false;
  // Starts at 1; connect's first menu() raises it to 2 when the model gives a non-empty menu.
  uint32_t revision = 1;
  std::vector<StatusMenuEntry> shown;  // the menu as hosts were last given it
  bool more = false;                   // the last turn's share was used up: messages may be waiting
  bool busy = false;                   // some turn since the bus was last idle used up its share
  std::set<int32_t> choicesQueued;     // entries chosen whose action has not run yet

  // The loop's hooks are removed first so nothing calls into a half-destroyed State. Flushing
  // before close sends replies and signals still queued.
  ~State() {
    source.remove();
    beforeWait.remove();
    sd_bus_slot_unref(registerCall);
    if (bus) sd_bus_flush_close_unref(bus);
  }

  // Without a model.menu callback, shown stays as it was and revision never moves. A callback
  // returning an equal menu leaves the revision alone, so hosts see no change.
  const std::vector<StatusMenuEntry>& menu() {
    if (model.menu) {
      auto fresh = model.menu();
      if (!sameMenu(fresh, shown)) {
        shown = std::move(fresh);
        ++revision;
      }
    }
    return shown;
  }

  // Only transitions reach watcherChanged; a repeated answer with the same outcome is silent.
  void setRegistered(bool now) {
    if (now == registered) return;
    registered = now;
    if (events.watcherChanged) events.watcherChanged(now);
  }

  void askWatcher() {
    sd_bus_slot_unref(std::exchange(registerCall, nullptr));
    // Any reply that is not a method error counts as registered. `this` is valid in the callback
    // because the slot is released in the destructor, before the State is freed.
    const int r = sd_bus_call_method_async(
        bus, &registerCall, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        [](sd_bus_message* reply, void* data, sd_bus_error*) {
          auto* self = static_cast<State*>(data);
          self->setRegistered(!sd_bus_message_is_method_error(reply, nullptr));
          return 0;
        },
        this, "s", name.c_str());
    if (r < 0) setRegistered(false);
    // Sends the call now, rather than at the end of a later serve.
    sd_bus_flush(bus);
  }

  // Serves what the bus sent, a bounded number of messages at a time: any client of the session
  // bus can send calls faster than they are answered, and the loop's other work (the switcher's
  // keys) must go on between. What is left is served in the loop's next turns (servePending
  // answers no wait while there is). On a broken connection the item is gone from every host.
  void serve() {
    // A callback run during processing, such as watcherChanged, may release the notifier; this
    // reference keeps the State alive until serve returns.
    auto keep = shared_from_this();
    int r = 0;
    int served = 0;
    while (served < kMessagesPerTurn && (r = sd_bus_process(bus, nullptr)) > 0) ++served;
    // -EINTR is treated as a transient stop. Any other error unhooks the loop, but the bus stays
    // open until the State is destroyed.
    if (r < 0 && r != -EINTR) {
      source.remove();
      beforeWait.remove();
      setRegistered(false);
      return;
    }
    more = served == kMessagesPerTurn;
    if (more) {
      busy = true;
    } else if (busy) {
      // A flood is over: the heap it grew is handed back rather than kept for the next one.
      busy = false;
      ::malloc_trim(0);
    }
    // Pushes out replies and signals the handlers queued during this turn.
    sd_bus_flush(bus);
  }

  // Before the main loop waits. A call that waits for its reply (the name requested at the start)
  // reads whatever came before the reply into the bus's own queue, where the descriptor no longer
  // shows it: it is served now. Then the descriptor is watched for what the bus wants, and the
  // loop wakes by the bus's next deadline (a call whose reply never came ends with an error then),
  // or at once while messages are left from a turn's share.
  RunLoop::WaitLimit servePending() {
    // The returned limit bounds the loop's next wait: zero means wake at once, and nullopt means
    // no limit from the bus. Once serve has unhooked a broken connection, the loop gets no limit.
    auto keep = shared_from_this();
    serve();
    if (!source.isActive()) return std::nullopt;
    // The bus may ask for POLLOUT as well while output is still queued, so the watched events are
    // updated before every wait.
    if (const int events = sd_bus_get_events(bus); events > 0) source.setEvents(static_cast<short>(events));
    if (more) return std::chrono::milliseconds(0);
    uint64_t deadline = UINT64_MAX;  // CLOCK_MONOTONIC, in microseconds
    // steady_clock is taken to share CLOCK_MONOTONIC's epoch, so the bus deadline can be compared
    // with it directly.
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return std::nullopt;
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (deadline <= static_cast<uint64_t>(now)) return std::chrono::milliseconds(0);
    // Rounded up so the loop does not wake just before the deadline and spin. Example: deadline
    // 1,500,400 µs and now 1,500,000 µs give (400 + 999) / 1000 = 1 ms.
    return std::chrono::milliseconds((deadline - static_cast<uint64_t>(now) + 999) / 1000);
  }

  // ----- org.kde.StatusNotifierItem
  static int activate(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<State*>(data);
    int32_t x = 0, y = 0;
    sd_bus_message_read(m, "ii", &x, &y);
    if (self->events.activated) {
      auto weak = self->weak_from_this();
      Executor::shared().mainQueue()->async([weak, x, y] {
        if (auto s = weak.lock())
          if (s->events.activated) s->events.activated(x, y);
      });
    }
    return sd_bus_reply_method_return(m, "");
  }
  // SecondaryActivate and Scroll are answered with an empty reply and nothing else.
  static int ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // One getter for every item property, chosen by name.
  static int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* data,
                          sd_bus_error*) {
    auto* self = static_cast<State*>(data);
    const std::string p = property;
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", self->model.id.c_str());
    if (p == "Title") return sd_bus_message_append(reply, "s", self->model.title.c_str());
    if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    if (p == "IconPixmap") return self->appendPixmaps(reply);
    // Written in the signature's order: icon name (empty), no pixmaps, the title as tooltip title,
    // and an empty body.
    if (p == "ToolTip") {
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(iiay)");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_append(reply, "ss", self->model.title.c_str(), "");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    if (p == "AttentionIconPixmap" || p == "OverlayIconPixmap") {
      int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
      return r < 0 ? r : sd_bus_message_close_container(reply);
    }
    // Reached by IconName, IconThemePath, OverlayIconName, AttentionIconName and
    // AttentionMovieName, each answered with an empty string.
    return sd_bus_message_append(reply, "s", "");  // the icon names: the pixmap is the icon
  }

  // The icon as ARGB32 words in network byte order, as the item's hosts read it.
  int appendPixmaps(sd_bus_message* reply) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    const Image& icon = model.icon;
    if (r >= 0 && icon.isValid() && icon.pixelWidth() > 0) {
      const int w = icon.pixelWidth(), h = icon.pixelHeight();
      std::vector<uint8_t> bytes;
      bytes.reserve(size_t(w) * size_t(h) * 4);
      // Each channel is clamped to 0..1 and rounded: 0.5 becomes 128 and 1.0 becomes 255.
      auto byte = [](double v) { return uint8_t(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const Color c = icon.pixel(x, y);
          // Bytes go alpha, red, green, blue, which is the big-endian layout of an ARGB32 word. A
          // 16×16 icon gives 1024 bytes.
          bytes.insert(bytes.end(), {byte(c.alpha), byte(c.red), byte(c.green), byte(c.blue)});
        }
      r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", int32_t(w), int32_t(h));
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes.data(), bytes.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  // ----- com.canonical.dbusmenu
  static int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                          sd_bus_error*) {
    const std::string p = property;
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    int r = sd_bus_message_open_container(reply, 'a', "s");  // IconThemePath
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  // Parent 0 is the root. menu() runs first, so the revision sent matches the layout built, and a
  // host can set it against a later LayoutUpdated. An unknown parent is answered with InvalidArgs.
  static int getLayout(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* self = static_cast<State*>(data);
    int32_t parent = 0, depth = -1;
    std::vector<std::string> names;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = readStrings(m, names);
    if (r < 0) return r;
    const auto& menu = self->menu();
    const StatusMenuEntry* entry = parent == 0 ? nullptr : findStatusMenuEntry(menu, parent);
    if (parent != 0 && !entry) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu entry %d", parent);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", self->revision);
    // `entry` and `menu` point into `shown`, which stays untouched while the reply is built
    // because nothing calls menu() again.
    if (r >= 0) r = appendLayout(reply, parent, entry, entry ? entry->submenu : menu, depth, names);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // Unknown ids are silently left out, and an empty id list asks for every node.
  static int getGroupProperties(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<State*>(data);
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    int r = readInts(m, ids);
    if (r >= 0) r = readStrings(m, names);
    if (r < 0) return r;
    const auto& menu = self->menu();
    // The root (id 0, no entry) is a node of the menu like any other: it has children to display.
    struct Node {
      int32_t id;
      const StatusMenuEntry* entry;
    };
    std::vector<Node> nodes;
    // Order is the root, then a depth-first preorder. Example: [A(1) holding B(2), C(3)] gives 0,
    // 1, 2, 3.
    if (ids.empty()) {
      nodes.push_back({0, nullptr});
      // A std::function, so the lambda can call itself for submenus.
      std::function<void(const std::vector<StatusMenuEntry>&)> all = [&](const auto& list) {
        for (const auto& e : list) {
          nodes.push_back({e.id, &e});
          all(e.submenu);
        }
      };
      all(menu);
    }
    for (int32_t id : ids)
      if (id == 0)
        nodes.push_back({0, nullptr});
      else if (const auto* e = findStatusMenuEntry(menu, id))
        nodes.push_back({id, e});  // unknown ids are left out
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (const auto& node : nodes) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append_basic(reply, 'i', &node.id);
      // The root has children exactly when the menu has any entries.
      const bool hasChildren = node.entry ? !node.entry->submenu.empty() : !menu.empty();
      if (r >= 0) r = appendProperties(reply, node.entry, hasChildren, names);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // Reported values win over defaults. Example: "enabled" on a disabled entry comes from
  // reportedProperties as false; on an enabled entry it is not reported, so defaultProperty
  // answers true. A name in neither set, or an unknown id, gives InvalidArgs.
  static int getProperty(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* self = static_cast<State*>(data);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    const auto& menu = self->menu();
    const StatusMenuEntry* e = id == 0 ? nullptr : findStatusMenuEntry(menu, id);
    if (id != 0 && !e) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
    std::optional<MenuProperty> property;
    for (auto& p : reportedProperties(e, e ? !e->submenu.empty() : !menu.empty()))
      if (std::strcmp(p.name, name) == 0) property = std::move(p);
    if (!property) property = defaultProperty(name);
    if (!property)
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no property %s of menu entry %d", name, id);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', property->signature);
    if (r >= 0) r = property->append(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // True when the id names an entry the user may choose (taken as chosen when `clicked`). Clicks
  // on an entry whose action is still to run are that one choice: however many a client sends
  // before the loop comes to it, the action runs once.
  bool event(int32_t id, const std::string& kind) {
    const auto* e = findStatusMenuEntry(shown, id);
    if (!e) return false;
    if (kind == "clicked" && !e->separator && e->enabled && e->submenu.empty() && model.chosen &&
        choicesQueued.insert(id).second) {
      // Run after the reply is out: the action may take a while, or open windows.
      auto weak = weak_from_this();
      const int chosenId = id;
      Executor::shared().mainQueue()->async([weak, chosenId] {
        auto s = weak.lock();
        if (!s) return;
        // Erased before the action runs, so a click that arrives during or after the action queues
        // a new choice.
        s->choicesQueued.erase(chosenId);
        // Checked again here, so an entry gone from the menu by the time the task runs is not
        // chosen.
        if (s->model.chosen && findStatusMenuEntry(s->shown, chosenId)) s->model.chosen(chosenId);
      });
    }
    return true;
  }

  static int eventMethod(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* self = static_cast<State*>(data);
    int32_t id = 0;
    const char* kind = nullptr;
    // The event's data and timestamp are never read.
    int r = sd_bus_message_read(m, "is", &id, &kind);
    if (r < 0) return r;
    if (!self->event(id, kind)) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
    return sd_bus_reply_method_return(m, "");
  }

  // Answers the ids it did not handle: unknown entries, and every event after the first
  // kEventsPerGroup. Example: 20 events on valid entries handle the first 16 and answer the last 4
  // ids. Unknown entries also count toward the 16.
  static int eventGroup(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<State*>(data);
    std::vector<int32_t> unknown;  // and those past the ones handled
    size_t handled = 0;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* kind = nullptr;
      r = sd_bus_message_read(m, "is", &id, &kind);
      // The variant data and timestamp are skipped so the reader reaches the end of the struct.
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0 && (handled++ >= kEventsPerGroup || !self->event(id, kind))) unknown.push_back(id);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // The menu is about to open: its states are read afresh, and a changed menu is announced.
  bool refreshed() {
    const uint32_t before = revision;
    menu();
    if (revision == before) return false;
    emitLayoutUpdated();
    return true;
  }

  static int aboutToShow(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* self = static_cast<State*>(data);
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    // Refreshed before the id is checked, so an entry the refresh just added is found.
    const bool changed = self->refreshed();
    if (id != 0 && !findStatusMenuEntry(self->shown, id))
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
    return sd_bus_reply_method_return(m, "b", int(changed));
  }

  // Every known id requested goes into updates when the menu changed, and none when it did not;
  // unknown ids are listed either way.
  static int aboutToShowGroup(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<State*>(data);
    std::vector<int32_t> ids, updates, unknown;
    int r = readInts(m, ids);
    if (r < 0) return r;
    const bool changed = self->refreshed();
    for (int32_t id : ids) {
      if (id != 0 && !findStatusMenuEntry(self->shown, id))
        unknown.push_back(id);
      else if (changed)
        updates.push_back(id);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', updates.data(), updates.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // Parent 0 tells hosts the whole layout from the root changed. The signal is only queued here;
  // menuChanged or serve flushes it.
  void emitLayoutUpdated() {
    sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, int32_t(0));
  }

  // The match receives every NameOwnerChanged on the bus; signals for other names are dropped. An
  // empty new owner means the watcher left.
  static int watcherOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<State*>(data);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || std::strcmp(name, kWatcherName) != 0) return 0;
    if (after && *after)
      self->askWatcher();  // a watcher (back) on the bus
    else
      self->setRegistered(false);
    return 0;
  }
};

namespace {
// ContextMenu shares activate, so both reach events.activated. Every property is marked constant,
// and its value comes from the model stored at connect.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activate", "ii", "", StatusNotifier::State::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", StatusNotifier::State::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", StatusNotifier::State::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", StatusNotifier::State::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Category", "s", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", StatusNotifier::State::itemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", StatusNotifier::State::itemProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", StatusNotifier::State::itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// Each method reads the menu through menu() or `shown`, so hosts never see a layout newer than the
// revision they were given.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", StatusNotifier::State::getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", StatusNotifier::State::getGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", StatusNotifier::State::getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", StatusNotifier::State::eventMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", StatusNotifier::State::eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", StatusNotifier::State::aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", StatusNotifier::State::aboutToShowGroup,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Version", "u", StatusNotifier::State::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", StatusNotifier::State::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", StatusNotifier::State::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", StatusNotifier::State::menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};
}  // namespace

// The objects and match are installed before the name is claimed. On any failure, an Error carries
// the errno, and the dropped State closes the bus.
Result<std::unique_ptr<StatusNotifier>> StatusNotifier::connect(StatusItemModel model, Events events) {
  auto state = std::make_shared<State>();
  state->model = std::move(model);
  state->events = std::move(events);
  int r = sd_bus_open_user(&state->bus);
  if (r < 0) return Error("StatusItem", -r, std::string("no session bus: ") + std::strerror(-r));
  // Example: the second notifier in process 4242 is named org.kde.StatusNotifierItem-4242-2.
  state->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++itemCount);
  // The objects and the match belong to the bus (floating): they go with it, and never hold it.
  r = sd_bus_add_object_vtable(state->bus, nullptr, kItemPath, kItemInterface, kItemVtable, state.get());
  if (r >= 0) r = sd_bus_add_object_vtable(state->bus, nullptr, kMenuPath, kMenuInterface, kMenuVtable, state.get());
  if (r >= 0)
    r = sd_bus_match_signal(state->bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", State::watcherOwnerChanged, state.get());
  if (r >= 0) r = sd_bus_request_name(state->bus, state->name.c_str(), 0);
  if (r < 0)
    return Error("StatusItem", -r, std::string("the session bus refused the status item: ") + std::strerror(-r));
  // Takes the first snapshot, so the revision is settled before any host asks for a layout.
  state->menu();
  std::weak_ptr<State> weak = state;
  // Only POLLIN is watched at first; servePending adjusts the events before each wait. The weak
  // capture keeps the executor from holding the State alive.
  state->source = Executor::shared().addFdSource(sd_bus_get_fd(state->bus), POLLIN, [weak](short) {
    if (auto s = weak.lock()) s->serve();
  });
  state->beforeWait = Executor::shared().addBeforeWaitObserver([weak]() -> RunLoop::WaitLimit {
    if (auto s = weak.lock()) return s->servePending();
    return std::nullopt;
  });
  // Must come after the loop hooks exist, since its reply is read by serve.
  state->askWatcher();  // answered with an error when no watcher is there: then it waits for one
  std::unique_ptr<StatusNotifier> notifier(new StatusNotifier());
  notifier->state_ = std::move(state);
  return notifier;
}

StatusNotifier::~StatusNotifier() = default;
// Reflects the last watcher answer or owner change, whichever came latest.
bool StatusNotifier::registered() const { return state_->registered; }
const std::string& StatusNotifier::serviceName() const { return state_->name; }

// Flushed at once because no handler is running whose serve would flush it. A menu that compares
// equal sends nothing.
void StatusNotifier::menuChanged() {
  if (state_->refreshed()) sd_bus_flush(state_->bus);
}

}  // namespace platform::x11
