// The X11 backend on a real X server: what it reads of the session and what its actions do.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/app/directories.h"
#include "platform/desktop/accessibility.h"
#include "platform/desktop/hot_keys.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/text/utf16.h"

using namespace platform;

namespace {

class X11Backend : public X11Fixture {};

TEST_F(X11Backend, ReadsScreensApplicationsWindowsAndIcons) {
  // A desktop entry names one of the applications.
  const auto entries = userDataDirectory() / "applications";
  std::filesystem::create_directories(entries);
  std::ofstream(entries / "org.kestrix.Beta.desktop")
      << "[Desktop Entry]\nType=Application\nName=Beta Editor\nStartupWMClass=Beta\nIcon=beta\n";
  // The icon theme has a blue 128-pixel PNG of that name.
  const auto iconFolder = userDataDirectory() / "icons" / "hicolor" / "128x128" / "apps";
  std::filesystem::create_directories(iconFolder);
  {
    Image blue = Image::generatedIcon(Color{0, 0, 1, 1}, "", 128);
    ASSERT_TRUE(blue.writePNG((iconFolder / "beta.png").string()));
  }
  auto* alpha = client("Alpha", {"--icon", "FF0000"});
  auto* beta = client("Beta");
  auto* gamma = client("Gamma", {"--windows", "2"});
  auto* tool = client("Palette", {"--skip-taskbar"});
  ASSERT_TRUE(alpha && beta && gamma && tool);
  open();

  ASSERT_EQ(desktop_->screenLayout().screens().size(), 1u);
  EXPECT_EQ(desktop_->screenLayout().screens()[0].frame, Rect(0, 0, 1440, 900));

  auto a = app(alpha->pid), b = app(beta->pid), g = app(gamma->pid);
  ASSERT_TRUE(a && b && g);
  EXPECT_EQ(a->localizedName(), "Alpha");
  EXPECT_EQ(a->bundleIdentifier(), "Alpha");
  EXPECT_EQ(b->localizedName(), "Beta Editor");
  EXPECT_EQ(b->bundleIdentifier(), "org.kestrix.Beta");
  // The icon is the client's own (pure red); the others get a generated one.
  ASSERT_TRUE(a->icon().isValid());
  const Color red = a->icon().pixel(8, 8);
  EXPECT_NEAR(red.red, 1.0, 0.01);
  EXPECT_NEAR(red.green, 0.0, 0.01);
  // openbox puts its own default icon on windows without one, so Beta shows that; the theme's
  // icon is what its entry names.
  ASSERT_TRUE(b->icon().isValid());
  auto themed = platform::x11::themeIcon("beta");
  ASSERT_TRUE(themed);
  EXPECT_EQ(themed->pixelWidth(), 128);
  EXPECT_NEAR(themed->pixel(64, 64).blue, 1.0, 0.05);
  EXPECT_FALSE(platform::x11::themeIcon("../icons/hicolor/128x128/apps/beta"));
  // A window that skips the taskbar makes an accessory application, never in the switcher's order.
  ASSERT_TRUE(app(tool->pid));
  EXPECT_EQ(app(tool->pid)->activationPolicy(), ActivationPolicy::Accessory);
  const auto order = desktop_->workspace().applicationsInFrontToBackOrder();
  EXPECT_EQ(std::count(order.begin(), order.end(), tool->pid), 0);
  // Gamma's two windows both belong to it.
  size_t gammaWindows = 0;
  for (const auto& w : desktop_->windowServer().windowList(kCGWindowListOptionAll))
    if (w.ownerPid == gamma->pid) ++gammaWindows;
  EXPECT_EQ(gammaWindows, 2u);
  // The most recently activated regular one (the last one started) is in front.
  EXPECT_EQ(desktop_->workspace().frontmostApplication(), g);
  EXPECT_TRUE(AXIsProcessTrusted());
}

TEST_F(X11Backend, HostileClientPropertiesGiveWhatIsSound) {
  auto* icon = client("HugeIcon", {"--hostile-icon"});
  auto* title = client("", {"--bad-utf8-title"});
  auto* noPid = client("NoPid", {"--pid", "-1"});
  auto* zeroPid = client("ZeroPid", {"--pid", "0"});
  // Another host's process: its pid names our own test process here.
  auto* remote = client("Remote", {"--machine", "elsewhere.example", "--pid", std::to_string(::getpid())});
  ASSERT_TRUE(icon && title && noPid && zeroPid && remote);
  open();

  auto huge = app(icon->pid);
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->icon().isValid());
  EXPECT_LE(huge->icon().pixelWidth(), 128);  // the generated one, not 100000 pixels

  auto untitled = app(title->pid);
  ASSERT_TRUE(untitled);
  EXPECT_TRUE(isValidUtf8(untitled->localizedName())) << untitled->localizedName();
  EXPECT_NE(untitled->localizedName().find("title"), std::string::npos);

