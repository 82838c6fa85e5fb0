// The desktop on a real X server (a private Xvfb with openbox and 50 client applications):
// - from the trigger's key press (sent through XTest) to the panel mapped and drawn on the server,
//   with our own test clients and with real programs (xterm and zenity);
// - the same switch as other clients see it (the panel's MapNotify on a connection of its own, and
//   its pixels on the screen read by a third), with our own test clients and with real programs,
//   without and with a compositor (xcompmgr, picom); on stderr the first of those switches after
//   launch and the slowest step by step, from the program's own trace, and each switch's share of
//   the server and of the program;
// - that switch from outside with the switcher served by the main run loop, as kestrix serves it,
//   beside a reopen channel holding 20 idle connections, and holding none;
// - the event-tap delivery of one panel key on the X path (X event read, translated, through the
//   switcher's tap) next to the same key on the simulated desktop, in the same run;
// - the panel's drawing alone on the simulated desktop, the share of the first that is drawing.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/app/instance_lock.h"
#include "platform/app/reopen_channel.h"
#include "platform/app/unique_fd.h"
#include "platform/desktop/window.h"
#include "platform/desktop/x11/tests/status_bus_host.h"
#include "platform/desktop/x11/tests/support/x_session.h"
#include "platform/desktop/x11/x11_event_source.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_switch_trace.h"
#include "platform/exec/executor.h"
#include "switcher/switcher.h"
#include "switcher_bench_support.h"

using namespace platform;

namespace {

constexpr int kClients = 50;

// Which programs make the 50 applications: our own test client, or real Debian programs (half
// xterm, half zenity, a GTK program), whose windows carry what real ones do (large icon lists,
// many properties, a client leader, their own event traffic).
enum class Programs { TestClients, RealPrograms };
// picom runs with its X Render backend (Xvfb has no GL); it comes with tools/install-deps.sh, as
// xcompmgr does.
enum class Compositor { None, Xcompmgr, Picom };

// Another client of the same server, as a user's tools would be: on a connection and a thread of
// its own it notes when the server maps an override-redirect window (a panel) on the root.
class MapWatcher {
 public:
  explicit MapWatcher(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root, XCB_CW_EVENT_MASK, &mask);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { watch(); });
  }
  ~MapWatcher() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    xcb_disconnect(connection_);
  }
  bool ok() const { return thread_.joinable(); }
  // The time of the first panel mapped after `after`, waiting up to five seconds for it.
  std::optional<std::chrono::steady_clock::time_point> mappedAfter(std::chrono::steady_clock::time_point after) {
    std::unique_lock lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> found;
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (auto t : maps_)
        if (t >= after) return found = t, true;
      return false;
    });
    maps_.clear();
    return found;
  }

 private:
  void watch() {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) {
        const auto now = std::chrono::steady_clock::now();
        if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY &&
            reinterpret_cast<xcb_map_notify_event_t*>(e)->override_redirect) {
          std::lock_guard lock(mutex_);
          maps_.push_back(now);
          cv_.notify_all();
        }
        std::free(e);
      }
      if (xcb_connection_has_error(connection_)) break;
    }
  }
  xcb_connection_t* connection_ = nullptr;
  int stop_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> maps_;
};

