// The preferences window on a real X session (Xvfb with openbox): a person's clicks, sent with
// XTest, open the screen pop-up in the managed window and pick an item from its menu window, then
// change to the Appearance pane through the toolbar and reset a colour; the settings are written.
// An open pane shows what another copy of the program writes to the settings file, on the screen.
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>

#include "platform/desktop/controls/button.h"
#include "platform/desktop/controls/number_field.h"
#include "platform/desktop/controls/popup_button.h"
#include "platform/desktop/x11/x11_event_source.h"
#include "platform/exec/manual_executor.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/desktop/x11/tests/x11_window_checks.h"
#include "shell/preferences/panes.h"
#include "shell/preferences/preferences_window_controller.h"
#include "platform/desktop/controls/toolbar.h"
#include "switcher/color_data.h"
#include "switcher/settings_keys.h"

namespace {

class PreferencesOnX11 : public X11Fixture {
 protected:
  bool viewable(xcb_window_t w) {
    auto* a = xcb_get_window_attributes_reply(x_.connection(), xcb_get_window_attributes(x_.connection(), w), nullptr);
    const bool yes = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return yes;
  }
  // Clicks, with XTest, the middle of a rectangle of a window (global bottom-left coordinates),
  // placed from where the window lies on the root as the server has it.
  void clickIn(platform::Window& window, const platform::Rect& r) {
    const xcb_window_t xw = session_->xWindowOf(window);
    ASSERT_NE(xw, 0u);
    auto* t = xcb_translate_coordinates_reply(x_.connection(),
                                              xcb_translate_coordinates(x_.connection(), xw, x_.root(), 0, 0), nullptr);
    ASSERT_NE(t, nullptr);
    const int left = t->dst_x, top = t->dst_y;
    std::free(t);
    const platform::Rect f = window.frame();
    kx_test::click(x_, left + int(r.midX() - f.minX()), top + int(f.maxY() - r.midY()));
  }
  // Whether the server has the window where and as large as the program thinks it is: a window
  // manager moves a new frame to its place after it maps it, and the program hears of it later.
  bool liesWhereTheProgramThinks(platform::Window& window, xcb_window_t xw) {
    const platform::Rect f = window.frame();
    const auto inner = x_.placement(xw);
    return inner && inner->width == int(f.width()) && inner->height == int(f.height()) && inner->x == int(f.minX()) &&
           inner->y == screenHeight_ - int(f.maxY());
  }
  // The preferences window with the program's four panes, shown and framed by the window manager.
  std::unique_ptr<HKPreferencesWindowController> showPreferences() {
    auto controller = std::make_unique<HKPreferencesWindowController>(
        std::vector<HKPreferencesWindowController::PanePtr>{
            std::make_shared<GeneralPrefsViewController>(),
            std::make_shared<AppearancePrefsViewController>(&desktop_->workspace(), &desktop_->windowServer(),
                                                            &desktop_->screenLayout()),
            std::make_shared<ShortcutsViewController>([] {}), nullptr,
            std::make_shared<UpdatePrefsViewController>(nullptr)},
        "Preferences", &desktop_->screenLayout());
    controller->showWindow();
    const xcb_window_t xw = session_->xWindowOf(controller->window());
    EXPECT_NE(xw, 0u);
    if (!xw || !pumpUntil([&] { return x_.wmState(xw) == 1; })) {
      ADD_FAILURE() << "never mapped by the window manager";
      return nullptr;
    }
    return controller;
  }
  // The window's height on the server.
  int serverHeight(xcb_window_t w) {
    auto* g = xcb_get_geometry_reply(x_.connection(), xcb_get_geometry(x_.connection(), w), nullptr);
    const int h = g ? g->height : -1;
    std::free(g);
    return h;
  }
};

TEST_F(PreferencesOnX11, ThePopUpAndAColourResetClickedInTheRealWindowWriteTheirSettings) {
  open();
  store_->setObject(int64_t(1), keys::ShowOnScreen);
  store_->setObject(platform::Value("GeneralPreferences"), kPrefsSelectedIdentifierKey);
  const auto shown = showPreferences();
  ASSERT_NE(shown, nullptr);
  HKPreferencesWindowController& controller = *shown;
  const xcb_window_t xw = session_->xWindowOf(controller.window());
  ASSERT_TRUE(x_.activateAndWait(xw));

  auto* popup = dynamic_cast<platform::PopUpButton*>(platform::findControl(*controller.paneView(), "showOnScreen"));
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->indexOfSelectedItem(), 1);
  clickIn(controller.window(), popup->convertRectToScreen(popup->bounds()));
  ASSERT_TRUE(pumpUntil([&] { return popup->isMenuOpen(); })) << "the click never opened the menu";
  platform::Window* menu = popup->menuWindow();
  const xcb_window_t xmenu = session_->xWindowOf(*menu);
  ASSERT_NE(xmenu, 0u);
  ASSERT_TRUE(pumpUntil([&] { return viewable(xmenu); })) << "the menu window never showed";
  // The menu is a pop-up menu window of its own, holding the keyboard while open.
  EXPECT_FALSE(kx_test::keyboardFree(x_));