  // Windows without a local process are still applications, under a stand-in that names no process.
  std::vector<RunningApplicationRef> standIns;
  for (const auto& a : desktop_->workspace().runningApplications())
    if (a->processIdentifier() < 0) standIns.push_back(a);
  ASSERT_EQ(standIns.size(), 3u);
  EXPECT_FALSE(app(::getpid()));
  for (const auto& a : standIns) {
    EXPECT_FALSE(a->forceTerminate()) << a->localizedName();
  }
  // None of them was killed.
  EXPECT_EQ(::kill(noPid->pid, 0), 0);
  EXPECT_EQ(::kill(zeroPid->pid, 0), 0);
  EXPECT_EQ(::kill(remote->pid, 0), 0);
}

TEST_F(X11Backend, AnIconListLargerThanOneReadStillGivesTheSmallestSizeThatFillsTheCell) {
  // 1024×1024 blue first (4 MiB), then 16×16 red: only the blue one fills a cell without growing.
  auto* huge = client("HugeFirst", {"--icon", "FF0000", "--huge-icon"});
  // Names that carry bidirectional controls keep their own order.
  auto* turned = client("Turned", {"--title", "\xE2\x80\xAEtxet\xE2\x81\xA6 ok"});
  ASSERT_TRUE(huge && turned);
  open();
  auto a = app(huge->pid);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->icon().isValid());
  EXPECT_EQ(a->icon().pixelWidth(), 1024);
  const Color blue = a->icon().pixel(512, 512);
  EXPECT_NEAR(blue.red, 0.0, 0.01);
  EXPECT_NEAR(blue.blue, 1.0, 0.01);
  bool found = false;
  for (const auto& w : desktop_->windowServer().windowList(kCGWindowListOptionAll))
    if (w.ownerPid == turned->pid) {
      found = true;
      EXPECT_EQ(w.name, "txet ok");
    }
  EXPECT_TRUE(found);
}

TEST_F(X11Backend, ActionsReachTheWindowManagerAndTheClients) {
  auto* a = client("Alpha");
  auto* b = client("Beta", {"--windows", "2"});
  auto* c = client("Gamma");
  ASSERT_TRUE(a && b && c);
  open();

  // Activate: the application's window becomes the active one.
  ASSERT_TRUE(app(a->pid)->activateWithOptions(NSApplicationActivateIgnoringOtherApps));
  EXPECT_TRUE(pumpUntil([&] { return x_.activeWindow() == a->windows[0]; }));
  EXPECT_TRUE(pumpUntil([&] { return desktop_->workspace().frontmostApplication() == app(a->pid); }));

  // Hide: every window of it is iconified; unhide brings them back.
  ASSERT_TRUE(app(b->pid)->hide());
  EXPECT_TRUE(pumpUntil([&] { return x_.wmState(b->windows[0]) == 3 && x_.wmState(b->windows[1]) == 3; }));
  EXPECT_TRUE(pumpUntil([&] { return app(b->pid) && app(b->pid)->isHidden(); }));
  ASSERT_TRUE(app(b->pid)->unhide());
  EXPECT_TRUE(pumpUntil([&] { return x_.wmState(b->windows[0]) == 1 && x_.wmState(b->windows[1]) == 1; }));

  // Terminate: a close request per window; the client exits and leaves the list.
  ASSERT_TRUE(app(c->pid)->terminate());
  auto line = x_.readLine(*c, std::chrono::seconds(5));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "close " + std::to_string(c->windows[0]));
  EXPECT_TRUE(x_.waitExit(*c, std::chrono::seconds(5)));
  EXPECT_TRUE(pumpUntil([&] { return !app(c->pid); }));

  // A key posted to a process reaches its window.
  desktop_->input().postEventToPid(b->pid, CGEvent::keyboard(vk::T, false));
  x_.sync();
  auto key = x_.readLine(*b, std::chrono::seconds(5));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->rfind("key release ", 0), 0u) << *key;

  // Window elements: the window's title and frame as the server has them; minimising through
  // the element iconifies it.
  const AXUIElement element = AXUIElementCreateApplication(a->pid);
  AXValue windows;
  ASSERT_EQ(AXUIElementCopyAttributeValue(element, "AXWindows", windows), kAXErrorSuccess);
  ASSERT_EQ(windows.array.size(), 1u);
  AXValue title, size;
  ASSERT_EQ(AXUIElementCopyAttributeValue(windows.array[0].element, "AXTitle", title), kAXErrorSuccess);
  EXPECT_EQ(title.string, "Alpha window");
  ASSERT_EQ(AXUIElementCopyAttributeValue(windows.array[0].element, "AXSize", size), kAXErrorSuccess);
  EXPECT_EQ(size.size.width, 320);
  EXPECT_EQ(size.size.height, 200);
  ASSERT_EQ(AXUIElementSetAttributeValue(windows.array[0].element, "AXMinimized", AXValue::ofBool(true)),
            kAXErrorSuccess);
  EXPECT_TRUE(pumpUntil([&] { return x_.wmState(a->windows[0]) == 3; }));

  // Force-terminate: a process of this user on this host is killed.
  const pid_t victim = a->pid;
  ASSERT_TRUE(app(victim)->forceTerminate());
  EXPECT_TRUE(x_.waitExit(*a, std::chrono::seconds(5)));
}

