// The status menu as hosts and users get it: every property the dbusmenu layout reports is also
// answered by GetProperty (asked with busctl, another program), a submenu of a menu at the screen's
// right edge opens to its left, never over it, and an entry's image is drawn in its row.
#include <xcb/xcb.h>

#include <future>
#include <nlohmann/json.hpp>

#include "platform/desktop/menu_window.h"
#include "platform/desktop/popup_menu.h"
#include "platform/desktop/x11/status_notifier.h"
#include "platform/desktop/x11/tests/status_bus_host.h"
#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/exec/run_loop.h"

using namespace platform;

namespace {

std::vector<StatusMenuEntry> menuWithImageAndSubmenu() {
  std::vector<StatusMenuEntry> m(7);
  m[0].id = 1, m[0].title = "About Kestrix";
  m[1].id = 2, m[1].separator = true;
  m[2].id = 3, m[2].title = "Set 'Show Hidden Apps'", m[2].checkable = true, m[2].checked = true;
  m[2].keyText = "⌃F5", m[2].keyNames = {"Control", "F5"};
  m[3].id = 4, m[3].title = "Set 'Show All Apps'", m[3].checkable = true;
  m[4].id = 5, m[4].title = "Not now", m[4].enabled = false;
  m[5].id = 6, m[5].title = "Preferences...";
  m[5].image = Image::generatedIcon(Color{0.9, 0.1, 0.1, 1}, "", 52);
  m[5].image.setSize({26, 26});
  m[6].id = 7, m[6].title = "More Apps";
  m[6].submenu.resize(2);
  m[6].submenu[0].id = 8, m[6].submenu[0].title = "Other_App";
  m[6].submenu[1].id = 9, m[6].submenu[1].title = "A much longer title of another application";
  return m;
}

// The layout's nodes with their properties, flattened: id → {name → {"type", "data"}}.
void collectProperties(const nlohmann::json& node, std::map<int, nlohmann::json>& into) {
  // busctl shows a struct (ia{sv}av) as an array: id, properties, children (each a variant).
  into[node[0].get<int>()] = node[1];
  for (const auto& child : node[2]) collectProperties(child["data"], into);
}

class X11StatusMenu : public X11Fixture {
 protected:
  // Runs f on a thread of its own while this one serves the main loop (the item answers there).
  template <typename F>
  auto onHost(F f) {
    auto result = std::async(std::launch::async, f);
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      RunLoop::main().runOnce(std::chrono::milliseconds(5));
    return result.get();
  }
  // busctl's answer to a call of the menu, as JSON; null when it failed.
  nlohmann::json busctl(const std::string& service, const std::string& method, const std::string& args) {
    const std::string command = "busctl --user --json=short -- call " + service + " /MenuBar com.canonical.dbusmenu " +
                                method + " " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
      ::pclose(p);
    }
    return nlohmann::json::parse(out, nullptr, false);
  }
  // The status item of menuWithImageAndSubmenu() on a private session bus; its service name, empty
  // when it could not be served.
  std::string serveMenuOnABus() {
    if (const std::string error = bus_.start(x_); !error.empty()) {
      ADD_FAILURE() << error;
      return "";
    }
    StatusItemModel model;
    model.id = "kestrix";
    model.title = "Kestrix";
    model.menu = [] { return menuWithImageAndSubmenu(); };
    auto opened = x11::StatusNotifier::connect(model, {});
    if (!opened.ok()) {
      ADD_FAILURE() << opened.errorMessage();
      return "";
    }
    item_ = std::move(*opened);
    return item_->serviceName();
  }
  // The whole layout of that item as busctl reads it, flattened (collectProperties); empty when
  // it could not be read.
  std::map<int, nlohmann::json> layoutOnABus(std::string& service) {
    service = serveMenuOnABus();
    if (service.empty()) return {};
    const auto layout = onHost([&] { return busctl(service, "GetLayout", "iias 0 -1 0"); });
    std::map<int, nlohmann::json> properties;
    if (layout.is_object())
      collectProperties(layout["data"][1], properties);
    else
      ADD_FAILURE() << "busctl read no layout";
    return properties;
  }
  xcb_window_t mappedWindowOf(platform::Window& w) {
    xcb_window_t xw = 0;
    EXPECT_TRUE(pumpUntil([&] {
      xw = session_->xWindowOf(w);
      if (!xw) return false;
      auto* a =
          xcb_get_window_attributes_reply(x_.connection(), xcb_get_window_attributes(x_.connection(), xw), nullptr);
      const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      return viewable;
    }));
    return xw;
  }

  kx_test::PrivateBus bus_;  // outlives the item on it
  std::unique_ptr<x11::StatusNotifier> item_;
};

