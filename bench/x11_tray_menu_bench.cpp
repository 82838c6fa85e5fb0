// The status item's menu on a real X server (a private Xvfb with openbox and trayer, no session
// bus, so the item is an XEmbed tray icon): from a click on the icon (sent through XTest) to the
// menu's pop-up window mapped and drawn on the server, the pointer held by it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <xcb/xtest.h>

#include <chrono>
#include <thread>

#include "platform/desktop/popup_menu.h"
#include "platform/desktop/window.h"
#include "platform/desktop/x11/tests/support/x_session.h"
#include "platform/desktop/x11/x11_session.h"
#include "platform/desktop/x11/x11_status_item.h"
#include "platform/desktop/x11/x11_tray_icon.h"
#include "platform/exec/run_loop.h"
#include "platform/testing/temp_folder.h"
#include "switcher_bench_support.h"

using namespace platform;

namespace {

// A menu the size of the status-bar menu: 18 entries, a submenu, check marks, key equivalents.
std::vector<StatusMenuEntry> statusSizedMenu() {
  std::vector<StatusMenuEntry> m;
  const char* titles[] = {"About Kestrix",
                          "-",
                          "Enable Windows Switch",
                          "Set 'Show Hidden Apps'",
                          "Set 'Show All Apps'",
                          "-",
                          "Preferences...",
                          "-",
                          "Contact Support",
                          "Check for Updates...",
                          "-",
                          "More Apps",
                          "-",
                          "Join Our Newsletter",
                          "-",
                          "Get Kestrix 2 Beta",
                          "-",
                          "Quit"};
  // Ids run through the top level and submenus alike, so "More Apps" gets 12, its "Other App"
  // entry gets 13 and the separator after it gets 14, which keeps every id unique.
  int id = 0;
  for (const char* t : titles) {
    StatusMenuEntry e;
    e.id = ++id;
    e.separator = std::string(t) == "-";
    if (!e.separator) e.title = t;
    // rfind at position 0 is a prefix test, and separators have an empty title so they never
    // match; the comma operator sets checkable, checked and keyText together for both "Set "
    // entries.
    if (e.title.rfind("Set ", 0) == 0) e.checkable = e.checked = true, e.keyText = "⌃F5";
    if (e.title == "More Apps") {
      StatusMenuEntry inner;
      inner.id = ++id;
      inner.title = "Other App";
      e.submenu.push_back(inner);
    }
    m.push_back(e);
  }
  return m;
}

struct TrayBench {
  // Any setup failure is stored in error and the constructor returns early, so the benchmark can
  // skip instead of timing a broken setup.
  TrayBench() {
    error = x.start(1280, 800);
    if (!error.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp.path() / "no-bus").string()).c_str(), 1);
    if (!x.startProgram({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120",
                         "--height", "24", "--SetDockType", "true"})) {
      error = "trayer did not start";
      return;
    }
    auto opened = x11::X11Session::open(x.display());
    if (!opened) {
      error = opened.errorMessage();
      return;
    }
    desktop = *opened;
    session = x11::X11Session::of(*desktop);
    Desktop::setCurrent(desktop);
    // The tray takes its selection a moment after it starts.
    if (!kx_test::XSession::waitFor([&] { return trayOwned(); },
                                    [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); })) {
      error = "trayer never took the tray selection";
      return;
    }
    StatusItemModel model;
    model.id = "kestrix";
    model.title = "Kestrix";
    model.icon = Image::generatedIcon(Color{0.2, 0.5, 0.9, 1}, "K", 22);
    // The menu is supplied as a callback that rebuilds the entries on each call, and choosing an
    // entry does nothing.
    model.menu = [] { return statusSizedMenu(); };
    model.chosen = [](int) {};
    item = std::make_unique<x11::X11StatusItem>(*session, x.display(), std::move(model));
    // Docking counts only when the host kind is XEmbed, which is the expected host with the
    // session bus pointed at a path where no bus runs.
    if (!pumpUntil([&] { return item->hostKind() == "XEmbed"; })) error = "the icon never docked";
  }
  ~TrayBench() {
    // The item is destroyed while the desktop is still current; clearing the current desktop first
    // would leave its teardown without one.
    item.reset();
    Desktop::setCurrent(nullptr);
  }
  bool trayOwned() {
    // Asks for the owner of the screen-0 tray selection; a failed request gives a null reply and
    // an unowned selection gives owner 0, and both count as not owned.
    auto* o = xcb_get_selection_owner_reply(
        x.connection(), xcb_get_selection_owner(x.connection(), x.atom("_NET_SYSTEM_TRAY_S0")), nullptr);
    const bool owned = o && o->owner;
    std::free(o);
    return owned;
  }
  void serve() {
    // Waits at most 1 ms for input on the session's connection, then handles events and runs one
    // non-blocking run-loop pass whether or not anything arrived.
    pollfd p{session->fd(), POLLIN, 0};
    ::poll(&p, 1, 1);
    session->processEvents();
    RunLoop::main().runOnce(std::chrono::milliseconds(0));
  }
  bool pumpUntil(const std::function<bool()>& done) {
    // Calls serve between checks of done and gives up after 10 seconds.
    return kx_test::XSession::waitFor(
        done, [&] { serve(); }, std::chrono::seconds(10));
  }
  std::pair<int, int> iconCentre() {
    const xcb_window_t icon = item->trayIcon()->window();
    auto* t = xcb_translate_coordinates_reply(x.connection(),
                                              xcb_translate_coordinates(x.connection(), icon, x.root(), 0, 0), nullptr);
    auto* g = xcb_get_geometry_reply(x.connection(), xcb_get_geometry(x.connection(), icon), nullptr);
    std::pair<int, int> at{-1, -1};
    // Converts the icon's origin to root coordinates and adds half its size, e.g. origin 4,1 and a
    // 22x22 icon give 15,12; if either reply fails it stays -1,-1.
    if (t && g) at = {t->dst_x + g->width / 2, t->dst_y + g->height / 2};
    std::free(t);
    std::free(g);
    return at;
  }
  // The menu's window is viewable on the server (it is drawn before it is mapped).
  bool menuShownOnServer() {
    auto* menu = item->openMenu();
    // Only the menu's first window is checked, and no open menu yields window 0 and false.
    const xcb_window_t w = menu ? session->xWindowOf(*menu->windows().front()) : 0;
    if (!w) return false;
    auto* a = xcb_get_window_attributes_reply(x.connection(), xcb_get_window_attributes(x.connection(), w), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return viewable;
  }
  bool pointerFree() {
    // Tries an active grab of the pointer on the root from the test's own connection; it succeeds
    // only if no other client holds the pointer.
    auto* r = xcb_grab_pointer_reply(x.connection(),
                                     xcb_grab_pointer(x.connection(), 0, x.root(), 0, XCB_GRAB_MODE_ASYNC,
                                                      XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                     nullptr);
    const bool ok = r && r->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(r);
    // The grab is dropped at once, and the sync makes sure the server has handled the ungrab
    // before the click is sent.
    if (ok) xcb_ungrab_pointer(x.connection(), XCB_CURRENT_TIME);
    x.sync();
    return ok;
  }

  std::string error;
  // Members are destroyed in reverse order, so item, desktop and the temp folder go before the X
  // session and its server.
  kx_test::XSession x;
  kx_test::TempFolder temp{"kx-tray-bench"};
  std::shared_ptr<Desktop> desktop;
  x11::X11Session* session = nullptr;
  std::unique_ptr<x11::X11StatusItem> item;
};

void BM_X11_TrayClickToMenuDrawn(benchmark::State& state) {
  TrayBench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    // Waits until the previous iteration's menu has released its pointer grab, or the fake click
    // would go to that grab.
    if (!bench.pumpUntil([&] { return bench.pointerFree(); })) {
      state.SkipWithError("the pointer stayed held");
      return;
    }
    const auto [x, y] = bench.iconCentre();
    bench.x.warpPointer(x, y);
    // Timing starts just before the fake click, so it includes event delivery, the icon's
    // handling, and drawing and mapping the menu.
    const auto t0 = std::chrono::steady_clock::now();
    // With no window given, the press and release happen at the pointer's current position, which
    // is where the warp put it.
    xcb_test_fake_input(bench.x.connection(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(bench.x.connection(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // xcb buffers requests, so without the flush the click would not reach the server before
    // polling starts.
    xcb_flush(bench.x.connection());
    if (!bench.pumpUntil([&] { return bench.menuShownOnServer(); })) {
      const std::string why = "the menu never came up (open: " + std::to_string(bench.item->openMenu() != nullptr) +
                              ", icon at " + std::to_string(x) + "," + std::to_string(y) + ")";
      state.SkipWithError(why.c_str());
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    // Samples are kept in microseconds for the percentile counters, while the manual time is given
    // in seconds.
    samples.push_back(seconds * 1e6);
    bench.x.tap(vk::Escape);
    // The menu must be closed before the next iteration, so each one measures a fresh open.
    if (!bench.pumpUntil([&] { return bench.item->openMenu() == nullptr; })) {
      state.SkipWithError("Escape did not close the menu");
      return;
    }
  }
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  if (!samples.empty()) state.counters["first_us"] = samples.front();
}
// UseManualTime makes the reported time the one passed to SetIterationTime, over a fixed 200
// iterations.
BENCHMARK(BM_X11_TrayClickToMenuDrawn)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
