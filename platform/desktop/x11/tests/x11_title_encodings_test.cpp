// Window names in the older encodings: xterm writes WM_NAME as COMPOUND_TEXT for any title that is
// not Latin-1, and as STRING (Latin-1) otherwise, with no _NET_WM_NAME. The names must read as
// the titles on both panels: the window switcher's rows, and the application switcher's names of
// applications known by their title alone.
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop/x11/tests/x11_fixture.h"
#include "platform/text/utf16.h"
#include "switcher/window_switcher_windows.h"

using namespace platform;

namespace {

class X11TitleEncodings : public X11Fixture {
 protected:
  struct Raw {
    xcb_atom_t type = 0;
    std::string bytes;
  };
  Raw property(xcb_window_t w, xcb_atom_t name) {
    auto* r = xcb_get_property_reply(
        x_.connection(), xcb_get_property(x_.connection(), 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    Raw out;
    if (r && r->format == 8) {
      out.type = r->type;
      out.bytes.assign(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
    }
    std::free(r);
    return out;
  }
  // The client window whose _NET_WM_PID is the pid; 0 while there is none.
  xcb_window_t windowOfPid(pid_t pid) {
    auto* r = xcb_get_property_reply(
        x_.connection(),
        xcb_get_property(x_.connection(), 0, x_.root(), x_.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024),
        nullptr);
    xcb_window_t found = 0;
    if (r && r->format == 32) {
      const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
      for (uint32_t i = 0; i < r->value_len && !found; ++i) {
        auto* p = xcb_get_property_reply(
            x_.connection(),
            xcb_get_property(x_.connection(), 0, w[i], x_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
        if (p && p->format == 32 && p->value_len == 1 &&
            *static_cast<const uint32_t*>(xcb_get_property_value(p)) == uint32_t(pid))
          found = w[i];
        std::free(p);
      }
    }
    std::free(r);
    return found;
  }
  // A test client known by its title alone (no class), whose name is then replaced by these
  // bytes of this type, with no _NET_WM_NAME beside them.
  kx_test::XSession::Client* titledOnly(const Raw& name) {
    auto* c = client("", {"--title", "placeholder"});
    if (!c) return nullptr;
    xcb_delete_property(x_.connection(), c->windows[0], x_.atom("_NET_WM_NAME"));
    xcb_change_property(x_.connection(), XCB_PROP_MODE_REPLACE, c->windows[0], XCB_ATOM_WM_NAME, name.type, 8,
                        uint32_t(name.bytes.size()), name.bytes.data());
    x_.sync();
    return c;
  }
  std::string windowName(pid_t pid) {
    for (const auto& w : desktop_->windowServer().windowList(kCGWindowListOptionAll))
      if (w.ownerPid == pid) return w.name;
    return "(no window)";
  }
  // The window switcher's row of the process's window.
  std::string rowName(pid_t pid) {
    WindowManager manager(WindowManager::facetsOf(desktop_.get()));
    manager.reloadWindowList();
    for (const auto& w : manager.windowList())
      if (w->application && w->application->pid == pid) return w->name;
    return "(no row)";
  }
};

TEST_F(X11TitleEncodings, XtermTitlesReadAsWrittenOnBothPanels) {
  KX_REQUIRE_OUTSIDE_TOOL("xterm");
  struct Case {
    std::string title;
    const char* type;  // what xterm writes the name as
  };
  const Case cases[] = {
      {"中文标题 — 编辑", "COMPOUND_TEXT"},
      {"Smile 😀 ok", "COMPOUND_TEXT"},
      {"Café Résumé", "STRING"},
  };
  struct Started {
    const Case* c;
    kx_test::XSession::Client* xterm;
    xcb_window_t window = 0;
    kx_test::XSession::Client* copy = nullptr;
  };
  std::vector<Started> started;
  for (const auto& c : cases) {
    auto* xterm = x_.startProgram({"env", "LC_ALL=C.UTF-8", "xterm", "-T", c.title});
    ASSERT_NE(xterm, nullptr);
    started.push_back({&c, xterm});
  }
  for (auto& s : started) {
    ASSERT_TRUE(kx_test::XSession::waitFor([&] { return (s.window = windowOfPid(s.xterm->pid)) != 0; },
                                           [&] { x_.sync(); }, std::chrono::seconds(20)))
        << "xterm for " << s.c->title << " showed no window";
    // The name xterm wrote, as the premise of the case.
    const Raw name = property(s.window, XCB_ATOM_WM_NAME);
    ASSERT_EQ(name.type, x_.atom(s.c->type)) << s.c->title;
    ASSERT_TRUE(property(s.window, x_.atom("_NET_WM_NAME")).bytes.empty()) << s.c->title;
    s.copy = titledOnly(name);
    ASSERT_NE(s.copy, nullptr);
  }
  open();
  for (const auto& s : started) {
    SCOPED_TRACE(s.c->title);
    EXPECT_TRUE(pumpUntil([&] { return windowName(s.xterm->pid) == s.c->title; })) << windowName(s.xterm->pid);
    EXPECT_EQ(rowName(s.xterm->pid), s.c->title);
    // Known by the title alone: the application switcher names it so.
    auto named = app(s.copy->pid);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->localizedName(), s.c->title);
    EXPECT_EQ(rowName(s.copy->pid), s.c->title);
  }
}

TEST_F(X11TitleEncodings, CompoundTextThatIsNotValidGivesReadableTextOnly) {
  const xcb_atom_t compound = x_.atom("COMPOUND_TEXT");
  // A Chinese character, then a UTF-8 segment with bytes that are no UTF-8, a lone escape, a
  // charset nobody knows, and text after it all.
  const std::string broken = "\x1b$(A\x31\x6a\x1b%G\xff\xfe ok\x1b%@ \x1b$(Zxx\x1b(B end\x1b";
  auto* bad = titledOnly({compound, broken});
  // Escapes alone.
  auto* escapes = titledOnly({compound, "\x1b$(A\x1b$)A\x1b"});
  ASSERT_TRUE(bad && escapes);
  open();
  for (auto* c : {bad, escapes}) {
    const std::string name = windowName(c->pid);
    EXPECT_TRUE(isValidUtf8(name)) << name;
    // None of the escapes' own characters reach the name.
    EXPECT_EQ(name.find("$("), std::string::npos) << name;
    EXPECT_EQ(name.find("%G"), std::string::npos) << name;
    ASSERT_TRUE(app(c->pid));
    EXPECT_TRUE(isValidUtf8(app(c->pid)->localizedName()));
  }
  const std::string name = windowName(bad->pid);
  EXPECT_EQ(name.rfind("标", 0), 0u) << name;
  EXPECT_NE(name.find(" end"), std::string::npos) << name;
}

}  // namespace