  clickIn(*menu, popup->menuItemFrameOnScreen(2));
  ASSERT_TRUE(pumpUntil([&] { return store_->integerForKey(keys::ShowOnScreen) == 2; }))
      << "ShowOnScreen is " << store_->integerForKey(keys::ShowOnScreen);
  EXPECT_FALSE(popup->isMenuOpen());
  EXPECT_EQ(popup->titleOfSelectedItem(), "Screen including mouse pointer");
  ASSERT_TRUE(pumpUntil([&] { return !x_.windowExists(xmenu); }));
  EXPECT_TRUE(kx_test::keyboardFree(x_));

  // The toolbar changes the pane; the window takes the pane's size on the server.
  setColorForKey(platform::Color{0.3, 0.3, 0.3, 0.8}, keys::WindowColor);
  auto& toolbar = controller.toolbar();
  clickIn(controller.window(), toolbar.convertRectToScreen(toolbar.itemFrame("Appearance")));
  ASSERT_TRUE(pumpUntil([&] { return controller.selectedViewController()->viewIdentifier() == "Appearance"; }));
  const int height = int(controller.window().frame().height());
  ASSERT_TRUE(pumpUntil([&] { return serverHeight(xw) == height; })) << "the window kept its old size";
  auto* reset = platform::findControl(*controller.paneView(), "resetWindowColor");
  ASSERT_NE(reset, nullptr);
  clickIn(controller.window(), reset->convertRectToScreen(reset->bounds()));
  ASSERT_TRUE(pumpUntil([&] {
    return colorForKey(keys::WindowColor) == platform::Color{0, 0, 0, 1};
  })) << "the window colour was not reset";
  controller.window().orderOut();
}

