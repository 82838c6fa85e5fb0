/*
 * Gives the status item's tests a private session bus and the parts of a tray host that talk to it
 * over sd-bus. PrivateBus must be started first: it points DBUS_SESSION_BUS_ADDRESS at a
 * dbus-daemon it launches, so every later sd_bus_open_user in the process (the watcher, each
 * HostConnection, each BusFlood connection) reaches that daemon. TestWatcher owns the watcher name
 * from its own thread and records registrations under a mutex. HostConnection makes blocking calls
 * from one thread and decodes dbusmenu replies into MenuNode trees through readNode and readProps.
 * BusFlood sends pipelined asynchronous calls from its own thread and counts their answers in
 * atomics.
 */
#pragma once
// For the status item's tests: a private session bus (dbus-daemon, its address in
// DBUS_SESSION_BUS_ADDRESS while it runs) and a small tray host of ours on it, over sd-bus: a
// StatusNotifierWatcher that notes who registers, and a reader of an item's properties and
// dbusmenu layout that sends it events.

#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/x11/tests/support/x_session.h"

namespace kx_test {

class PrivateBus {
 public:
  // Starts dbus-daemon; empty when it runs, else what went wrong.
  std::string start(XSession& x) {
    // The earlier address is kept so the destructor can put it back, or unset the variable when
    // there was none.
    if (const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = before;
    // --print-address makes the daemon write its address as one line on stdout, which readLine
    // waits for; --nofork keeps the daemon as the started process, so the pid that is killed later
    // is the daemon's own.
    daemon_ = x.startProgram({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"});
    if (!daemon_) return "dbus-daemon did not start";
    auto line = x.readLine(*daemon_, std::chrono::seconds(10));
    // rfind with position 0 is a starts-with test; a timeout or a line not starting with "unix:"
    // fails, quoting whatever was read.
    if (!line || line->rfind("unix:", 0) != 0) return "dbus-daemon printed no address: " + line.value_or("");
    address_ = *line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // x_ is set only once the address is in place, so the destructor stops the daemon only after a
    // start that got this far.
    x_ = &x;
    return "";
  }
  // Sends SIGTERM and waits up to five seconds for the daemon to exit, then restores the
  // environment as it was before start.
  ~PrivateBus() {
    if (daemon_ && x_) {
      ::kill(daemon_->pid, SIGTERM);
      x_->waitExit(*daemon_, std::chrono::seconds(5));
    }
    if (saved_)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  const std::string& address() const { return address_; }

 private:
  XSession* x_ = nullptr;
  XSession::Client* daemon_ = nullptr;
  std::string address_;
  std::optional<std::string> saved_;
};

// The watcher, served on a thread of its own until stopped (then its name leaves the bus).
class TestWatcher {
 public:
  // Starts serve() on its thread and polls every 2 ms until it reports the name taken (true) or a
  // failed setup (false).
  bool start() {
    ready_ = false, stop_ = false;
    thread_ = std::thread([this] { serve(); });
    while (!ready_ && !failed_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ready_;
  }
  // serve() checks stop_ after each wait of at most 20 ms, so the join returns soon after; a
  // second call finds the thread no longer joinable and does nothing.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~TestWatcher() { stop(); }
  // "<sender> <service>" of each registration, in order.
  std::vector<std::string> registrations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registered_;
  }

 private:
  // Handler for RegisterStatusNotifierItem, called from sd_bus_process on the watcher's thread; a
  // message without a string argument returns -EINVAL, which sd-bus sends back as an error reply.
  static int registerItem(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<TestWatcher*>(data);
    const char* service = nullptr;
    if (sd_bus_message_read(m, "s", &service) < 0) return -EINVAL;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // The sender is the caller's unique bus name, so a test can tell which connection registered
      // which service.
      self->registered_.push_back(std::string(sd_bus_message_get_sender(m)) + " " + service);
    }
    return sd_bus_reply_method_return(m, "");
  }
  void serve() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // Any failing step sets failed_ so start() stops waiting; the slot and bus are released on
    // that path as well.
    if (sd_bus_open_user(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", vtable, this) <
            0 ||
        sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0) < 0) {
      failed_ = true;
      sd_bus_slot_unref(slot);
      sd_bus_flush_close_unref(bus);
      return;
    }
    ready_ = true;
    // Drains every queued message before waiting up to 20000 µs for more, which sets how quickly
    // stop_ is noticed.
    while (!stop_) {
      while (sd_bus_process(bus, nullptr) > 0) {}
      sd_bus_wait(bus, 20000);
    }
    sd_bus_slot_unref(slot);
    // Closing the connection is what takes the watcher's name off the bus.
    sd_bus_flush_close_unref(bus);
  }

  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false}, failed_{false};
  std::mutex mutex_;
  std::vector<std::string> registered_;
};

// One node of a dbusmenu layout as read: its id, its properties as text (a shortcut's keys
// joined by "+"), its children.
struct MenuNode {
  int id = 0;
  std::map<std::string, std::string> props;
  std::vector<MenuNode> children;
  // Depth-first search of the descendants, not of this node: each child's own label is checked
  // before its subtree, and the first exact match wins; nullptr when none matches.
  const MenuNode* withLabel(const std::string& label) const {
    for (const auto& c : children) {
      if (c.props.count("label") && c.props.at("label") == label) return &c;
      if (const auto* found = c.withLabel(label)) return found;
    }
    return nullptr;
  }
};

// Reads an a{sv} dictionary as text: strings as they are, booleans as "true"/"false", int32 in
// decimal, and aas with every string joined by "+", so [["Control","q"]] becomes "Control+q".
// Values of any other type are skipped and stored as an empty string. Returns the first negative
// sd-bus error, else a value of zero or more.
inline int readProps(sd_bus_message* m, std::map<std::string, std::string>& props) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  // Entering an entry returns 0 once the array has no more, which ends the loop without an error.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    char type = 0;
    const char* contents = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    // The peek gives the variant's type and, in contents, the signature of the value inside it,
    // which selects the branch below.
    if (r >= 0) r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) break;
    std::string value;
    const std::string sig = contents ? contents : "";
    if (sig == "s") {
      const char* s = nullptr;
      r = sd_bus_message_read(m, "v", "s", &s);
      value = s ? s : "";
    } else if (sig == "b") {
      int b = 0;
      r = sd_bus_message_read(m, "v", "b", &b);
      value = b ? "true" : "false";
    } else if (sig == "i") {
      int32_t i = 0;
      r = sd_bus_message_read(m, "v", "i", &i);
      value = std::to_string(i);
    } else if (sig == "aas") {
      r = sd_bus_message_enter_container(m, 'v', "aas");
      if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "as");
      // Each inner array is one run of strings; its strings are appended to the same value as the
      // runs before it.
      while (r >= 0 && (r = sd_bus_message_enter_container(m, 'a', "s")) > 0) {
        const char* s = nullptr;
        while ((r = sd_bus_message_read(m, "s", &s)) > 0) value += (value.empty() ? "" : "+") + std::string(s);
        if (r >= 0) r = sd_bus_message_exit_container(m);
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    props[key] = value;
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

// Reads one (ia{sv}av) node; each child is a variant that wraps the same structure, read by
// recursion, and reading stops at the first error.
inline int readNode(sd_bus_message* m, MenuNode& node) {
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  int32_t id = 0;
  if (r >= 0) r = sd_bus_message_read(m, "i", &id);
  node.id = id;
  if (r >= 0) r = readProps(m, node.props);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "v");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
    node.children.emplace_back();
    r = readNode(m, node.children.back());
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

// A host's own connection, for one thread.
class HostConnection {
 public:
  // When opening the user bus fails, ok() reports false.
  HostConnection() { sd_bus_open_user(&bus_); }
  ~HostConnection() { sd_bus_flush_close_unref(bus_); }
  bool ok() const { return bus_ != nullptr; }
  // Any failure gives the text "<error>", so a test compares one string either way.
  std::string stringProperty(const std::string& service, const char* path, const char* iface, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus_, service.c_str(), path, iface, name, &error, &value);
    sd_bus_error_free(&error);
    std::string out = r >= 0 && value ? value : "<error>";
    std::free(value);
    return out;
  }
  std::string objectProperty(const std::string& service, const char* path, const char* iface, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* value = nullptr;
    int r = sd_bus_get_property(bus_, service.c_str(), path, iface, name, &error, &reply, "o");
    if (r >= 0) r = sd_bus_message_read(reply, "o", &value);
    std::string out = r >= 0 && value ? value : "<error>";
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
  }
  // Counts only the pixmaps whose byte count matches width × height × 4 bytes per ARGB pixel, so a
  // 16×16 entry must carry exactly 1024 bytes; read errors inside an entry are not checked.
  int pixmapCount(const std::string& service) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int count = 0;
    int r = sd_bus_get_property(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                "IconPixmap", &error, &reply, "a(iiay)");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(iiay)");
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'r', "iiay")) > 0) {
      int32_t w = 0, h = 0;
      const void* bytes = nullptr;
      size_t size = 0;
      sd_bus_message_read(reply, "ii", &w, &h);
      sd_bus_message_read_array(reply, 'y', &bytes, &size);
      if (w > 0 && size == size_t(w) * size_t(h) * 4) ++count;
      sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return count;
  }
  // The whole layout and its revision; nullopt when the call failed.
  std::optional<std::pair<uint32_t, MenuNode>> layout(const std::string& service, const std::string& menuPath) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *call = nullptr, *reply = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu",
                                           "GetLayout");
    if (r >= 0) r = sd_bus_message_append(call, "ii", 0, -1);
    if (r >= 0) r = sd_bus_message_append_strv(call, nullptr);
    if (r >= 0) r = sd_bus_call(bus_, call, 0, &error, &reply);
    uint32_t revision = 0;
    MenuNode root;
    if (r >= 0) r = sd_bus_message_read(reply, "u", &revision);
    if (r >= 0) r = readNode(reply, root);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    return std::make_pair(revision, root);
  }
  // Sends an event; the error's name when the item refused it, empty when it took it.
  std::string event(const std::string& service, const std::string& menuPath, int id, const char* kind) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus_, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event", &error,
                                     nullptr, "isvu", id, kind, "i", 0, 0u);
    std::string out = r >= 0 ? "" : error.name ? error.name : "failed";
    sd_bus_error_free(&error);
    return out;
  }
  // Sends one EventGroup of `count` events of this kind on one entry; the ids the item answered as
  // not handled, or nullopt when the call failed.
  std::optional<std::vector<int32_t>> eventGroup(const std::string& service, const std::string& menuPath, int id,
                                                 const char* kind, int count) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *call = nullptr, *reply = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu",
                                           "EventGroup");
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(isvu)");
    for (int i = 0; i < count && r >= 0; ++i) r = sd_bus_message_append(call, "(isvu)", id, kind, "i", 0, 0u);
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_call(bus_, call, 0, &error, &reply);
    std::vector<int32_t> unhandled;
    const void* ids = nullptr;
    size_t size = 0;
    if (r >= 0) r = sd_bus_message_read_array(reply, 'i', &ids, &size);
    if (r >= 0 && size > 0)
      unhandled.assign(static_cast<const int32_t*>(ids), static_cast<const int32_t*>(ids) + size / sizeof(int32_t));
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    return unhandled;
  }
  // AboutToShow's answer; nullopt when the item refused.
  std::optional<bool> aboutToShow(const std::string& service, const std::string& menuPath, int id) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int need = 0;
    int r = sd_bus_call_method(bus_, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "AboutToShow", &error,
                               &reply, "i", id);
    if (r >= 0) r = sd_bus_message_read(reply, "b", &need);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    return need != 0;
  }
  // GetGroupProperties for these ids: the ids answered, in order.
  std::vector<int> groupIds(const std::string& service, const std::string& menuPath, const std::vector<int32_t>& ids) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *call = nullptr, *reply = nullptr;
    std::vector<int> out;
    int r = sd_bus_message_new_method_call(bus_, &call, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu",
                                           "GetGroupProperties");
    if (r >= 0) r = sd_bus_message_append_array(call, 'i', ids.data(), ids.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_message_append_strv(call, nullptr);
    if (r >= 0) r = sd_bus_call(bus_, call, 0, &error, &reply);
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ia{sv})");
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'r', "ia{sv}")) > 0) {
      int32_t id = 0;
      std::map<std::string, std::string> props;
      sd_bus_message_read(reply, "i", &id);
      readProps(reply, props);
      sd_bus_message_exit_container(reply);
      out.push_back(id);
    }
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
  }

 private:
  sd_bus* bus_ = nullptr;
};

