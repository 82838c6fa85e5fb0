// The status item on a real X session: a StatusNotifierItem that a tray host of ours on a private
// session bus sees register, reads and walks (its dbusmenu), and whose "clicked" events run the
// entry; an XEmbed icon that trayer docks and whose click (XTest) opens the menu as a pop-up menu
// window; one line and no crash with no tray host at all; hosts that go and come back.
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xtest.h>

#include <array>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/app/system_log.h"
#include "platform/desktop/key_text.h"
#include "platform/desktop/popup_menu.h"
#include "platform/desktop/x11/status_notifier.h"
#include "platform/desktop/x11/tests/support/kestrix_settings.h"
#include "platform/desktop/x11/tests/status_bus_host.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "platform/desktop/x11/x11_status_item.h"
#include "platform/desktop/x11/x11_tray_icon.h"
#include "platform/exec/run_loop.h"

using namespace platform;

namespace {

std::vector<StatusMenuEntry> fakeMenu(bool hiddenOn) {
  std::vector<StatusMenuEntry> m(6);
  m[0].id = 1, m[0].title = "About Kestrix";
  m[1].id = 2, m[1].separator = true;
  m[2].id = 3, m[2].title = "Set 'Show Hidden Apps'", m[2].checkable = true, m[2].checked = hiddenOn;
  m[2].keyText = "⌃F5", m[2].keyNames = {"Control", "F5"};
  m[3].id = 4, m[3].title = "Preferences...";
  m[4].id = 5, m[4].title = "Not now", m[4].enabled = false;
  m[5].id = 6, m[5].title = "More Apps";
  m[5].submenu.resize(1);
  m[5].submenu[0].id = 7, m[5].submenu[0].title = "Other_App";
  return m;
}

class X11StatusItemTest : public X11Fixture {
 protected:
  void SetUp() override {
    X11Fixture::SetUp();
    KX_REQUIRE_OUTSIDE_TOOL("dbus-daemon");
    KX_REQUIRE_OUTSIDE_TOOL("trayer");
    previousSink_ = setSystemLogSink([this](SystemLogPriority, std::string_view line) { logged_.emplace_back(line); });
  }
  void TearDown() override {
    item_.reset();
    setSystemLogSink(previousSink_);
    X11Fixture::TearDown();
  }
  StatusItemModel model() {
    StatusItemModel m;
    m.id = "kestrix";
    m.title = "Kestrix";
    m.icon = Image::generatedIcon(Color{0.2, 0.5, 0.9, 1}, "K", 22);
    m.menu = [this] { return fakeMenu(hiddenOn_); };
    m.chosen = [this](int id) { chosen_.push_back(id); };
    return m;
  }
  // Serves the X connection and the main run loop (the bus, the tray icon's own connection,
  // posted work) once.
  void serve() {
    if (session_) step();
    RunLoop::main().runOnce(std::chrono::milliseconds(session_ ? 0 : 10));
  }
  // The limit is a safety net for a tray program starved of processor time on a busy machine.
  bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return kx_test::XSession::waitFor(
        done, [&] { serve(); }, timeout);
  }
  // Runs f on a thread of its own (a host's calls wait for the item, which this thread serves).
  template <typename F>
  auto onHost(F f) {
    auto result = std::async(std::launch::async, f);
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) serve();
    return result.get();
  }
  // No session bus at all for what starts next.
  void noSessionBus() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp_.path() / "no-bus").string()).c_str(), 1);
  }
  // trayer, as wide as given, or (widthType "request") as wide as its icons ask to be.
  // `strut`: trayer asks the window manager to keep its screen edge free (as a panel does).
  kx_test::XSession::Client* startTrayer(const char* widthType = "pixel", const char* edge = "top",
                                         const char* align = "left", bool strut = false) {
    std::vector<std::string> args{"trayer", "--edge", edge, "--align", align, "--widthtype", widthType};
    if (std::string(widthType) == "pixel") args.insert(args.end(), {"--width", "120"});
    args.insert(args.end(), {"--height", "24", "--SetDockType", "true"});
    if (strut) args.insert(args.end(), {"--SetPartialStrut", "true"});
    auto* t = x_.startProgram(args);
    EXPECT_NE(t, nullptr);
    return t;
  }
  // Whether a program owns the tray selection, waiting up to the timeout for one to take it.
  bool trayOwned(std::chrono::milliseconds timeout = kx_test::kWaitBound) {
    return kx_test::XSession::waitFor(
        [&] {
          auto* o = xcb_get_selection_owner_reply(
              x_.connection(), xcb_get_selection_owner(x_.connection(), x_.atom("_NET_SYSTEM_TRAY_S0")), nullptr);
          const bool owned = o && o->owner;
          std::free(o);
          return owned;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }, timeout);
  }
  void killProgram(kx_test::XSession::Client* c) {
    ::kill(c->pid, SIGKILL);
    x_.waitExit(*c, std::chrono::seconds(10));
  }
  x11::X11StatusItem& xItem() { return static_cast<x11::X11StatusItem&>(*item_); }
  // The icon's middle on the root.
  std::pair<int, int> iconCentre() {
    const xcb_window_t icon = xItem().trayIcon()->window();
    auto* t = xcb_translate_coordinates_reply(
        x_.connection(), xcb_translate_coordinates(x_.connection(), icon, x_.root(), 0, 0), nullptr);
    auto* g = xcb_get_geometry_reply(x_.connection(), xcb_get_geometry(x_.connection(), icon), nullptr);
    std::pair<int, int> at{-1, -1};
    if (t && g) at = {t->dst_x + g->width / 2, t->dst_y + g->height / 2};
    std::free(t);
    std::free(g);
    return at;
  }
  void click(int x, int y) {
    x_.warpPointer(x, y);
    xcb_test_fake_input(x_.connection(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(x_.connection(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    x_.sync();
  }
  bool pointerGrabbedElsewhere() {
    auto* r = xcb_grab_pointer_reply(x_.connection(),
                                     xcb_grab_pointer(x_.connection(), 0, x_.root(), 0, XCB_GRAB_MODE_ASYNC,
                                                      XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                     nullptr);
    const bool taken = r && r->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    if (r && r->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(x_.connection(), XCB_CURRENT_TIME);
    std::free(r);
    x_.sync();
    return taken;
  }
  // Whether the docked icon can be seen, and so clicked: the tray maps the icon before its own
  // window shows, which on a busy machine can be a while later.
  bool iconViewable() {
    auto* a = xcb_get_window_attributes_reply(
        x_.connection(), xcb_get_window_attributes(x_.connection(), xItem().trayIcon()->window()), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return viewable;
  }
  // Opens the menu by a click on the docked icon; the menu's X window once it is mapped.
  xcb_window_t openByClick() {
    // A menu closed just before may still hold the pointer on the server: the click would miss.
    EXPECT_TRUE(serveUntil([&] { return !pointerGrabbedElsewhere(); }));
    EXPECT_TRUE(serveUntil([&] { return iconViewable(); }));
    const auto [x, y] = iconCentre();
    EXPECT_GE(x, 0);
    click(x, y);
    xcb_window_t shown = 0;
    EXPECT_TRUE(serveUntil([&] {
      auto* menu = xItem().openMenu();
      shown = menu ? session_->xWindowOf(*menu->windows().front()) : 0;
      return shown && x_.wmState(shown) != 1 &&
             kx_test::wordProperty(x_, shown, "_NET_WM_WINDOW_TYPE") ==
                 std::vector<uint32_t>{x_.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU")};
    })) << "no pop-up menu window after a click on the icon: "
        << (xItem().openMenu() != nullptr) << " " << shown << " " << x_.wmState(shown);
    return shown;
  }

  // The tray's panel on the root: the icon's ancestor just below the root, as the server has it.
  std::array<int, 4> trayPanelRect() {
    xcb_window_t panel = xItem().trayIcon()->window();
    for (;;) {
      auto* tree = xcb_query_tree_reply(x_.connection(), xcb_query_tree(x_.connection(), panel), nullptr);
      if (!tree) return {};
      const xcb_window_t parent = tree->parent;
      std::free(tree);
      if (parent == x_.root()) break;
      panel = parent;
    }
    return x_.rootRect(panel);
  }
  // trayer (a given width) at this edge and end of it, the item docked there, its icon ready for a
  // click; `trayer` is set as soon as it started.
  void dockInTrayer(const char* edge, const char* align, kx_test::XSession::Client*& trayer,
                    const char* widthType = "pixel", bool strut = false) {
    trayer = startTrayer(widthType, edge, align, strut);
    ASSERT_NE(trayer, nullptr);
    ASSERT_TRUE(trayOwned()) << "trayer never took the tray selection";
    item_ = std::make_unique<x11::X11StatusItem>(*session_, x_.display(), model());
    ASSERT_TRUE(serveUntil([&] { return item_->hostKind() == "XEmbed"; }));
    ASSERT_TRUE(serveUntil([&] { return !pointerGrabbedElsewhere(); }));
    ASSERT_TRUE(serveUntil([&] { return iconViewable(); }));
  }
  // Clicks at this root point: the menu's X window once it is mapped, 0 when none comes up.
  xcb_window_t menuOpenedByClickAt(int x, int y) {
    click(x, y);
    xcb_window_t shown = 0;
    const bool up = serveUntil([&] {
      auto* menu = xItem().openMenu();
      shown = menu ? session_->xWindowOf(*menu->windows().front()) : 0;
      return shown && x_.wmState(shown) != 1;
    });
    return up ? shown : 0;
  }
  // Escape closes the open menu; then the item goes, and the trayer it was docked in.
  void closeMenuAndTray(kx_test::XSession::Client* trayer) {
    x_.tap(vk::Escape);
    ASSERT_TRUE(serveUntil([&] { return xItem().openMenu() == nullptr; }));
    item_.reset();
    killProgram(trayer);
  }

  SystemLogSink previousSink_;
  std::vector<std::string> logged_;
  std::vector<int> chosen_;
  bool hiddenOn_ = true;
  std::unique_ptr<StatusItem> item_;
};

TEST_F(X11StatusItemTest, RegistersWithTheWatcherWhichReadsItAndWalksItsMenu) {
  kx_test::PrivateBus bus;
  ASSERT_EQ(bus.start(x_), "");
  kx_test::TestWatcher watcher;
  ASSERT_TRUE(watcher.start());
  auto opened = x11::StatusNotifier::connect(model(), {});
  ASSERT_TRUE(opened.ok()) << opened.errorMessage();
  auto& item = **opened;
  ASSERT_TRUE(serveUntil([&] { return !watcher.registrations().empty() && item.registered(); }));
  const std::string reg = watcher.registrations().front();
  const std::string service = reg.substr(reg.find(' ') + 1);
  EXPECT_EQ(service, item.serviceName());

  struct Read {
    std::string title, id, category, menuPath;
    int pixmaps = 0;
    std::optional<std::pair<uint32_t, kx_test::MenuNode>> layout;
  };
  const Read read = onHost([&] {
    kx_test::HostConnection host;
    Read r;
    r.title = host.stringProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title");
    r.id = host.stringProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Id");
    r.category = host.stringProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Category");
    r.menuPath = host.objectProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
    r.pixmaps = host.pixmapCount(service);
    r.layout = host.layout(service, r.menuPath);
    return r;
  });
  EXPECT_EQ(read.title, "Kestrix");
  EXPECT_EQ(read.id, "kestrix");
  EXPECT_EQ(read.category, "ApplicationStatus");
  EXPECT_EQ(read.pixmaps, 1);
  ASSERT_TRUE(read.layout);
  const auto& root = read.layout->second;
  ASSERT_EQ(root.children.size(), 6u);
  EXPECT_EQ(root.props.at("children-display"), "submenu");
  EXPECT_EQ(root.children[1].props.at("type"), "separator");
  const auto* hidden = root.withLabel("Set 'Show Hidden Apps'");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->props.at("toggle-type"), "checkmark");
  EXPECT_EQ(hidden->props.at("toggle-state"), "1");
  EXPECT_EQ(hidden->props.at("shortcut"), "Control+F5");
  EXPECT_EQ(root.withLabel("Not now")->props.at("enabled"), "false");
  // An underscore of a title is doubled: a host would take a single one for an access key.
  const auto* inner = root.withLabel("Other__App");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(root.children[5].props.at("children-display"), "submenu");

  // "clicked" on Preferences... runs its entry, once.
  const int prefs = root.withLabel("Preferences...")->id;
  EXPECT_EQ(onHost([&] { return kx_test::HostConnection().event(service, read.menuPath, prefs, "clicked"); }), "");
  ASSERT_TRUE(serveUntil([&] { return !chosen_.empty(); }));
  EXPECT_EQ(chosen_, std::vector<int>{prefs});

  // The menu's state changed meanwhile: AboutToShow says so, and the layout shows it.
  hiddenOn_ = false;
  EXPECT_EQ(onHost([&] { return kx_test::HostConnection().aboutToShow(service, read.menuPath, 0); }), true);
  const auto again = onHost([&] { return kx_test::HostConnection().layout(service, read.menuPath); });
  ASSERT_TRUE(again);
  EXPECT_GT(again->first, read.layout->first);
  EXPECT_EQ(again->second.withLabel("Set 'Show Hidden Apps'")->props.at("toggle-state"), "0");
  EXPECT_EQ(onHost([&] { return kx_test::HostConnection().aboutToShow(service, read.menuPath, 0); }), false);
}

TEST_F(X11StatusItemTest, EventsForUnknownSeparatorOrDisabledEntriesRunNothing) {
  kx_test::PrivateBus bus;
  ASSERT_EQ(bus.start(x_), "");
  kx_test::TestWatcher watcher;
  ASSERT_TRUE(watcher.start());
  auto opened = x11::StatusNotifier::connect(model(), {});
  ASSERT_TRUE(opened.ok()) << opened.errorMessage();
  const std::string service = (*opened)->serviceName();
  struct Case {
    int id;
    const char* kind;
    const char* error;  // the error the item answers; "" when it takes the event
  };
  const Case cases[] = {
      {999, "clicked", "org.freedesktop.DBus.Error.InvalidArgs"},
      {-1, "clicked", "org.freedesktop.DBus.Error.InvalidArgs"},
      {2, "clicked", ""},  // the separator: taken, nothing runs
      {5, "clicked", ""},  // disabled
      {6, "clicked", ""},  // a submenu's entry: hosts open it themselves
      {4, "hovered", ""},
      {4, "\xff\xfe not text", "failed"},  // the bus itself refuses text that is not UTF-8
  };
  for (const auto& c : cases) {
    const std::string answer =
        onHost([&] { return kx_test::HostConnection().event(service, "/MenuBar", c.id, c.kind); });
    if (std::string(c.error) == "failed")
      EXPECT_NE(answer, "") << c.id;
    else
      EXPECT_EQ(answer, c.error) << c.id << " " << c.kind;
  }
  EXPECT_EQ(onHost([&] {
              return kx_test::HostConnection().groupIds(service, "/MenuBar", {4, 999, 3});
            }),
            (std::vector<int>{4, 3}));
  EXPECT_EQ(onHost([&] { return kx_test::HostConnection().aboutToShow(service, "/MenuBar", 999); }), std::nullopt);
  // Whatever was queued meanwhile has run: nothing was chosen.
  for (int i = 0; i < 20; ++i) serve();
  EXPECT_TRUE(chosen_.empty());
}

TEST_F(X11StatusItemTest, AWatcherThatGoesAndComesBackGetsTheItemAgain) {
  kx_test::PrivateBus bus;
  ASSERT_EQ(bus.start(x_), "");
  auto watcher = std::make_unique<kx_test::TestWatcher>();
  ASSERT_TRUE(watcher->start());
  std::vector<bool> changes;
  auto opened = x11::StatusNotifier::connect(model(), {[&](bool shown) { changes.push_back(shown); }, {}});
  ASSERT_TRUE(opened.ok()) << opened.errorMessage();
  auto& item = **opened;
  ASSERT_TRUE(serveUntil([&] { return item.registered(); }));
  watcher.reset();  // the host quits: its name leaves the bus
  ASSERT_TRUE(serveUntil([&] { return !item.registered(); }));
  watcher = std::make_unique<kx_test::TestWatcher>();
  ASSERT_TRUE(watcher->start());
  ASSERT_TRUE(serveUntil([&] { return item.registered() && watcher->registrations().size() == 1; }));
  EXPECT_EQ(watcher->registrations().front().substr(watcher->registrations().front().find(' ') + 1),
            item.serviceName());
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

TEST_F(X11StatusItemTest, WithoutASessionBusTheIconDocksInTrayerAndAClickOpensTheMenu) {
  noSessionBus();
  open();
  auto* trayer = startTrayer();
  ASSERT_NE(trayer, nullptr);
  ASSERT_TRUE(trayOwned()) << "trayer never took the tray selection";
  item_ = std::make_unique<x11::X11StatusItem>(*session_, x_.display(), model());
  ASSERT_TRUE(serveUntil([&] { return item_->hostKind() == "XEmbed"; }));
  EXPECT_TRUE(logged_.empty());

  // A click opens the menu with the pointer held; Down, Return choose the first entry.
  openByClick();
  EXPECT_TRUE(pointerGrabbedElsewhere());
  x_.tap(vk::DownArrow);
  x_.tap(vk::Return);
  ASSERT_TRUE(serveUntil([&] { return !chosen_.empty(); }));
  EXPECT_EQ(chosen_, std::vector<int>{1});
  EXPECT_EQ(xItem().openMenu(), nullptr);
  ASSERT_TRUE(serveUntil([&] { return !pointerGrabbedElsewhere(); }));

  // A click outside every window closes it, choosing nothing.
  openByClick();
  click(40, 600);
  ASSERT_TRUE(serveUntil([&] { return xItem().openMenu() == nullptr; }));
  EXPECT_EQ(chosen_.size(), 1u);

  // The tray dies while the menu is open: the menu goes with it (TheMenuGoesWithItsTray), and the
  // tray that comes back gets the icon again.
  openByClick();
  killProgram(trayer);
  ASSERT_TRUE(serveUntil([&] { return item_->hostKind() == "none"; }));
  ASSERT_TRUE(serveUntil([&] { return xItem().openMenu() == nullptr && !pointerGrabbedElsewhere(); }));
  trayer = startTrayer();
  ASSERT_TRUE(serveUntil([&] { return item_->hostKind() == "XEmbed"; }));
  openByClick();
  x_.tap(vk::Escape);
  ASSERT_TRUE(serveUntil([&] { return xItem().openMenu() == nullptr; }));
  EXPECT_EQ(chosen_.size(), 1u);
}

// The icon's tray goes while its menu is open (the tray puts the icon back on the root, or dies and
// its windows go): the menu goes too and lets the keyboard go, so another program can take it.
// Once the server has carried out the tray's end, a second is the bound of a failure.
TEST_F(X11StatusItemTest, TheMenuGoesWithItsTray) {
  noSessionBus();
  open();
  kx_test::XSession::Client* trayer = nullptr;
  ASSERT_NO_FATAL_FAILURE(dockInTrayer("top", "left", trayer));
  const struct {
    const char* how;
    std::function<void()> end;
  } cases[] = {
      {"the icon put back on the root",
       [&] {
         xcb_reparent_window(x_.connection(), xItem().trayIcon()->window(), x_.root(), 0, 0);
         x_.sync();
       }},
      {"the tray killed",
       [&] {
         killProgram(trayer);
         // Its windows and its hold on the tray selection are gone on the server.
         ASSERT_TRUE(kx_test::XSession::waitFor([&] { return !trayOwned(std::chrono::milliseconds(0)); },
                                                [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(serveUntil([&] { return item_->hostKind() == "XEmbed"; })) << "the icon is not in the tray";
    const xcb_window_t menu = openByClick();
    ASSERT_NE(menu, 0u);
    ASSERT_FALSE(kx_test::keyboardFree(x_)) << "the open menu does not hold the keyboard";
    ASSERT_NO_FATAL_FAILURE(c.end());
    EXPECT_TRUE(serveUntil(
        [&] {
          auto* a = xcb_get_window_attributes_reply(x_.connection(), xcb_get_window_attributes(x_.connection(), menu),
                                                    nullptr);
          const bool mapped = a && a->map_state != XCB_MAP_STATE_UNMAPPED;
          std::free(a);
          return !mapped && kx_test::keyboardFree(x_);
        },
        std::chrono::seconds(1)))
        << "the menu is still up, or holds the keyboard";
    EXPECT_EQ(xItem().openMenu(), nullptr);
    // A menu left up is closed, so the next case starts on its own.
    if (xItem().openMenu()) {
      x_.tap(vk::Escape);
      ASSERT_TRUE(serveUntil([&] { return xItem().openMenu() == nullptr; }));
    }
  }
}

// The menu a click on the icon opens hangs under a tray at the top of the screen and stands on
// one at the bottom, never over the tray's margin around the icon (a tray sized by its one icon
// too), its left edge at the icon's (or pushed in from the screen's right edge), wherever on the
// icon the click fell; its key equivalents read as X11 users name keys.
TEST_F(X11StatusItemTest, TheTrayMenuOpensAgainstTheIconInsideTheScreen) {
  noSessionBus();
  open();
  EXPECT_EQ(shownKeyText("⌃F5"), "Ctrl+F5");
  const struct {
    const char* edge;
    const char* align;
    const char* widthType;
  } trays[] = {{"top", "left", "pixel"},
               {"bottom", "left", "pixel"},
               {"bottom", "right", "pixel"},
               {"top", "left", "request"},
               {"bottom", "center", "request"}};
  for (const auto& tray : trays) {
    SCOPED_TRACE(std::string("trayer at the ") + tray.edge + " " + tray.align + ", width by " + tray.widthType);
    kx_test::XSession::Client* trayer = nullptr;
    ASSERT_NO_FATAL_FAILURE(dockInTrayer(tray.edge, tray.align, trayer, tray.widthType));
    // The tray laid out at its edge and end (trayer maps it where it first lies, and moves it
    // after, and again as it takes the icon's width when sized by its icons).
    const bool top = std::string(tray.edge) == "top";
    std::array<int, 4> bar{}, icon{};
    ASSERT_TRUE(serveUntil([&] {
      bar = trayPanelRect(), icon = x_.rootRect(xItem().trayIcon()->window());
      const bool atEdge = top ? bar[1] == 0 : bar[1] + bar[3] == screenHeight_;
      const bool sized = std::string(tray.widthType) != "request" || bar[2] == bar[3];
      const std::string align = tray.align;
      const bool atEnd = align == "left"    ? bar[0] == 0
                         : align == "right" ? bar[0] + bar[2] == screenWidth_
                                            : std::abs(2 * bar[0] + bar[2] - screenWidth_) <= 1;
      return atEdge && sized && atEnd && icon[1] >= bar[1] && icon[1] + icon[3] <= bar[1] + bar[3];
    })) << "trayer's panel is "
        << bar[2] << "x" << bar[3] << " at " << bar[0] << "," << bar[1];
    SCOPED_TRACE(::testing::Message() << "tray " << bar[0] << "," << bar[1] << " " << bar[2] << "x" << bar[3]
                                      << ", icon " << icon[0] << "," << icon[1] << " " << icon[2] << "x" << icon[3]);
    // Clicked near the icon's top-left corner, not its middle: the menu goes by the icon.
    ASSERT_GE(icon[0], 0);
    const xcb_window_t shown = menuOpenedByClickAt(icon[0] + 2, icon[1] + 2);
    ASSERT_NE(shown, 0u);
    const auto menu = x_.rootRect(shown);
    const int screenW = screenWidth_, screenH = screenHeight_;
    if (top)
      EXPECT_EQ(menu[1], bar[1] + bar[3]) << "the menu does not hang under the tray";
    else
      EXPECT_EQ(menu[1] + menu[3], bar[1]) << "the menu does not stand on the tray";
    if (icon[0] + menu[2] <= screenW)
      EXPECT_EQ(menu[0], icon[0]);
    else
      EXPECT_EQ(menu[0] + menu[2], screenW);
    EXPECT_GE(menu[0], 0);
    EXPECT_GE(menu[1], 0);
    EXPECT_LE(menu[0] + menu[2], screenW);
    EXPECT_LE(menu[1] + menu[3], screenH);
    ASSERT_NO_FATAL_FAILURE(closeMenuAndTray(trayer));
  }
}

// A tray in a panel along the screen's left or right edge: the menu opens beside the panel, its
// top level with the icon's (pushed up where the screen ends below), never over the panel. A tray
// sized by its one icon is as wide as it is tall: where it lies, or the edge it keeps free, says
// it is upright.
TEST_F(X11StatusItemTest, TheMenuOfATrayInAnUprightPanelOpensBesideThePanel) {
  noSessionBus();
  open();
  const struct {
    const char* edge;
    const char* align;
    const char* widthType;
    bool strut;
  } trays[] = {{"left", "left", "pixel", false},      {"left", "right", "pixel", false},
               {"right", "left", "pixel", false},     {"left", "center", "request", false},
               {"right", "center", "request", false}, {"left", "left", "request", true}};
  for (const auto& tray : trays) {
    SCOPED_TRACE(std::string("trayer at the ") + tray.edge + " " + tray.align + ", width by " + tray.widthType +
                 (tray.strut ? ", keeping its edge free" : ""));
    kx_test::XSession::Client* trayer = nullptr;
    ASSERT_NO_FATAL_FAILURE(dockInTrayer(tray.edge, tray.align, trayer, tray.widthType, tray.strut));
    // The panel: the icon's ancestor just below the root, as the server has it, once trayer has
    // laid it out for the icon (and said which edge it keeps free, when it does).
    std::array<int, 4> bar{}, icon{};
    bool keepsEdgeFree = false;
    auto laidOut = [&] {
      xcb_window_t panel = xItem().trayIcon()->window();
      keepsEdgeFree = false;
      for (;;) {
        keepsEdgeFree = keepsEdgeFree || !kx_test::wordProperty(x_, panel, "_NET_WM_STRUT").empty();
        auto* tree = xcb_query_tree_reply(x_.connection(), xcb_query_tree(x_.connection(), panel), nullptr);
        if (!tree) return false;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == x_.root()) break;
        panel = parent;
      }
      bar = x_.rootRect(panel), icon = x_.rootRect(xItem().trayIcon()->window());
      const bool iconInside = icon[1] >= bar[1] && icon[1] + icon[3] <= bar[1] + bar[3];
      const bool shaped = std::string(tray.widthType) == "pixel" ? bar[3] > bar[2] : bar[3] == bar[2];
      // trayer maps its panel where it first lies (the screen's middle) and moves it to its edge after.
      const bool atEdge = std::string(tray.edge) == "left" ? bar[0] == 0 : bar[0] + bar[2] == screenWidth_;
      return iconInside && shaped && atEdge && keepsEdgeFree == tray.strut;
    };
    ASSERT_TRUE(serveUntil(laidOut)) << "trayer's panel is " << bar[2] << "x" << bar[3] << " at " << bar[0] << ","
                                     << bar[1] << ", the icon at " << icon[0] << "," << icon[1]
                                     << (keepsEdgeFree ? ", keeping its edge free" : "");
    // trayer may lay its panel out once more after it looked settled (a panel as wide as it is
    // asked centres itself again): a menu opened while the icon moved is opened again from where the
    // icon lies now.
    xcb_window_t shown = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      shown = menuOpenedByClickAt(icon[0] + 2, icon[1] + 2);
      ASSERT_NE(shown, 0u);
      const auto clickedAt = icon;
      ASSERT_TRUE(serveUntil(laidOut));
      if (icon == clickedAt) break;
      x_.tap(vk::Escape);
      ASSERT_TRUE(serveUntil([&] { return xItem().openMenu() == nullptr; }));
    }
    const auto menu = x_.rootRect(shown);
    SCOPED_TRACE(::testing::Message() << "panel " << bar[0] << "," << bar[1] << " " << bar[2] << "x" << bar[3]
                                      << ", icon " << icon[0] << "," << icon[1] << " " << icon[2] << "x" << icon[3]);
    if (std::string(tray.edge) == "left")
      EXPECT_EQ(menu[0], bar[0] + bar[2]) << "the menu is not right of the panel";
    else
      EXPECT_EQ(menu[0] + menu[2], bar[0]) << "the menu is not left of the panel";
    if (icon[1] + menu[3] <= screenHeight_)
      EXPECT_EQ(menu[1], icon[1]) << "the menu's top is not level with the icon's";
    else
      EXPECT_EQ(menu[1] + menu[3], screenHeight_);
    EXPECT_GE(menu[0], 0);
    EXPECT_GE(menu[1], 0);
    EXPECT_LE(menu[0] + menu[2], screenWidth_);
    ASSERT_NO_FATAL_FAILURE(closeMenuAndTray(trayer));
  }
}

// A tray that sizes each icon by what it asks for gives ours its full side, so there is
// something to see and to click.
TEST_F(X11StatusItemTest, ATrayThatSizesIconsByTheirRequestShowsTheWholeIcon) {
  noSessionBus();
  open();
  ASSERT_NE(startTrayer("request"), nullptr);
  ASSERT_TRUE(trayOwned()) << "trayer never took the tray selection";
  item_ = std::make_unique<x11::X11StatusItem>(*session_, x_.display(), model());
  ASSERT_TRUE(serveUntil([&] { return item_->hostKind() == "XEmbed"; }));
  int width = 0, height = 0;
  EXPECT_TRUE(serveUntil([&] {
    const xcb_window_t icon = xItem().trayIcon()->window();
    auto* g = xcb_get_geometry_reply(x_.connection(), xcb_get_geometry(x_.connection(), icon), nullptr);
    if (g) width = g->width, height = g->height;
    std::free(g);
    return width >= 22 && height >= 22;
  })) << "the docked icon is "
      << width << " x " << height << " pixels";
  openByClick();
  x_.tap(vk::Escape);
  ASSERT_TRUE(serveUntil([&] { return xItem().openMenu() == nullptr; }));
}

TEST_F(X11StatusItemTest, WithNoTrayHostAtAllOneLineSaysSo) {
  noSessionBus();
  open();
  item_ = std::make_unique<x11::X11StatusItem>(*session_, x_.display(), model());
  EXPECT_EQ(item_->hostKind(), "none");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("no tray"), std::string::npos) << logged_[0];
  for (int i = 0; i < 10; ++i) serve();
  EXPECT_EQ(logged_.size(), 1u);
  // A session bus without a watcher is no host either.
  item_.reset();
  kx_test::PrivateBus bus;
  ASSERT_EQ(bus.start(x_), "");
  item_ = std::make_unique<x11::X11StatusItem>(*session_, x_.display(), model());
  EXPECT_EQ(item_->hostKind(), "none");
  EXPECT_EQ(logged_.size(), 2u);
}

TEST_F(X11StatusItemTest, KestrixRegistersItsMenuAndClickedPreferencesOpensThePreferencesWindow) {
  kx_test::PrivateBus bus;
  ASSERT_EQ(bus.start(x_), "");
  kx_test::TestWatcher watcher;
  ASSERT_TRUE(watcher.start());
  const auto settings = temp_.path() / "kestrix-settings";
  ASSERT_TRUE(kx_test::writeLaunchSettings(settings));
  auto* k = x_.startProgram({KESTRIX_BINARY, "--settings", settings.string()});
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(kx_test::XSession::waitFor([&] { return !watcher.registrations().empty(); },
                                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); },
                                         std::chrono::seconds(30)));
  const std::string reg = watcher.registrations().front();
  const std::string service = reg.substr(reg.find(' ') + 1);
  kx_test::HostConnection host;
  const std::string menuPath =
      host.objectProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
  const auto layout = host.layout(service, menuPath);
  ASSERT_TRUE(layout);
  const auto* prefs = layout->second.withLabel("Preferences...");
  ASSERT_NE(prefs, nullptr);
  EXPECT_NE(layout->second.withLabel("Quit"), nullptr);
  EXPECT_EQ(host.event(service, menuPath, 424242, "clicked"), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(host.event(service, menuPath, prefs->id, "clicked"), "");
  xcb_window_t window = 0;
  EXPECT_TRUE(kx_test::XSession::waitFor(
      [&] { return (window = kx_test::clientNamed(x_, "Kestrix", "Kestrix")) && x_.wmState(window) == 1; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }, std::chrono::seconds(20)))
      << "no preferences window";
  ::kill(k->pid, SIGTERM);
  ASSERT_TRUE(x_.waitExit(*k, std::chrono::seconds(20)));
  EXPECT_TRUE(WIFEXITED(k->status) && WEXITSTATUS(k->status) == 0);
}

}  // namespace
