// kx_x11_test_client: an X client for the desktop tests. It opens windows with the class, title,
// pid, host and icon it is given, says "ready <window>..." on stdout once they are mapped, reports
// what reaches it ("close <window>", "key <press|release> <keycode> <state>") and exits when a
// window is asked to close (unless told to ignore that).
//
//   kx_x11_test_client [--class NAME] [--instance NAME] [--title TEXT] [--windows N] [--pid N]
//                      [--machine HOST] [--no-machine] [--icon RRGGBB [--huge-icon]] [--hostile-icon]
//                      [--bad-utf8-title] [--skip-taskbar] [--ignore-close]
//                      [--strut LEFT,RIGHT,TOP,BOTTOM] [--desktop N] [--churn] [--type NAME]
//
// --type gives the windows that _NET_WM_WINDOW_TYPE (DESKTOP, DOCK, UTILITY, ...).
// --strut makes the windows docks that reserve those edges of the whole screen (as a panel does);
// --desktop puts the windows on that desktop only.
// --churn: after "ready", each "_KX_CHURN" client message sent to one of its windows makes it open
// one more window of the same class, title and pid and destroy the oldest of those beyond three;
// it says "churned <new window>" once the server has done both. The test that sends them decides
// how often windows come and go, and knows when each did.
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

void setProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint8_t format,
                 uint32_t count, const void* data) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, format, count, data);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cls = "KxTest", instance, title = "Test window", machine, iconColour;
  int windows = 1;
  long pid = ::getpid();
  bool hugeIcon = false;  // a blue 1024×1024 size first, then the --icon colour at 16×16
  bool hostileIcon = false, badTitle = false, skipTaskbar = false, ignoreClose = false, noMachine = false,
       churn = false;
  std::vector<uint32_t> strut;
  long desktop = -1;
  std::string windowType;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--class")
      cls = next();
    else if (a == "--instance")
      instance = next();
    else if (a == "--title")
      title = next();
    else if (a == "--windows")
      windows = std::max(1, std::atoi(next().c_str()));
    else if (a == "--pid")
      pid = std::atol(next().c_str());
    else if (a == "--machine")
      machine = next();
    else if (a == "--icon")
      iconColour = next();
    else if (a == "--hostile-icon")
      hostileIcon = true;
    else if (a == "--huge-icon")
      hugeIcon = true;
    else if (a == "--bad-utf8-title")
      badTitle = true;
    else if (a == "--skip-taskbar")
      skipTaskbar = true;
    else if (a == "--ignore-close")
      ignoreClose = true;
    else if (a == "--no-machine")
      noMachine = true;
    else if (a == "--churn")
      churn = true;
    else if (a == "--desktop")
      desktop = std::atol(next().c_str());
    else if (a == "--type")
      windowType = "_NET_WM_WINDOW_TYPE_" + next();
    else if (a == "--strut") {
      const std::string list = next();
      for (size_t at = 0; at <= list.size() && strut.size() < 4;) {
        strut.push_back(uint32_t(std::strtoul(list.c_str() + at, nullptr, 10)));
        const size_t comma = list.find(',', at);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (strut.size() != 4) {
        std::fprintf(stderr, "kx_x11_test_client: --strut wants LEFT,RIGHT,TOP,BOTTOM\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "kx_x11_test_client: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (instance.empty()) instance = cls;
  if (machine.empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    machine = host;
  }

  const bool trace = std::getenv("KX_TEST_CLIENT_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "client %s connecting to %s\n", cls.c_str(), std::getenv("DISPLAY"));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (trace) std::fprintf(stderr, "client %s connected\n", cls.c_str());
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "kx_x11_test_client: no X display\n");
    xcb_disconnect(c);
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t protocols = intern(c, "WM_PROTOCOLS"), deleteWindow = intern(c, "WM_DELETE_WINDOW"),
                   netPid = intern(c, "_NET_WM_PID"), netName = intern(c, "_NET_WM_NAME"),
                   utf8 = intern(c, "UTF8_STRING"), netIcon = intern(c, "_NET_WM_ICON"),
                   machineAtom = intern(c, "WM_CLIENT_MACHINE"), netState = intern(c, "_NET_WM_STATE"),
                   skip = intern(c, "_NET_WM_STATE_SKIP_TASKBAR"), netStrut = intern(c, "_NET_WM_STRUT"),
                   netStrutPartial = intern(c, "_NET_WM_STRUT_PARTIAL"), netType = intern(c, "_NET_WM_WINDOW_TYPE"),
                   dock = intern(c, "_NET_WM_WINDOW_TYPE_DOCK"), netDesktop = intern(c, "_NET_WM_DESKTOP");
  std::string classValue = instance + '\0' + cls + '\0';
  // What every window of this client carries.
  auto describe = [&](xcb_window_t w, const std::string& name) {
    setProperty(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(name.size()), name.data());
    setProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(classValue.size()), classValue.data());
    if (!noMachine) setProperty(c, w, machineAtom, XCB_ATOM_STRING, 8, uint32_t(machine.size()), machine.data());
    setProperty(c, w, protocols, XCB_ATOM_ATOM, 32, 1, &deleteWindow);
    if (pid >= 0) {
      const uint32_t p = uint32_t(pid);
      setProperty(c, w, netPid, XCB_ATOM_CARDINAL, 32, 1, &p);
    }
  };
  std::vector<xcb_window_t> made;
  for (int n = 0; n < windows; ++n) {
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel,
                               XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, int16_t(40 + 30 * n), int16_t(60 + 30 * n), 320, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    const std::string name = windows > 1 ? title + " " + std::to_string(n + 1) : title;
    describe(w, name);
    if (badTitle) {
      const char bytes[] = "Bad \xff\xfe title \xc3";
      setProperty(c, w, netName, utf8, 8, sizeof bytes - 1, bytes);
    } else {
      setProperty(c, w, netName, utf8, 8, uint32_t(name.size()), name.data());
    }
    if (!strut.empty()) {
      // Reserved along the whole of each edge.
      const uint32_t right = screen->width_in_pixels - 1u, bottom = screen->height_in_pixels - 1u;
      const uint32_t partial[12] = {strut[0], strut[1], strut[2], strut[3], 0, bottom, 0, bottom, 0, right, 0, right};
      setProperty(c, w, netStrutPartial, XCB_ATOM_CARDINAL, 32, 12, partial);
      setProperty(c, w, netStrut, XCB_ATOM_CARDINAL, 32, 4, partial);
      setProperty(c, w, netType, XCB_ATOM_ATOM, 32, 1, &dock);
    }
    if (desktop >= 0) {
      const uint32_t d = uint32_t(desktop);
      setProperty(c, w, netDesktop, XCB_ATOM_CARDINAL, 32, 1, &d);
    }
    if (skipTaskbar) setProperty(c, w, netState, XCB_ATOM_ATOM, 32, 1, &skip);
    if (!windowType.empty()) {
      const xcb_atom_t t = intern(c, windowType.c_str());
      setProperty(c, w, netType, XCB_ATOM_ATOM, 32, 1, &t);
    }
    if (hostileIcon) {
      // Claims 100000 × 100000 pixels and carries four words.
      const uint32_t icon[] = {100000, 100000, 0xFFFF0000, 0xFFFF0000};
      setProperty(c, w, netIcon, XCB_ATOM_CARDINAL, 32, 4, icon);
    } else if (!iconColour.empty()) {
      const uint32_t argb = 0xFF000000u | uint32_t(std::strtoul(iconColour.c_str(), nullptr, 16));
      std::vector<uint32_t> icon;
      if (hugeIcon) {
        icon = {1024, 1024};
        icon.insert(icon.end(), 1024 * 1024, 0xFF0000FFu);
      }
      icon.push_back(16);
      icon.push_back(16);
      icon.insert(icon.end(), 16 * 16, argb);
      setProperty(c, w, netIcon, XCB_ATOM_CARDINAL, 32, uint32_t(icon.size()), icon.data());
    }
    xcb_map_window(c, w);
    made.push_back(w);
  }
  xcb_flush(c);
  if (trace) std::fprintf(stderr, "client %s mapped its windows\n", cls.c_str());
  // Ready once the window manager has mapped every window.
  int mapped = 0;
  while (mapped < windows) {
    xcb_generic_event_t* e = xcb_wait_for_event(c);
    if (!e) {
      xcb_disconnect(c);
      return 1;
    }
    if (trace) std::fprintf(stderr, "client event %d\n", e->response_type & 0x7F);
    if ((e->response_type & 0x7F) == XCB_MAP_NOTIFY) ++mapped;
    std::free(e);
  }
  std::printf("ready");
  for (auto w : made) std::printf(" %u", w);
  std::printf("\n");
  std::fflush(stdout);
  const xcb_atom_t churnRequest = churn ? intern(c, "_KX_CHURN") : xcb_atom_t(XCB_ATOM_NONE);
  std::vector<xcb_window_t> churning;  // the newest last
  unsigned churned = 0;
  // One more short-lived window, and the oldest beyond three gone.
  auto churnOnce = [&] {
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {screen->black_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, int16_t(400 + churned % 50),
                      int16_t(300 + churned % 40), 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL, values);
    ++churned;
    describe(w, title);
    setProperty(c, w, netName, utf8, 8, uint32_t(title.size()), title.data());
    xcb_map_window(c, w);
    churning.push_back(w);
    if (churning.size() > 3) {
      xcb_destroy_window(c, churning.front());
      churning.erase(churning.begin());
    }
    // A round trip: the server has made the window and destroyed the old one.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("churned %u\n", w);
    std::fflush(stdout);
  };
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const uint8_t type = e->response_type & 0x7F;
    if (type == XCB_CLIENT_MESSAGE) {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      if (churn && m->type == churnRequest) churnOnce();
      if (m->type == protocols && m->data.data32[0] == deleteWindow) {
        std::printf("close %u\n", m->window);
        std::fflush(stdout);
        if (!ignoreClose) {
          std::free(e);
          xcb_disconnect(c);
          return 0;
        }
      }
    } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      std::printf("key %s %u %u\n", type == XCB_KEY_PRESS ? "press" : "release", k->detail, k->state);
      std::fflush(stdout);
    }
    std::free(e);
  }
  xcb_disconnect(c);  // the server went away
  return 0;
}
