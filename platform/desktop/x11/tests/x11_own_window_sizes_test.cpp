// kestrix's own windows given sizes by another client: its tray icon (docked in trayer), its update
// alert and its preferences each get a made-up ConfigureNotify (XSendEvent) of 65535 × 65535 and
// then a real one (the window made override-redirect, so no one stands between the request and
// the server). The made-up size is not taken; the real one is drawn no larger than the screen
// (the X server's own count of the program's pixmap bytes shows it), resident memory stays
// within 20 MB of where it was, and SIGTERM ends the program within a second while it draws.
#include <signal.h>
#include <sys/wait.h>
#include <xcb/res.h>

#include <fstream>
#include <thread>

#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/testing/scoped_environment.h"

using namespace platform;

namespace {

constexpr int kLargest = 65535;

// A line of /proc/<pid>/status in kB ("VmRSS:", resident now; "VmHWM:", the most it ever was).
long statusKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

class X11OwnWindowSizes : public X11Fixture {
 protected:
  // The bytes of every pixmap of the client that made `resource`, as the X server counts them.
  uint64_t pixmapBytes(xcb_window_t resource) {
    auto* r = xcb_res_query_client_pixmap_bytes_reply(
        x_.connection(), xcb_res_query_client_pixmap_bytes(x_.connection(), resource), nullptr);
    const uint64_t bytes = r ? (uint64_t(r->bytes_overflow) << 32) + r->bytes : 0;
    std::free(r);
    return bytes;
  }
  // A ConfigureNotify of that size sent to the window by this client, as any client may send one.
  void sendMadeUpSize(xcb_window_t w, int side) {
    xcb_configure_notify_event_t e{};
    e.response_type = XCB_CONFIGURE_NOTIFY;
    e.event = e.window = w;
    e.width = e.height = uint16_t(side);
    xcb_send_event(x_.connection(), 0, w, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&e));
    x_.sync();
  }
  // The window really made that size: override-redirect, so neither the window manager nor the
  // tray is asked, and the server resizes it and tells its owner.
  void resizeForReal(xcb_window_t w, int side) {
    const uint32_t on = 1;
    xcb_change_window_attributes(x_.connection(), w, XCB_CW_OVERRIDE_REDIRECT, &on);
    const uint32_t size[] = {uint32_t(side), uint32_t(side)};
    xcb_configure_window(x_.connection(), w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    x_.sync();
  }
  // The tray icon: kestrix's window that trayer embedded (it carries _XEMBED_INFO).
  xcb_window_t trayIcon(xcb_window_t under) {
    auto* tree = xcb_query_tree_reply(x_.connection(), xcb_query_tree(x_.connection(), under), nullptr);
    if (!tree) return 0;
    xcb_window_t found = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      if (!kx_test::wordProperty(x_, children[i], "_XEMBED_INFO").empty() &&
          kx_test::stringProperty(x_, children[i], "WM_CLASS").rfind("kestrix", 0) == 0)
        found = children[i];
      else
        found = trayIcon(children[i]);
    }
    std::free(tree);
    return found;
  }
  // kestrix's managed window of that type (_NET_WM_WINDOW_TYPE_DIALOG, ..._NORMAL), once mapped.
  xcb_window_t kestrixWindow(const char* type) {
    for (uint32_t w : kx_test::wordProperty(x_, x_.root(), "_NET_CLIENT_LIST"))
      if (kx_test::stringProperty(x_, w, "WM_CLASS").rfind("kestrix", 0) == 0 &&
          kx_test::wordProperty(x_, w, "_NET_WM_WINDOW_TYPE") == std::vector<uint32_t>{x_.atom(type)} &&
          x_.wmState(w) == 1)
        return w;
    return 0;
  }
  static void waitSome() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
};