// A flood of method calls to a status item from connections and a thread of their own, as any
// clients of the session bus can send them: GetLayout of its menu and GetAll of its properties
// (what a host reads), `window` of them waiting for their answer on each of `connections`
// connections, until `total` were answered or stop().
class BusFlood {
 public:
  BusFlood(std::string service, int total, int window = 1024, int connections = 1)
      : service_(std::move(service)), total_(total), window_(window), connections_(connections) {}
  ~BusFlood() { stop(); }
  // The start time is taken before the thread runs, so rate() also counts the time spent opening
  // connections.
  void start() {
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }
  bool finished() const { return finished_; }
  // Answers per second since the start, up to now or to the end.
  double rate() const {
    const auto end = finished_ ? ended_.load() : std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - started_).count();
    return seconds > 0 ? answered_ / seconds : 0;
  }

 private:
  // One bus connection and how many of its calls are still unanswered; its address is the userdata
  // of every call sent on it.
  struct Connection {
    BusFlood* flood = nullptr;
    sd_bus* bus = nullptr;
    int waiting = 0;
  };
  // Runs inside sd_bus_process on the flood's thread; an error reply counts both as answered and
  // as failed.
  static int answer(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* c = static_cast<Connection*>(data);
    if (sd_bus_message_is_method_error(reply, nullptr)) ++c->flood->failed_;
    ++c->flood->answered_;
    --c->waiting;
    return 0;
  }
  // Alternates between the two kinds of call: GetLayout of the whole /MenuBar tree, or GetAll of
  // the item's properties; the result is negative when the call could not be queued.
  int send(Connection& c, bool layout) {
    sd_bus_message* call = nullptr;
    int r = layout ? sd_bus_message_new_method_call(c.bus, &call, service_.c_str(), "/MenuBar",
                                                    "com.canonical.dbusmenu", "GetLayout")
                   : sd_bus_message_new_method_call(c.bus, &call, service_.c_str(), "/StatusNotifierItem",
                                                    "org.freedesktop.DBus.Properties", "GetAll");
    if (r >= 0 && layout) r = sd_bus_message_append(call, "ii", 0, -1);
    if (r >= 0 && layout) r = sd_bus_message_append_strv(call, nullptr);
    if (r >= 0 && !layout) r = sd_bus_message_append(call, "s", "org.kde.StatusNotifierItem");
    // Thousands wait in line: on a busy machine the last are answered long after the bus's usual
    // 25 seconds, and a call that gave up would count as failed.
    if (r >= 0) r = sd_bus_call_async(c.bus, nullptr, call, answer, &c, uint64_t(600) * 1000000);
    sd_bus_message_unref(call);
    return r;
  }
  void run() {
    // Sized once and never resized, so the Connection pointers handed to answer() stay valid while
    // calls are pending.
    std::vector<Connection> connections{size_t(connections_)};
    bool opened = true;
    for (auto& c : connections) {
      c.flood = this;
      // After the first connection that fails to open, the rest are not opened and the loop below
      // never runs.
      opened = opened && sd_bus_open_user(&c.bus) >= 0;
    }
    int sent = 0;
    while (opened && !stop_ && answered_ < total_) {
      std::vector<pollfd> fds;
      for (auto& c : connections) {
        while (c.waiting < window_ && sent < total_ && send(c, sent % 2 == 0) >= 0) ++sent, ++c.waiting;
        while (sd_bus_process(c.bus, nullptr) > 0) {}
        // sd_bus_get_events tells which poll events this connection is waiting for; the 20 ms poll
        // bounds how long a stop() waits.
        fds.push_back(pollfd{sd_bus_get_fd(c.bus), short(sd_bus_get_events(c.bus)), 0});
      }
      ::poll(fds.data(), fds.size(), 20);
    }
    // ended_ is stored before finished_, so rate() that sees finished_ set reads the real end
    // time.
    ended_ = std::chrono::steady_clock::now();
    finished_ = true;
    // Closing the connections drops any calls still waiting for an answer.
    for (auto& c : connections) sd_bus_flush_close_unref(c.bus);
  }

  std::string service_;
  int total_, window_, connections_;
  std::thread thread_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<std::chrono::steady_clock::time_point> ended_{};
  std::atomic<bool> stop_{false}, finished_{false};
  std::atomic<int> answered_{0}, failed_{0};
};

}  // namespace kx_test