TEST_F(X11StatusMenu, GetPropertyAnswersEveryPropertyTheLayoutReports) {
  KX_REQUIRE_OUTSIDE_TOOL("dbus-daemon");
  KX_REQUIRE_OUTSIDE_TOOL("busctl");
  std::string service;
  const auto properties = layoutOnABus(service);
  ASSERT_EQ(properties.size(), 10u);  // the root and nine entries
  std::set<std::string> names;
  for (const auto& [id, props] : properties)
    for (const auto& [name, value] : props.items()) {
      names.insert(name);
      const auto answer =
          onHost([&] { return busctl(service, "GetProperty", "is " + std::to_string(id) + " " + name); });
      ASSERT_TRUE(answer.is_object()) << "GetProperty refused " << name << " of entry " << id;
      EXPECT_EQ(answer["data"][0], value) << name << " of entry " << id;
    }
  // The layout did report each kind of property.
  for (const char* name : {"label", "type", "enabled", "toggle-type", "toggle-state", "shortcut", "children-display"})
    EXPECT_TRUE(names.count(name)) << name;
  // Properties the layout leaves out hold dbusmenu's defaults, and a name no entry has is refused.
  const struct {
    int id;
    const char* name;
    const char* json;
  } defaults[] = {{1, "enabled", R"({"type":"b","data":true})"},
                  {1, "visible", R"({"type":"b","data":true})"},
                  {1, "toggle-state", R"({"type":"i","data":-1})"},
                  {1, "type", R"({"type":"s","data":"standard"})"}};
  for (const auto& d : defaults) {
    const auto answer =
        onHost([&] { return busctl(service, "GetProperty", "is " + std::to_string(d.id) + " " + d.name); });
    ASSERT_TRUE(answer.is_object()) << d.name;
    EXPECT_EQ(answer["data"][0], nlohmann::json::parse(d.json)) << d.name;
  }
  EXPECT_TRUE(onHost([&] { return busctl(service, "GetProperty", "is 1 no-such-property"); }).is_discarded());
  EXPECT_TRUE(onHost([&] { return busctl(service, "GetProperty", "is 999 label"); }).is_discarded());
}

// GetGroupProperties answers each node as the layout reports it, the root (id 0, whose children
// are displayed as a submenu) as well: asked for every node (no ids) and for a few by id.
TEST_F(X11StatusMenu, GetGroupPropertiesAnswersEveryNodeTheLayoutReportsTheRootIncluded) {
  KX_REQUIRE_OUTSIDE_TOOL("dbus-daemon");
  KX_REQUIRE_OUTSIDE_TOOL("busctl");
  std::string service;
  const auto fromLayout = layoutOnABus(service);
  ASSERT_EQ(fromLayout.at(0), nlohmann::json::parse(R"({"children-display":{"type":"s","data":"submenu"}})"));
  const struct {
    const char* args;
    std::vector<int> ids;
  } cases[] = {{"aias 0 0", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"aias 3 0 7 999 0", {0, 7}}, {"aias 1 8 0", {8}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto group = onHost([&] { return busctl(service, "GetGroupProperties", c.args); });
    ASSERT_TRUE(group.is_object()) << "busctl read no group";
    std::vector<int> ids;
    for (const auto& node : group["data"][0]) {
      ids.push_back(node[0].get<int>());
      EXPECT_EQ(node[1], fromLayout.at(node[0].get<int>())) << "entry " << node[0];
    }
    EXPECT_EQ(ids, c.ids);
  }
}

// A menu whose anchor is at the screen's right edge (a tray there): its submenu opens to its
// left, clear of it, inside the screen.
TEST_F(X11StatusMenu, ASubmenuAtTheRightEdgeOpensLeftOfItsParentInsideTheScreen) {
  open();
  const double w = screenWidth_, h = screenHeight_;
  const struct {
    const char* where;
    Rect anchor;  // global bottom-left coordinates
  } cases[] = {{"right edge", Rect(w - 24, h - 24, 24, 24)}, {"left edge", Rect(0, h - 24, 24, 24)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto menu = PopupMenu::openBeside(menuWithImageAndSubmenu(), c.anchor, [](int) {});
    const xcb_window_t parent = mappedWindowOf(*menu->windows()[0]);
    // Up from nothing lands on the last entry, More Apps; Right opens its submenu.
    menu->handleKey(vk::UpArrow);
    menu->handleKey(vk::RightArrow);
    ASSERT_EQ(menu->windows().size(), 2u);
    const xcb_window_t sub = mappedWindowOf(*menu->windows()[1]);
    const auto p = x_.rootRect(parent), s = x_.rootRect(sub);
    if (std::string(c.where) == "right edge")
      EXPECT_LE(s[0] + s[2], p[0]) << "the submenu lies over its parent";
    else
      EXPECT_GE(s[0], p[0] + p[2]) << "the submenu lies over its parent";
    EXPECT_GE(s[0], 0);
    EXPECT_LE(s[0] + s[2], int(w));
    EXPECT_GE(s[1], 0);
    EXPECT_LE(s[1] + s[3], int(h));
    menu->close();
  }
}

// An entry's image is drawn in its row on the server, left of its title; its row is as tall as
// it needs.
TEST_F(X11StatusMenu, AnEntrysImageIsDrawnInItsRow) {
  open();
  auto entries = menuWithImageAndSubmenu();
  auto menu = PopupMenu::open(entries, {200, 700}, [](int) {});
  const xcb_window_t xw = mappedWindowOf(*menu->windows()[0]);
  // Rows from the top: padding, About (22), separator (9), two switches and Not now (22 each),
  // then Preferences... with its 26-point image in a row of 30.
  const int rowTop = int(PopupMenu::kPadding) + 22 + 9 + 3 * 22;
  const int x = int(menu_look::kTitleLeft) + 13, y = rowTop + 15;
  backendRoundTrip();
  auto* image = xcb_get_image_reply(
      x_.connection(), xcb_get_image(x_.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, xw, int16_t(x), int16_t(y), 1, 1, ~0u),
      nullptr);
  ASSERT_NE(image, nullptr);
  const uint32_t pixel = *reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
  std::free(image);
  EXPECT_GT((pixel >> 16) & 0xFF, 0xC0u) << std::hex << pixel;
  EXPECT_LT((pixel >> 8) & 0xFF, 0x60u) << std::hex << pixel;
  EXPECT_EQ(x_.rootRect(xw)[3], int(2 * PopupMenu::kPadding) + 22 + 9 + 3 * 22 + 30 + 22);
  menu->close();
}

}  // namespace