// The live preview panel of the Appearance pane lies beside the preferences window (the window
// manager's frame included), never over it, and inside the screen's usable area; wherever on the
// screen the window stands.
TEST_F(PreferencesOnX11, TheLivePreviewLiesBesideTheWindowInsideTheUsableScreen) {
  for (const char* cls : {"Notes", "Terminal", "Paint"}) ASSERT_NE(client(cls), nullptr);
  open();
  const struct {
    const char* where;
    const char* topLeft;  // the window's remembered top-left corner, bottom-left coordinates
  } cases[] = {
      {"near the left edge", "{40, 860}"}, {"near the right edge", "{800, 860}"}, {"low on the left", "{40, 520}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    store_->setObject(platform::Value(true), keys::LivePreview);
    store_->setObject(platform::Value("Appearance"), kPrefsSelectedIdentifierKey);
    store_->setObject(platform::Value(c.topLeft), kPrefsFrameTopLeftKey);
    auto appearance = std::make_shared<AppearancePrefsViewController>(&desktop_->workspace(), &desktop_->windowServer(),
                                                                      &desktop_->screenLayout());
    HKPreferencesWindowController controller({std::make_shared<GeneralPrefsViewController>(), appearance},
                                             "Preferences", &desktop_->screenLayout());
    controller.showWindow();
    const xcb_window_t xw = session_->xWindowOf(controller.window());
    ASSERT_NE(xw, 0u);
    ASSERT_TRUE(pumpUntil([&] { return x_.wmState(xw) == 1; })) << "never mapped by the window manager";
    // The preview is placed beside the window where the program knows it to be.
    ASSERT_TRUE(pumpUntil([&] { return liesWhereTheProgramThinks(controller.window(), xw); }))
        << "the program never heard where the window lies";
    appearance->updatePreview();
    ASSERT_NE(appearance->previewWindow(), nullptr);
    const xcb_window_t preview = session_->xWindowOf(*appearance->previewWindow());
    ASSERT_NE(preview, 0u);
    ASSERT_TRUE(pumpUntil([&] { return viewable(preview); })) << "the preview never showed";
    // The preferences window with the window manager's frame around it, as the server has it.
    std::vector<uint32_t> extents;
    ASSERT_TRUE(pumpUntil([&] {
      extents = kx_test::wordProperty(x_, xw, "_NET_FRAME_EXTENTS");
      return extents.size() == 4;
    }));
    const auto inner = x_.placement(xw);
    const auto panel = x_.placement(preview);
    ASSERT_TRUE(inner && panel);
    const platform::Rect framed(inner->x - int(extents[0]), inner->y - int(extents[2]),
                                inner->width + int(extents[0] + extents[1]),
                                inner->height + int(extents[2] + extents[3]));
    const platform::Rect shown(panel->x, panel->y, panel->width, panel->height);
    EXPECT_FALSE(shown.intersects(framed)) << "the preview at " << panel->x << "," << panel->y << " " << panel->width
                                           << "x" << panel->height << " covers the window at " << framed.minX() << ","
                                           << framed.minY() << " " << framed.width() << "x" << framed.height();
    // Inside the work area the window manager announces (x, y, width, height of the desktop).
    const auto area = x_.rootCardinals("_NET_WORKAREA");
    ASSERT_GE(area.size(), 4u);
    EXPECT_GE(shown.minX(), double(area[0]));
    EXPECT_GE(shown.minY(), double(area[1]));
    EXPECT_LE(shown.maxX(), double(area[0] + area[2]));
    EXPECT_LE(shown.maxY(), double(area[1] + area[3]));
    controller.window().orderOut();
  }
}

// A small screen with panels along its top and bottom edges, under each window manager: the window
// with its frame (title bar included) and each of its panes lie inside the work area the window
// manager announces, shown for the first time or at a place remembered from a taller screen; a
// pane that grows moves the window up rather than past the area's bottom.
struct SmallScreen {
  const char* windowManager;
  int width, height;
};

class PreferencesOnSmallScreens : public PreferencesOnX11, public ::testing::WithParamInterface<SmallScreen> {
 protected:
  PreferencesOnSmallScreens() {
    windowManager_ = GetParam().windowManager;
    screenWidth_ = GetParam().width, screenHeight_ = GetParam().height;
  }
};

TEST_P(PreferencesOnSmallScreens, EveryPaneLiesInsideTheWorkAreaTitleBarIncluded) {
  constexpr int kTopPanel = 24, kBottomPanel = 30;
  ASSERT_NE(client("TopPanel", {"--strut", "0,0," + std::to_string(kTopPanel) + ",0"}), nullptr);
  ASSERT_NE(client("BottomPanel", {"--strut", "0,0,0," + std::to_string(kBottomPanel)}), nullptr);
  open();
  // The work area as the window manager announces it (x, y, width, height), without the panels,
  // and read by the session.
  std::vector<uint32_t> area;
  ASSERT_TRUE(pumpUntil([&] {
    area = x_.rootCardinals("_NET_WORKAREA");
    const auto main = desktop_->screenLayout().mainScreen();
    return area.size() >= 4 && int(area[1]) == kTopPanel && int(area[1] + area[3]) == screenHeight_ - kBottomPanel &&
           main && int(main->visibleFrame.height()) == int(area[3]);
  })) << "the panels never left the work area";
  store_->setObject(platform::Value(false), keys::LivePreview);
  const struct {
    const char* where;
    const char* topLeft;  // the remembered top-left corner (bottom-left coordinates); none: first showing
  } cases[] = {{"first showing", nullptr},
               {"remembered low on a taller screen", "{40, 300}"},
               {"remembered above this screen's top", "{40, 880}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    store_->setObject(platform::Value("GeneralPreferences"), kPrefsSelectedIdentifierKey);
    if (c.topLeft)
      store_->setObject(platform::Value(c.topLeft), kPrefsFrameTopLeftKey);
    else
      store_->removeObjectForKey(kPrefsFrameTopLeftKey);
    const auto shown = showPreferences();
    ASSERT_NE(shown, nullptr);
    HKPreferencesWindowController& controller = *shown;
    const xcb_window_t xw = session_->xWindowOf(controller.window());
    for (const char* pane : {"GeneralPreferences", "Appearance", "Shortcuts", "Updates"}) {
      SCOPED_TRACE(pane);
      controller.selectControllerWithIdentifier(pane);
      // Settled: the window manager said what its frame adds, the program heard it, and the
      // server has the window at the pane's size where the program last placed it.
      std::optional<kx_test::XSession::Placement> inner;
      std::vector<uint32_t> extents;
      auto settled = [&] {
        const platform::Rect f = controller.window().frame();
        inner = x_.placement(xw);
        extents = kx_test::wordProperty(x_, xw, "_NET_FRAME_EXTENTS");
        return inner && extents.size() == 4 && inner->width == int(f.width()) && inner->height == int(f.height()) &&
               inner->x == int(f.minX()) && inner->y == screenHeight_ - int(f.maxY());
      };
      ASSERT_TRUE(pumpUntil(settled)) << "the window never settled";
      serveQueued();
      ASSERT_TRUE(pumpUntil(settled)) << "the window never settled";
      const int left = inner->x - int(extents[0]), top = inner->y - int(extents[2]);
      const int right = inner->x + inner->width + int(extents[1]);
      const int bottom = inner->y + inner->height + int(extents[3]);
      EXPECT_GE(left, int(area[0]));
      EXPECT_GE(top, int(area[1])) << "the title bar lies above the work area";
      EXPECT_LE(right, int(area[0] + area[2]));
      EXPECT_LE(bottom, int(area[1] + area[3])) << "the window lies past the work area's bottom";
    }
    controller.window().orderOut();
  }
}

INSTANTIATE_TEST_SUITE_P(WindowManagersAndSizes, PreferencesOnSmallScreens,
                         ::testing::Values(SmallScreen{"openbox", 1024, 600}, SmallScreen{"openbox", 800, 600},
                                           SmallScreen{"fluxbox", 1024, 600}, SmallScreen{"fluxbox", 800, 600}),
                         [](const auto& info) {
                           return std::string(info.param.windowManager) + "_" + std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

// Another copy of the program (a settings store of its own on the same file) changes settings while
// the preferences window is open: the pane shown follows, its red titles included.
class PreferencesFollowingOnX11 : public PreferencesOnX11 {
 protected:
  // The control's place in the window, in pixels from the window's top-left corner.
  struct Place {
    int left, top, width, height;
  };
  static Place placeOf(platform::Window& window, const platform::Control& control) {
    const platform::Rect r = control.convertRectToScreen(control.bounds()), f = window.frame();
    return {int(r.minX() - f.minX()), int(f.maxY() - r.maxY()), int(r.width()), int(r.height())};
  }
  // The control's pixels as the server shows them (0xRRGGBB each, row after row).
  std::vector<uint32_t> serverPixels(platform::Window& window, const platform::Control& control) {
    backendRoundTrip();  // what the backend drew so far is on the server
    const Place p = placeOf(window, control);
    auto* image =
        xcb_get_image_reply(x_.connection(),
                            xcb_get_image(x_.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, session_->xWindowOf(window),
                                          int16_t(p.left), int16_t(p.top), uint16_t(p.width), uint16_t(p.height), ~0u),
                            nullptr);
    std::vector<uint32_t> out;
    if (image && xcb_get_image_data_length(image) >= p.width * p.height * 4) {
      const int rowWords = xcb_get_image_data_length(image) / (4 * p.height);
      const auto* px = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
      for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) out.push_back(px[y * rowWords + x] & 0xFFFFFF);
    }
    std::free(image);
    return out;
  }
  // Whether the pixels are the control as the window renders it now (colour premultiplied as the
  // fixture's comparison does).
  static bool showsRendering(const std::vector<uint32_t>& server, platform::Window& window,
                             const platform::Control& control) {
    const Place p = placeOf(window, control);
    if (server.size() != size_t(p.width) * size_t(p.height)) return false;
    const platform::Image rendered = window.render();
    auto near = [](uint32_t a, double b) { return std::abs(int(a & 0xFF) - int(b * 255 + 0.5)) <= 3; };
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        const uint32_t s = server[size_t(y * p.width + x)];
        const platform::Color c = rendered.pixel(p.left + x, p.top + y);
        if (!near(s >> 16, c.red * c.alpha) || !near(s >> 8, c.green * c.alpha) || !near(s, c.blue * c.alpha))
          return false;
      }
    return true;
  }
  static bool waitsToBeDrawn(const platform::View& view) {
    if (view.needsDisplay()) return true;
    for (const auto& sub : view.subviews())
      if (sub && waitsToBeDrawn(*sub)) return true;
    return false;
  }
  // Whether the window stands still at the frame the program asked for, and shows the control as
  // it renders (its pixels then in `shown`). The window manager carries out a new size when it
  // gets to it, one request after another: while it lags, a notice of an older size may still
  // come and lay the pane out at that size for a moment, and a picture of the control taken then
  // is neither the old setting nor the new (or none, the control lying past the window's edge on
  // the server). So the server must hold the window at the asked size
  // (the window manager took every request up to it), and the program must have heard every
  // event sent until then and kept that size.
  bool settled(platform::Window& window, const platform::Control& control, const platform::Rect& asked,
               std::vector<uint32_t>& shown) {
    const auto onServer = x_.placement(session_->xWindowOf(window));
    const int width = int(std::lround(asked.width())), height = int(std::lround(asked.height()));
    if (!onServer || onServer->width != width || onServer->height != height) return false;
    serveQueued();
    const platform::Rect now = window.frame();
    if (int(std::lround(now.width())) != width || int(std::lround(now.height())) != height) return false;
    if (waitsToBeDrawn(*window.contentView())) return false;
    shown = serverPixels(window, control);
    return showsRendering(shown, window, control);
  }
  // The window manager stopped (SIGSTOP) for as long as this lives: it sends nothing meanwhile,
  // no size, no focus, no exposure of its own making.
  class WindowManagerPaused {
   public:
    explicit WindowManagerPaused(kx_test::XSession& x) : x_(x) { x_.pauseWindowManager(true); }
    ~WindowManagerPaused() { x_.pauseWindowManager(false); }
    WindowManagerPaused(const WindowManagerPaused&) = delete;
    WindowManagerPaused& operator=(const WindowManagerPaused&) = delete;

   private:
    kx_test::XSession& x_;
  };

  platform::ManualExecutor executor_;  // serves the settings file's watch
};

TEST_F(PreferencesFollowingOnX11, AnOpenPaneShowsWhatAnotherCopyWritesToTheSettings) {
  open();
  store_->setInteger(1, keys::WindowKeyIndex);
  ASSERT_TRUE(store_->synchronize());
  const auto shown = showPreferences();
  ASSERT_NE(shown, nullptr);
  HKPreferencesWindowController& controller = *shown;

  using platform::Control;
  auto popup = [](Control* c) { return dynamic_cast<platform::PopUpButton*>(c); };
  const struct {
    const char* pane;
    const char* control;
    std::function<void(platform::Settings&)> write;
    std::function<bool(Control*)> shows;
  } cases[] = {
      {"GeneralPreferences", "showOnScreen", [](auto& s) { s.setInteger(2, keys::ShowOnScreen); },
       [&](Control* c) { return popup(c)->indexOfSelectedItem() == 2; }},
      {"Appearance", keys::ShowNumKeys, [](auto& s) { s.setBool(true, keys::ShowNumKeys); },
       [](Control* c) { return dynamic_cast<platform::CheckBox*>(c)->isOn(); }},
      {"Appearance", "iconSpacing", [](auto& s) { s.setFloat(35, keys::IconSpacing); },
       [](Control* c) { return dynamic_cast<platform::NumberField*>(c)->doubleValue() == 35; }},
      // Control+Tab for both: the choice shows, red for the clash.
      {"Shortcuts", "commandKeyPopup",
       [](auto& s) {
         s.setInteger(1, keys::CommandKeyIndex);
         s.setInteger(0, keys::WindowKeyIndex);
       },
       [&](Control* c) { return popup(c)->indexOfSelectedItem() == 1 && popup(c)->titleColor(); }},
      {"Updates", keys::KSXEnableAutomaticChecks, [](auto& s) { s.setBool(true, keys::KSXEnableAutomaticChecks); },
       [](Control* c) { return dynamic_cast<platform::CheckBox*>(c)->isOn(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pane) + " " + c.control);
    controller.selectControllerWithIdentifier(c.pane);
    Control* control = platform::findControl(*controller.paneView(), c.control);
    ASSERT_NE(control, nullptr);
    ASSERT_FALSE(c.shows(control)) << "shown before it was written";
    {
      platform::Settings anotherCopy(store_->filePath());
      c.write(anotherCopy);
      ASSERT_TRUE(anotherCopy.synchronize());
    }
    EXPECT_TRUE(pumpUntil([&] {
      executor_.runUntilIdle();
      return c.shows(control);
    })) << "the pane kept showing the old setting";
  }
  controller.window().orderOut();
}

// The same seen on the server, the window served as the program serves it (its main loop, where
// the settings file's watch and the X connection are two sources among others): the window shows
// the change without any event of the X server making it draw. The window manager is stopped
// while the other copy writes and the window is served, so that nothing else can make it draw.
TEST_F(PreferencesFollowingOnX11, AnOpenPaneRedrawsWhatAnotherCopyWritesWithoutAnyXEvent) {
  open();
  const auto shown = showPreferences();
  ASSERT_NE(shown, nullptr);
  HKPreferencesWindowController& controller = *shown;
  platform::x11::X11EventSource served(*session_, executor_, [this] { session_->processEvents(); });
  auto serveUntil = [&](const std::function<bool()>& done) {
    x_.sync();
    return kx_test::XSession::waitFor(done, [&] {
      pollfd p{session_->fd(), POLLIN, 0};
      ::poll(&p, 1, 10);
      executor_.runUntilIdle();
    });
  };
  const struct {
    const char* pane;
    const char* control;
    std::function<void(platform::Settings&)> write;
  } cases[] = {
      // The trigger moves to Ctrl+Tab: "Super + Tab" must not stay on the screen.
      {"Shortcuts", "commandKeyPopup", [](auto& s) { s.setInteger(1, keys::CommandKeyIndex); }},
      {"GeneralPreferences", keys::DeminimizeWindows, [](auto& s) { s.setBool(true, keys::DeminimizeWindows); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pane) + " " + c.control);
    controller.selectControllerWithIdentifier(c.pane);
    const platform::Rect asked = controller.window().frame();
    platform::Control* control = platform::findControl(*controller.paneView(), c.control);
    ASSERT_NE(control, nullptr);
    // Drawn at the pane's size, once the window manager has given the window that size.
    std::vector<uint32_t> before;
    ASSERT_TRUE(pumpUntil([&] { return settled(controller.window(), *control, asked, before); }))
        << "the pane was never shown as it renders at its own size";
    // What the window manager sent until it stopped is served before the pixels are taken.
    const WindowManagerPaused paused(x_);
    ASSERT_TRUE(pumpUntil([&] { return settled(controller.window(), *control, asked, before); }))
        << "the window moved on as the window manager stopped";
    {
      platform::Settings anotherCopy(store_->filePath());
      c.write(anotherCopy);
      ASSERT_TRUE(anotherCopy.synchronize());
    }
    std::vector<uint32_t> now;
    EXPECT_TRUE(serveUntil([&] {
      now = serverPixels(controller.window(), *control);
      return now != before;
    })) << "the window on the server still shows the old setting";
    EXPECT_TRUE(showsRendering(now, controller.window(), *control)) << "the server shows something else";
  }
  controller.window().orderOut();
}

}  // namespace