TEST_F(X11OwnWindowSizes, MadeUpSizesAreNotTakenAndRealOnesAreDrawnNoLargerThanTheScreen) {
  KX_REQUIRE_OUTSIDE_TOOL("trayer");
  // No session bus: the status item is an icon in trayer.
  kx_test::ScopedEnvironment env;
  env.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp_.path() / "no-bus").string()).c_str());
  auto* trayer = x_.startProgram({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
                                  "120", "--height", "24", "--SetDockType", "true"});
  ASSERT_NE(trayer, nullptr);
  platform::testing::LoopbackHttpServer feed({64, std::chrono::seconds(60)});
  feed.script({platform::testing::ScriptedReply::status_(
      200, "<feed><item><version>99.0.0</version><link>https://kestrix.invalid/99</link></item></feed>")});
  feed.start();
  const auto settings = temp_.path() / "kestrix-settings";
  ASSERT_TRUE(kx_test::writeLaunchSettings(settings, [&](platform::Settings& seen) {
    kx_test::checkUpdatesAtLaunch(seen, "http://127.0.0.1:" + std::to_string(feed.port()) + "/feed.xml");
  }));
  auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
  ASSERT_NE(k, nullptr);
  xcb_window_t icon = 0, alert = 0, prefs = 0;
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return (alert = kestrixWindow("_NET_WM_WINDOW_TYPE_DIALOG")) != 0; },
                                         waitSome, std::chrono::seconds(30)))
      << "no update alert";
  // Starting it again shows the running copy's preferences.
  auto* again = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(x_.waitExit(*again, std::chrono::seconds(30)));
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return (prefs = kestrixWindow("_NET_WM_WINDOW_TYPE_NORMAL")) != 0; },
                                         waitSome, std::chrono::seconds(30)))
      << "no preferences window";
  ASSERT_TRUE(kx_test::XSession::waitFor(
      [&] {
        icon = trayIcon(x_.root());
        auto* a = icon ? xcb_get_window_attributes_reply(x_.connection(),
                                                         xcb_get_window_attributes(x_.connection(), icon), nullptr)
                       : nullptr;
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return viewable;
      },
      waitSome, std::chrono::seconds(30)))
      << "the icon never docked in trayer";

  const long residentBefore = statusKB(k->pid, "VmRSS:"), peakBefore = statusKB(k->pid, "VmHWM:");
  const uint64_t screenBytes = uint64_t(screenWidth_) * uint64_t(screenHeight_) * 4;
  const struct {
    const char* name;
    xcb_window_t window;
  } windows[] = {{"tray icon", icon}, {"update alert", alert}, {"preferences", prefs}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    const uint64_t before = pixmapBytes(w.window);
    sendMadeUpSize(w.window, kLargest);
    resizeForReal(w.window, kLargest);
    // Drawn again once for the real size (the made-up one came first): a picture of the screen's
    // size, where its small one was.
    uint64_t after = before;
    EXPECT_TRUE(kx_test::XSession::waitFor([&] { return (after = pixmapBytes(w.window)) > before + screenBytes / 2; },
                                           waitSome, std::chrono::seconds(30)))
        << "not drawn again at the screen's size: " << before << " pixmap bytes before, " << after << " after";
    EXPECT_LE(after, before + screenBytes) << "pixmaps larger than the screen";
    ASSERT_EQ(::waitpid(k->pid, &k->status, WNOHANG), 0) << "kestrix ended";
  }
  const long residentAfter = statusKB(k->pid, "VmRSS:"), peakAfter = statusKB(k->pid, "VmHWM:");
  std::printf("resident: %ld kB before (peak %ld kB), %ld kB after (peak %ld kB)\n", residentBefore, peakBefore,
              residentAfter, peakAfter);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps freed blocks in quarantine: the plain build checks memory.
  (void)peakAfter;
#else
  EXPECT_LE(peakAfter, std::max(peakBefore, residentBefore + 20 * 1024)) << "the peak grew by more than 20 MB";
#endif

  // Made-up and real sizes again, everywhere at once, and SIGTERM in the middle of the drawing.
  for (const auto& w : windows) {
    sendMadeUpSize(w.window, kLargest);
    resizeForReal(w.window, kLargest - 1);
  }
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, std::chrono::seconds(30)));
  const auto took = std::chrono::steady_clock::now() - signalled;
  std::printf("ended %.3f s after SIGTERM\n", std::chrono::duration<double>(took).count());
#if defined(__SANITIZE_ADDRESS__)
  // A sanitized program's own exit (LeakSanitizer reads its whole heap) takes a second or two on a
  // busy machine, drawing or not: the plain build holds the second.
  const auto limit = std::chrono::seconds(10);
#else
  const auto limit = std::chrono::seconds(1);
#endif
  EXPECT_LT(took, limit) << std::chrono::duration<double>(took).count() << " s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0);
}

}  // namespace