// Another client that watches the screen itself: a row of the root window's pixels across the
// panel's middle, read over and over on a connection and a thread of its own, from just before a
// press until it shows something new. Nothing else on the screen moves meanwhile (the programs are
// idle, the press goes to the grab), so the first change is the panel. Under a compositor the map is
// not yet the pixels: the compositor paints them when it gets to it; without one the server paints
// them with the map.
class ScreenRowWatcher {
 public:
  struct Row {
    int16_t x = 0, y = 0;
    uint16_t width = 0;
  };
  explicit ScreenRowWatcher(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (!xcb_connection_has_error(connection_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~ScreenRowWatcher() {
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(connection_);
  }
  bool ok() const { return root_ != 0; }
  // Waits (up to two seconds) until the row no longer shows the last panel: the compositor has taken
  // it off the screen.
  void waitUntilPanelGone() {
    if (shown_.empty()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (read() == shown_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  // Starts watching the row: what it shows now is the screen before the press.
  void start(Row row) {
    row_ = row;
    before_ = read();
    changedAt_.reset();
    thread_ = std::thread([this] { watch(); });
  }
  // When the row first showed something new, waiting up to two seconds for it.
  std::optional<std::chrono::steady_clock::time_point> shownAt() {
    if (thread_.joinable()) thread_.join();
    return changedAt_;
  }

 private:
  std::vector<uint8_t> read() {
    std::vector<uint8_t> pixels;
    auto* r = xcb_get_image_reply(
        connection_, xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, row_.x, row_.y, row_.width, 1, ~0u),
        nullptr);
    if (r) pixels.assign(xcb_get_image_data(r), xcb_get_image_data(r) + xcb_get_image_data_length(r));
    std::free(r);
    return pixels;
  }
  void watch() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<uint8_t> now = read();
      if (now != before_) {
        changedAt_ = std::chrono::steady_clock::now();
        shown_ = std::move(now);
        return;
      }
      // A short pause between reads, so that the watching costs the server little.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  Row row_;
  std::vector<uint8_t> before_, shown_;
  std::optional<std::chrono::steady_clock::time_point> changedAt_;
  std::thread thread_;
};

// Whether the window list changes between switches: every fourth switch comes after one more
// program's window appeared, every fourth after it went again; the others after no change.
enum class ListChanges { No, Yes };

struct XBench {
  explicit XBench(Programs programs = Programs::TestClients, Compositor compositor = Compositor::None,
                  ListChanges changes = ListChanges::No) {
    error = x.start();
    if (!error.empty()) return;
    if (compositor != Compositor::None) {
      const bool picom = compositor == Compositor::Picom;
      const char* name = picom ? "picom" : "xcompmgr";
      const std::vector<std::string> argv =
          picom ? std::vector<std::string>{"picom", "--backend", "xrender"} : std::vector<std::string>{"xcompmgr"};
      // Measured only once it composites: it owns the compositing manager's selection.
      const xcb_atom_t selection = x.atom("_NET_WM_CM_S0");
      auto owned = [&] {
        auto* r =
            xcb_get_selection_owner_reply(x.connection(), xcb_get_selection_owner(x.connection(), selection), nullptr);
        const bool yes = r && r->owner != XCB_NONE;
        std::free(r);
        return yes;
      };
      if (!x.startProgram(argv) ||
          !kx_test::XSession::waitFor(owned, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); })) {
        error = std::string(name) + " did not start compositing (tools/install-deps.sh installs it)";
        return;
      }
    }
    store = std::make_unique<Settings>(temp.path() / "settings");
    scope = std::make_unique<ScopedUserDefaults>(*store);
    store->setInteger(1, "IconSize");
    store->setDouble(20.0, "IconSpacing");
    store->setInteger(1, "ShowOnScreen");
    store->setBool(true, "ShowNumKeys");
    if (programs == Programs::TestClients) {
      const char* colours[] = {"EF4444", "F59E0B", "22C55E", "3B82F6", "A855F7"};
      for (int i = 0; i < kClients; ++i)
        if (!x.startClient({"--class", "App" + std::to_string(i), "--icon", colours[i % 5]})) {
          error = "test client " + std::to_string(i) + " did not start";
          return;
        }
    } else {
      ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to wait for
      for (int i = 0; i < kClients; ++i) {
        const std::string n = std::to_string(i);
        const bool started = i % 2 == 0 ? x.startProgram({"xterm", "-T", "Terminal " + n, "-e", "sleep", "3600"})
                                        : x.startProgram({"zenity", "--info", "--title", "Dialog " + n, "--text", n});
        if (!started) {
          error = "program " + n + " did not start (xterm and zenity: tools/install-deps.sh installs them)";
          return;
        }
      }
    }
    // The extra program of a changing list comes from a shell started now, before the warm-up, as
    // another user's program would: a program this process forked later would leave the memory
    // the warm-up touched copy-on-write, and the first write to each page after would fault.
    if (changes == ListChanges::Yes) {
      const std::string orders = (temp.path() / "extra-orders").string();
      if (::mkfifo(orders.c_str(), 0600) != 0 ||
          !x.startProgram({"sh", "-c",
                           "exec 3<>\"$0\"; while read -r order <&3; do"
                           " if [ \"$order\" = start ]; then xterm -T 'Extra terminal' -e sleep 3600 & extra=$!;"
                           " else kill $extra; fi; done",
                           orders}) ||
          (extraProgramOrders = ::open(orders.c_str(), O_WRONLY | O_CLOEXEC)) < 0) {
        error = "no shell to start the extra program";
        return;
      }
    }
    auto opened = x11::X11Session::open(x.display());
    if (!opened) {
      error = opened.errorMessage();
      return;
    }
    desktop = *opened;
    session = x11::X11Session::of(*desktop);
    if (programs == Programs::RealPrograms &&
        !kx_test::XSession::waitFor(
            [&] { return desktop->workspace().runningApplications().size() >= size_t(kClients); },
            [&] {
              session->refresh();
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            },
            std::chrono::seconds(120))) {
      error = "only " + std::to_string(desktop->workspace().runningApplications().size()) +
              " of the programs showed a window";
      return;
    }
    Desktop::setCurrent(desktop);
    switcher = std::make_unique<Switcher>(Switcher::facetsOf(*desktop), false);
    session->drawAheadOfFirstPanel([&] { switcher->prepareFirstSwitch(); });  // as kestrix does at launch
    if (auto grabbed = session->grabTrigger(vk::Tab, kCGEventFlagMaskCommand); !grabbed) error = grabbed.errorMessage();
  }
  ~XBench() {
    if (extraProgramOrders >= 0) ::close(extraProgramOrders);
    switcher.reset();
    Desktop::setCurrent(nullptr);
    session = nullptr;
    desktop.reset();
  }
  void step() {
    pollfd p{session->fd(), POLLIN, 0};
    ::poll(&p, 1, 5);
    session->processEvents();
  }
  bool pumpUntil(const std::function<bool()>& done) {
    return kx_test::XSession::waitFor(done, [&] { step(); });
  }
  bool panelUp() const { return !desktop->ownWindows().visibleWindows().empty(); }
  // A round trip on the backend's own connection: everything it drew has reached the server.
  void serverHasIt() {
    std::free(xcb_get_input_focus_reply(session->connection(), xcb_get_input_focus(session->connection()), nullptr));
  }
  // Holds the trigger's modifier and taps its key: a switch with the panel up.
  bool openPanel() {
    x.key(vk::Command, true);
    x.tap(vk::Tab);
    return pumpUntil([&] { return panelUp(); });
  }
  // Holds the trigger's modifier, notes the time into `pressed` and presses the trigger's key, then
  // serves the connection until the panel is up and everything it drew has reached the server.
  bool pressTriggerUntilPanelDrawn(std::chrono::steady_clock::time_point& pressed,
                                   const std::function<void()>& justBeforePress = nullptr) {
    x.key(vk::Command, true);
    x.sync();
    if (justBeforePress) justBeforePress();
    pressed = std::chrono::steady_clock::now();
    x.key(vk::Tab, true);
    if (!pumpUntil([&] { return panelUp(); })) return false;
    serverHasIt();
    return true;
  }
  // The middle row of the panel that is up, in root coordinates.
  std::optional<ScreenRowWatcher::Row> panelMiddleRow() {
    const auto windows = desktop->ownWindows().visibleWindows();
    if (windows.empty()) return std::nullopt;
    const xcb_window_t w = session->xWindowOf(*windows.front());
    auto* g = xcb_get_geometry_reply(session->connection(), xcb_get_geometry(session->connection(), w), nullptr);
    if (!g) return std::nullopt;
    const ScreenRowWatcher::Row row{g->x, int16_t(g->y + g->height / 2), g->width};
    std::free(g);
    return row;
  }
  void releaseTriggerKeyAndEndSwitch() {
    x.key(vk::Tab, false);
    endSwitch();
  }
  void endSwitch() {
    x.tap(vk::Escape);
    x.key(vk::Command, false);
    pumpUntil([&] { return !panelUp() && !session->keyboardGrabbed(); });
  }

  kx_test::XSession x;
  kx_test::TempFolder temp{"kx-x11-bench"};
  std::string error;
  std::unique_ptr<Settings> store;
  std::unique_ptr<ScopedUserDefaults> scope;
  std::shared_ptr<Desktop> desktop;
  x11::X11Session* session = nullptr;
  std::unique_ptr<Switcher> switcher;
  int extraProgramOrders = -1;  // "start" or "stop" a line, to the shell that runs the extra program
};

void keyPressToPanelDrawn(benchmark::State& state, Programs programs) {
  XBench bench(programs);
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    std::chrono::steady_clock::time_point t0;
    if (!bench.pressTriggerUntilPanelDrawn(t0)) {
      state.SkipWithError("the panel never came up");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
    bench.releaseTriggerKeyAndEndSwitch();
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.counters["applications"] = double(bench.desktop->workspace().runningApplications().size());
  if (!samples.empty()) state.counters["first_us"] = samples.front();
}
void BM_X11_KeyPressToPanelDrawn(benchmark::State& state) { keyPressToPanelDrawn(state, Programs::TestClients); }
BENCHMARK(BM_X11_KeyPressToPanelDrawn)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
void BM_X11_KeyPressToPanelDrawn_RealPrograms(benchmark::State& state) {
  keyPressToPanelDrawn(state, Programs::RealPrograms);
}
BENCHMARK(BM_X11_KeyPressToPanelDrawn_RealPrograms)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// One switch as the program's own trace saw it, between the XTest press and the MapNotify seen
// from outside: where a slow one spent its time.
struct TracedSwitch {
  double totalMicros = 0;
  double pressToReadMicros = 0;   // the server's delivery and this process's wake-up
  double mappedToSeenMicros = 0;  // the server's map and the other client's wake-up
  std::optional<x11::switch_trace::Switch> trace;
};

// The slowest switches, step by step, on stderr: each step's time since the press was read, and the
// main thread's processor time, page faults, waits and preemptions up to it.
void printSlowest(const char* name, std::vector<TracedSwitch> switches, size_t count) {
  std::sort(switches.begin(), switches.end(),
            [](const TracedSwitch& a, const TracedSwitch& b) { return a.totalMicros > b.totalMicros; });
  for (size_t i = 0; i < std::min(count, switches.size()); ++i) {
    const TracedSwitch& s = switches[i];
    std::fprintf(stderr, "%s slow #%zu: %.0f us = press->read %.0f", name, i + 1, s.totalMicros, s.pressToReadMicros);
    if (s.trace)
      for (const auto& step : s.trace->steps)
        std::fprintf(stderr, " | %s %ld (cpu %ld, faults %ld, waits %ld, preempted %ld)", step.name, step.wallMicros,
                     step.cpuMicros, step.pageFaults, step.waits, step.preemptions);
    std::fprintf(stderr, " | mapped->seen %.0f\n", s.mappedToSeenMicros);
  }
}

// Each step's mean processor time, page faults and wall-clock time over a kind of switch (only
// its own share, not the steps before it), on stderr: what a change in the code saves, on a
// machine too busy for wall-clock figures alone to say.
void printMeanSteps(const char* name, const char* kind, const std::vector<TracedSwitch>& switches) {
  struct Sum {
    double cpu = 0, faults = 0, wall = 0;
  };
  std::vector<std::string> order;
  std::map<std::string, Sum> sums;
  size_t counted = 0;
  for (const auto& s : switches) {
    if (!s.trace) continue;
    ++counted;
    long cpu = 0, faults = 0, wall = 0;
    for (const auto& step : s.trace->steps) {
      if (!sums.count(step.name)) order.push_back(step.name);
      Sum& sum = sums[step.name];
      sum.cpu += double(step.cpuMicros - cpu), sum.faults += double(step.pageFaults - faults);
      sum.wall += double(step.wallMicros - wall);
      cpu = step.cpuMicros, faults = step.pageFaults, wall = step.wallMicros;
    }
  }
  if (!counted) return;
  std::fprintf(stderr, "%s %s, mean of %zu (cpu us / faults / wall us per step):", name, kind, counted);
  for (const auto& step : order) {
    const Sum& sum = sums[step];
    std::fprintf(stderr, " | %s %.0f / %.1f / %.0f", step.c_str(), sum.cpu / double(counted),
                 sum.faults / double(counted), sum.wall / double(counted));
  }
  std::fprintf(stderr, "\n");
}

// The first switch after launch step by step on stderr, each step's own share (processor time,
// page faults, wall-clock time): what the warm-up at launch left for it to do.
void printFirstSwitch(const char* name, const std::vector<TracedSwitch>& switches) {
  if (switches.empty() || !switches.front().trace) return;
  const TracedSwitch& s = switches.front();
  std::fprintf(stderr, "%s first switch: %.0f us (cpu us / faults / wall us per step):", name, s.totalMicros);
  long cpu = 0, faults = 0, wall = 0, cpuTotal = 0, faultsTotal = 0;
  for (const auto& step : s.trace->steps) {
    std::fprintf(stderr, " | %s %ld / %ld / %ld", step.name, step.cpuMicros - cpu, step.pageFaults - faults,
                 step.wallMicros - wall);
    cpu = cpuTotal = step.cpuMicros, faults = faultsTotal = step.pageFaults, wall = step.wallMicros;
  }
  std::fprintf(stderr, " | all %ld / %ld\n", cpuTotal, faultsTotal);
}

// The three parts of every switch, p50 and p99 each, on stderr: the server's delivery of the press
// and this process's wake-up, the program's own work, and the server's map with the other client's
// wake-up. Says whether a slow tail is the program's or the server's.
void printParts(const char* name, const std::vector<TracedSwitch>& switches) {
  std::vector<double> read, own, seen;
  for (const auto& s : switches) {
    if (!s.trace) continue;
    read.push_back(s.pressToReadMicros);
    own.push_back(double(s.trace->steps.back().wallMicros));
    seen.push_back(s.mappedToSeenMicros);
  }
  if (read.empty()) return;
  std::fprintf(
      stderr,
      "%s parts, p50 / p99 us: press->read %.0f / %.0f | in the program %.0f / %.0f | mapped->seen %.0f / %.0f\n", name,
      percentile(read, 0.5), percentile(read, 0.99), percentile(own, 0.5), percentile(own, 0.99), percentile(seen, 0.5),
      percentile(seen, 0.99));
}

// From the XTest press to the panel's MapNotify as another client receives it: what a user's
// session sees, whatever the program believes of itself.
void keyPressToPanelMappedSeenFromOutside(benchmark::State& state, const char* name, Programs programs,
                                          Compositor compositor, ListChanges changes = ListChanges::No) {
  XBench bench(programs, compositor, changes);
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  MapWatcher watcher(bench.x.display());
  if (!watcher.ok()) {
    state.SkipWithError("no second connection to the server");
    return;
  }
  ScreenRowWatcher screen(bench.x.display());
  if (!screen.ok()) {
    state.SkipWithError("no third connection to the server");
    return;
  }
  x11::switch_trace::enable(true);
  std::vector<double> samples, onScreen;
  std::vector<TracedSwitch> traced, afterChange, ordinary;
  // Where the last panel's middle row was: the next panel's pixels are looked for there (none for
  // the first switch).
  std::optional<ScreenRowWatcher::Row> row;
  int notSeenOnScreen = 0;
  bool extraUp = false;
  const size_t listed = bench.desktop->workspace().runningApplications().size();
  int iteration = 0;
  for (auto _ : state) {
    const int phase = iteration++ % 4;
    bool changed = false;
    if (changes == ListChanges::Yes && (phase == 0 || phase == 2)) {
      const std::string order = extraUp ? "stop\n" : "start\n";
      extraUp = !extraUp;
      changed =
          ::write(bench.extraProgramOrders, order.data(), order.size()) == ssize_t(order.size()) &&
          bench.pumpUntil([&] { return bench.desktop->workspace().runningApplications().size() == listed + extraUp; });
      if (!changed) {
        state.SkipWithError("the extra program's window did not come or go");
        break;
      }
    }
    std::chrono::steady_clock::time_point t0;
    if (row) screen.waitUntilPanelGone();
    if (!bench.pressTriggerUntilPanelDrawn(t0, [&] {
          if (row) screen.start(*row);
        })) {
      state.SkipWithError("the panel never came up");
      break;
    }
    const auto mapped = watcher.mappedAfter(t0);
    if (row) {
      if (const auto shown = screen.shownAt())
        onScreen.push_back(std::chrono::duration<double, std::micro>(*shown - t0).count());
      else
        ++notSeenOnScreen;
    }
    row = bench.panelMiddleRow();
    if (!mapped) {
      state.SkipWithError("no MapNotify of the panel reached the other client");
      break;
    }
    const double seconds = std::chrono::duration<double>(*mapped - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
    TracedSwitch s;
    s.totalMicros = seconds * 1e6;
    s.trace = x11::switch_trace::last();
    if (s.trace && s.trace->pressRead >= t0 && !s.trace->steps.empty()) {
      s.pressToReadMicros = std::chrono::duration<double, std::micro>(s.trace->pressRead - t0).count();
      s.mappedToSeenMicros = s.totalMicros - s.pressToReadMicros - double(s.trace->steps.back().wallMicros);
    } else {
      s.trace.reset();
    }
    (changed ? afterChange : ordinary).push_back(s);
    traced.push_back(std::move(s));
    bench.releaseTriggerKeyAndEndSwitch();
  }
  x11::switch_trace::enable(false);
  if (extraUp) [[maybe_unused]]
    auto n = ::write(bench.extraProgramOrders, "stop\n", 5);
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  if (!onScreen.empty()) {
    state.counters["on_screen_p50_us"] = percentile(onScreen, 0.50);
    state.counters["on_screen_p99_us"] = percentile(onScreen, 0.99);
  }
  if (notSeenOnScreen)
    std::fprintf(stderr, "%s: the panel's pixels were not seen on the screen in %d switches\n", name, notSeenOnScreen);
  printFirstSwitch(name, traced);
  printParts(name, traced);
  printSlowest(name, std::move(traced), 3);
  if (changes == ListChanges::Yes) printMeanSteps(name, "after a list change", afterChange);
  printMeanSteps(name, "ordinary", ordinary);
}
void BM_X11_KeyPressToPanelMapped_Outside_TestClients(benchmark::State& state) {
  keyPressToPanelMappedSeenFromOutside(state, "TestClients", Programs::TestClients, Compositor::None);
}
BENCHMARK(BM_X11_KeyPressToPanelMapped_Outside_TestClients)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
void BM_X11_KeyPressToPanelMapped_Outside_RealPrograms(benchmark::State& state) {
  keyPressToPanelMappedSeenFromOutside(state, "RealPrograms", Programs::RealPrograms, Compositor::None);
}
BENCHMARK(BM_X11_KeyPressToPanelMapped_Outside_RealPrograms)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
void BM_X11_KeyPressToPanelMapped_Outside_RealPrograms_ListChanges(benchmark::State& state) {
  keyPressToPanelMappedSeenFromOutside(state, "RealPrograms_ListChanges", Programs::RealPrograms, Compositor::None,
                                       ListChanges::Yes);
}
BENCHMARK(BM_X11_KeyPressToPanelMapped_Outside_RealPrograms_ListChanges)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
void BM_X11_KeyPressToPanelMapped_Outside_RealPrograms_Xcompmgr(benchmark::State& state) {
  keyPressToPanelMappedSeenFromOutside(state, "RealPrograms_Xcompmgr", Programs::RealPrograms, Compositor::Xcompmgr);
}
BENCHMARK(BM_X11_KeyPressToPanelMapped_Outside_RealPrograms_Xcompmgr)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
void BM_X11_KeyPressToPanelMapped_Outside_RealPrograms_Picom(benchmark::State& state) {
  keyPressToPanelMappedSeenFromOutside(state, "RealPrograms_Picom", Programs::RealPrograms, Compositor::Picom);
}
BENCHMARK(BM_X11_KeyPressToPanelMapped_Outside_RealPrograms_Picom)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// ----- kestrix itself, its status item quiet or flooded with D-Bus calls
// The program as users run it (the built kestrix, its status item on a private session bus whose
// watcher has it), 50 test clients: Super+Tab to the panel's MapNotify seen by another client,
// once with the bus quiet and once while a client of the bus keeps 64 calls to the status item
// (GetLayout, AboutToShow) waiting, answered as fast as the program answers them.

// Another client of the server: override-redirect windows (the panel) mapped and unmapped.
class PanelMapsSeenFromOutside {
 public:
  explicit PanelMapsSeenFromOutside(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root, XCB_CW_EVENT_MASK, &mask);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~PanelMapsSeenFromOutside() { xcb_disconnect(c_); }
  // Waits up to `limit` for a panel to map (true) or to unmap (false); the time it was seen.
  std::optional<std::chrono::steady_clock::time_point> next(bool mapped, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      while (auto* e = xcb_poll_for_event(c_)) {
        const uint8_t type = e->response_type & 0x7F;
        const bool hit = mapped
                             ? type == XCB_MAP_NOTIFY && reinterpret_cast<xcb_map_notify_event_t*>(e)->override_redirect
                             : type == XCB_UNMAP_NOTIFY;
        std::free(e);
        if (hit) return std::chrono::steady_clock::now();
      }
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return std::nullopt;
  }

 private:
  xcb_connection_t* c_;
};

void kestrixSuperTabToPanelMapped(benchmark::State& state, bool flooded) {
  kx_test::XSession x;
  if (auto error = x.start(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  kx_test::PrivateBus bus;
  if (auto error = bus.start(x); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  kx_test::TestWatcher watcher;
  if (!watcher.start()) {
    state.SkipWithError("no status item watcher on the private bus");
    return;
  }
  for (int i = 0; i < kClients; ++i)
    if (!x.startClient({"--class", "App" + std::to_string(i)})) {
      state.SkipWithError("a test client did not start");
      return;
    }
  kx_test::TempFolder temp{"kx-x11-bench"};
  const auto settings = temp.path() / "kestrix-settings";
  {
    Settings seen(settings);
    seen.setBool(true, "whatNewIsPresented1");
    seen.setBool(true, "moveToApplicationsFolderAlertSuppress");
    seen.synchronize();
  }
  auto* k = x.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
  bool running = false;
  while (k && !running)
    if (auto line = x.readLine(*k, std::chrono::seconds(30)))
      running = line->rfind("running:", 0) == 0;
    else
      break;
  if (!running || !kx_test::XSession::waitFor([&] { return !watcher.registrations().empty(); },
                                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); },
                                              std::chrono::seconds(30))) {
    state.SkipWithError("kestrix did not start with its status item");
    return;
  }
  // What it writes from now on (a few lines a switch) fits in its pipe: no one needs to read it.
  const std::string reg = watcher.registrations().front();
  const std::string service = reg.substr(reg.find(' ') + 1);
  std::unique_ptr<kx_test::BusFlood> flood;
  if (flooded) {
    flood = std::make_unique<kx_test::BusFlood>(service, std::numeric_limits<int>::max());
    flood->start();
    kx_test::XSession::waitFor([&] { return flood->answered() >= 2000 || flood->finished(); },
                               [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); },
                               std::chrono::seconds(30));
  }
  PanelMapsSeenFromOutside panels(x.display());
  std::vector<double> samples;
  const int answeredBefore = flood ? flood->answered() : 0;
  const auto floodStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    x.key(vk::Command, true);
    x.sync();
    const auto t0 = std::chrono::steady_clock::now();
    x.key(vk::Tab, true);
    const auto mapped = panels.next(true, std::chrono::seconds(20));
    x.key(vk::Tab, false);
    x.tap(vk::Escape);
    x.key(vk::Command, false);
    if (!mapped) {
      state.SkipWithError("the panel never came up");
      break;
    }
    const double seconds = std::chrono::duration<double>(*mapped - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
    panels.next(false, std::chrono::seconds(20));
  }
  if (flood) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    state.counters["bus_calls_per_s"] = (flood->answered() - answeredBefore) / elapsed;
    flood->stop();
  }
  state.counters["first_us"] = samples.empty() ? 0 : samples.front();
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.counters["max_us"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
  ::kill(k->pid, SIGTERM);
  x.waitExit(*k, std::chrono::seconds(20));
}
void BM_X11_Kestrix_SuperTabToPanelMapped_Outside_QuietBus(benchmark::State& state) {
  kestrixSuperTabToPanelMapped(state, false);
}
BENCHMARK(BM_X11_Kestrix_SuperTabToPanelMapped_Outside_QuietBus)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
void BM_X11_Kestrix_SuperTabToPanelMapped_Outside_DBusFlood(benchmark::State& state) {
  kestrixSuperTabToPanelMapped(state, true);
}
BENCHMARK(BM_X11_Kestrix_SuperTabToPanelMapped_Outside_DBusFlood)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// Connections to a reopen channel that send nothing, as a stuck or hostile client holds them,
// kept at their number before each press: one the channel closed (its time was up, or it made
// room) is made again. A connect never waits: while the channel's queue is full, `serve` lets the
// loop take one.
class IdleReopenClients {
 public:
  IdleReopenClients(const std::filesystem::path& socket, size_t count) : fds_(count) {
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, socket.c_str(), socket.string().size() + 1);
  }
  bool refill(const std::function<void()>& serve) {
    for (auto& fd : fds_) {
      if (fd.valid() && !closedByChannel(fd.get())) continue;
      fd.reset();
      for (int attempt = 0; attempt < 1000 && !fd.valid(); ++attempt) {
        UniqueFd made(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(made.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0)
          fd = std::move(made);
        else if (errno == EAGAIN)
          serve();
        else
          return false;
      }
      if (!fd.valid()) return false;
    }
    return true;
  }

 private:
  static bool closedByChannel(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
  }
  sockaddr_un address_{};
  std::vector<UniqueFd> fds_;
};

// Super+Tab to the panel's MapNotify seen by another client, as the outside cases above measure
// it, with the switcher served as kestrix serves it: by the main run loop, which also serves a
// reopen channel holding state.range(0) idle connections (0: the quiet figure to compare with).
void BM_X11_KeyPressToPanelMapped_Outside_IdleReopenConnections(benchmark::State& state) {
  XBench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  MapWatcher watcher(bench.x.display());
  if (!watcher.ok()) {
    state.SkipWithError("no second connection to the server");
    return;
  }
  // The channel beside a lock in folders of the bench's own.
  const std::filesystem::path runtime = bench.temp.path() / "runtime";
  std::filesystem::create_directories(runtime);
  const InstanceLock lock("kx-bench", "", {runtime, runtime});
  auto channel = ReopenChannel::listen(lock, [] {});
  if (!channel) {
    state.SkipWithError(channel.errorMessage().c_str());
    return;
  }
  x11::X11EventSource events(*bench.session, Executor::shared(), [&] { bench.session->processEvents(); });
  const auto serve = [] { RunLoop::main().runOnce(std::chrono::milliseconds(5)); };
  const auto serveUntil = [&](const std::function<bool()>& done) { return kx_test::XSession::waitFor(done, serve); };
  IdleReopenClients idle(*ReopenChannel::socketPath(lock), size_t(state.range(0)));
  std::vector<double> samples;
  for (auto _ : state) {
    if (!idle.refill(serve)) {
      state.SkipWithError("no connection to the reopen channel");
      break;
    }
    bench.x.key(vk::Command, true);
    bench.x.sync();
    const auto t0 = std::chrono::steady_clock::now();
    bench.x.key(vk::Tab, true);
    if (!serveUntil([&] { return bench.panelUp(); })) {
      state.SkipWithError("the panel never came up");
      break;
    }
    const auto mapped = watcher.mappedAfter(t0);
    if (!mapped) {
      state.SkipWithError("no MapNotify of the panel reached the other client");
      break;
    }
    const double seconds = std::chrono::duration<double>(*mapped - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
    bench.x.key(vk::Tab, false);
    bench.x.tap(vk::Escape);
    bench.x.key(vk::Command, false);
    serveUntil([&] { return !bench.panelUp() && !bench.session->keyboardGrabbed(); });
  }
  events.remove();
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
}
BENCHMARK(BM_X11_KeyPressToPanelMapped_Outside_IdleReopenConnections)
    ->Arg(0)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// One Right-arrow step with the panel up, from the key press (sent through XTest) to the panel
// redrawn with the new selection on the server: the same switch redraws over the same backdrop.
void BM_X11_SelectionStepToPanelRedrawn(benchmark::State& state) {
  XBench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  if (!bench.openPanel()) {
    state.SkipWithError("the panel never came up");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const size_t before = bench.desktop->actionLog().actions().size();
    bench.x.sync();
    const auto t0 = std::chrono::steady_clock::now();
    bench.x.key(vk::RightArrow, true);
    // The delivery and the redraw after it happen in one pass over the events.
    bench.pumpUntil([&] { return bench.desktop->actionLog().actions().size() >= before + 1; });
    bench.serverHasIt();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
    bench.x.key(vk::RightArrow, false);
    bench.x.sync();
    bench.pumpUntil([&] { return bench.desktop->actionLog().actions().size() >= before + 2; });
    bench.desktop->actionLog().clearActions();
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  bench.endSwitch();
}
BENCHMARK(BM_X11_SelectionStepToPanelRedrawn)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// One Right-arrow step with the panel up, as the tap sees it: on X from the X event to the end of
// the tap callbacks (the panel's redraw after it is not counted).
void BM_X11_TapDelivery_PanelStep(benchmark::State& state) {
  XBench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  bench.openPanel();
  std::vector<double> samples;
  for (auto _ : state) {
    const size_t before = bench.desktop->actionLog().actions().size();
    bench.x.tap(vk::RightArrow);
    bench.x.sync();
    // The press and the release: two deliveries; the press is the step.
    bench.pumpUntil([&] { return bench.desktop->actionLog().actions().size() >= before + 1; });
    samples.push_back(bench.session->lastDeliveryMicros());
    state.SetIterationTime(bench.session->lastDeliveryMicros() / 1e6);
    bench.desktop->actionLog().clearActions();
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  bench.endSwitch();
}
BENCHMARK(BM_X11_TapDelivery_PanelStep)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// The same step on the simulated desktop with as many applications.
void BM_Simulated_TapDelivery_PanelStep(benchmark::State& state) {
  BenchDesktop bench(kClients);
  Switcher switcher(Switcher::facetsOf(*bench.desktop), false);
  bench.desktop->input().sendEvent(CGEvent::flagsChanged(kCGEventFlagMaskCommand));
  bench.desktop->input().sendEvent(CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskCommand));
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bench.desktop->input().sendEvent(CGEvent::keyboard(vk::RightArrow, true, kCGEventFlagMaskCommand));
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
    bench.desktop->actionLog().clearActions();
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
}
BENCHMARK(BM_Simulated_TapDelivery_PanelStep)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// The trigger's key to the panel ordered front on the simulated desktop, with twelve applications
// and large icons, when one window came or went since the last switch: with so few cells their
// size changes with their number, and the cells' icons are scaled for it unless kept from before.
void BM_Simulated_TabToPanelAfterAWindowCameOrWent(benchmark::State& state) {
  BenchDesktop bench(12);
  bench.store->setInteger(7, "IconSize");
  // Each application an icon of its own, as real ones have.
  std::vector<std::pair<pid_t, Image>> icons;
  for (const auto& app : bench.desktop->workspace().runningApplications())
    icons.emplace_back(app->processIdentifier(),
                       Image::generatedIcon(Color{0.1 * double(icons.size() % 10), 0.4, 0.7, 1}, "A"));
  for (auto& [pid, icon] : icons) {
    auto app = bench.desktop->workspace().runningApplicationWithProcessIdentifier(pid);
    ApplicationInfo info;
    info.pid = pid;
    info.name = app->localizedName();
    info.icon = icon;
    bench.desktop->removeApplication(pid);
    bench.desktop->addApplication(std::move(info));
  }
  const auto windows = bench.desktop->windowServer().windowEntries();
  Switcher switcher(Switcher::facetsOf(*bench.desktop), false);
  switcher.prepareFirstSwitch();
  bool extra = false;
  std::vector<double> samples;
  for (auto _ : state) {
    extra = !extra;
    if (extra) {
      ApplicationInfo info;
      info.pid = 5000;
      info.name = "Extra";
      info.icon = Image::generatedIcon(Color{0.9, 0.2, 0.2, 1}, "E");
      bench.desktop->addApplication(std::move(info));
      auto more = windows;
      more.insert(more.begin(), WindowEntry{9000, 5000, "Extra", 0, 1.0, Rect(300, 300, 400, 300)});
      bench.desktop->setWindows(more);
    } else {
      bench.desktop->removeApplication(5000);
      bench.desktop->setWindows(windows);
    }
    bench.desktop->input().sendEvent(CGEvent::flagsChanged(kCGEventFlagMaskCommand));
    const auto t0 = std::chrono::steady_clock::now();
    bench.desktop->input().sendEvent(CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskCommand));
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
    bench.desktop->input().sendEvent(CGEvent::keyboard(vk::Tab, false, kCGEventFlagMaskCommand));
    bench.desktop->input().sendEvent(CGEvent::keyboard(vk::Escape, true, kCGEventFlagMaskCommand));
    bench.desktop->input().sendEvent(CGEvent::flagsChanged(0));
    bench.desktop->actionLog().clearActions();
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
}
BENCHMARK(BM_Simulated_TabToPanelAfterAWindowCameOrWent)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);

// The panel's drawing alone on the simulated desktop, the same 50 applications: the part of the
// X path's time that is the shared drawing, not the X server.
void BM_Simulated_PanelRender(benchmark::State& state) {
  BenchDesktop bench(kClients);
  Switcher switcher(Switcher::facetsOf(*bench.desktop), false);
  bench.desktop->input().sendEvent(CGEvent::flagsChanged(kCGEventFlagMaskCommand));
  bench.desktop->input().sendEvent(CGEvent::keyboard(vk::Tab, true, kCGEventFlagMaskCommand));
  auto windows = bench.desktop->ownWindows().visibleWindows();
  if (windows.empty()) {
    state.SkipWithError("the panel never came up");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(windows.front()->render());
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.counters["width"] = windows.front()->frame().width();
}
BENCHMARK(BM_Simulated_PanelRender)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