TEST_F(X11Backend, HotKeysAreGrabbedWithEveryLockVariantAndReleased) {
  auto* a = client("Alpha");
  ASSERT_TRUE(a);
  open();
  int pressed = 0;
  EventHandlerRef handler = 0;
  ASSERT_EQ(InstallEventHandler(
                kEventClassKeyboard, kEventHotKeyPressed,
                [&](const EventRef&) {
                  ++pressed;
                  return noErr;
                },
                handler),
            noErr);
  EventHotKeyRef hotKey = 0;
  ASSERT_EQ(RegisterEventHotKey(vk::T, controlKey | shiftKey, {fourCharCode("test"), 1}, 0, hotKey), noErr);

  auto press = [&] {
    x_.key(vk::Control, true);
    x_.key(vk::Shift, true);
    x_.tap(vk::T);
    x_.key(vk::Shift, false);
    x_.key(vk::Control, false);
  };
  press();
  EXPECT_TRUE(pumpUntil([&] { return pressed == 1; }));
  // With Caps Lock on, the same keys still reach the hot key.
  x_.tap(vk::CapsLock);
  press();
  EXPECT_TRUE(pumpUntil([&] { return pressed == 2; }));
  x_.tap(vk::CapsLock);
  // The focused client saw the modifiers but never the T.
  const auto keycodes = [&] {
    platform::x11::Keymap k;
    k.load(x_.connection());
    return k.keycodesOf(vk::T);
  }();
  ASSERT_FALSE(keycodes.empty());
  while (auto line = x_.readLine(*a, std::chrono::milliseconds(50)))
    EXPECT_EQ(line->find(" " + std::to_string(keycodes[0]) + " "), std::string::npos) << *line;

  // Another client cannot take it while it is ours; once released, it can.
  auto tryGrab = [&] {
    auto cookie = xcb_grab_key_checked(x_.connection(), 0, x_.root(), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT,
                                       keycodes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    auto* e = xcb_request_check(x_.connection(), cookie);
    const bool ok = !e;
    std::free(e);
    return ok;
  };
  EXPECT_FALSE(tryGrab());
  ASSERT_EQ(UnregisterEventHotKey(hotKey), noErr);
  x_.sync();
  EXPECT_TRUE(tryGrab());
  // Now another program holds it: registering it is refused.
  EventHotKeyRef again = 0;
  EXPECT_EQ(RegisterEventHotKey(vk::T, controlKey | shiftKey, {fourCharCode("test"), 2}, 0, again),
            eventHotKeyExistsErr);
  RemoveEventHandler(handler);
}

// A window manager grabs its keys anew whenever the keymap changes: all let go, then grabbed again.
// Asking whether a combination is free, as the Shortcuts pane does while it shows, must never be
// what keeps such a client from getting its combination back.
TEST_F(X11Backend, AskingWhetherACombinationIsFreeNeverTakesItFromAClientGrabbingItAnew) {
  open();
  const xcb_keycode_t tab = x_.keycodeAt("TAB");
  std::atomic<bool> done{false};
  std::atomic<int> anew{0}, lost{0};
  std::thread holder([&] {
    xcb_connection_t* c = xcb_connect(x_.display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    constexpr uint16_t kLocks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
    auto grabAll = [&] {
      std::vector<xcb_void_cookie_t> cookies;
      for (uint16_t lock : kLocks)
        cookies.push_back(
            xcb_grab_key_checked(c, 0, root, XCB_MOD_MASK_1 | lock, tab, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      bool ok = true;
      for (auto cookie : cookies)
        if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
          ok = false;
          std::free(e);
        }
      return ok;
    };
    if (!grabAll()) ++lost;
    while (!done) {
      for (uint16_t lock : kLocks) xcb_ungrab_key(c, tab, root, XCB_MOD_MASK_1 | lock);
      // Let go for a moment others can see, as a window manager's ungrab of all its keys is.
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      if (!grabAll()) ++lost;
      ++anew;
    }
    xcb_disconnect(c);
  });
  while (anew == 0) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) session_->hotKeyRefusal(vk::Tab, optionKey);
  done = true;
  holder.join();
  EXPECT_EQ(lost, 0) << "grabs lost of " << anew << " made anew";
}

TEST_F(X11Backend, LosingTheServerIsReportedNotACrash) {
  auto* a = client("Alpha");
  ASSERT_TRUE(a);
  open();
  x_.stopServer();
  EXPECT_TRUE(kx_test::XSession::waitFor([&] { return !session_->processEvents(); }, [&] { step(); }));
  EXPECT_TRUE(session_->connectionLost());
  // Actions on a lost connection fail quietly.
  if (auto alpha = app(a->pid)) alpha->activateWithOptions(0);
}

}  // namespace
